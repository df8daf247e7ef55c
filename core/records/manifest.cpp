// The manifest reader, the installed.json writer and the manifest file functions.
#include "core/records/manifest.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "core/base/constants.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_bound.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::records {
namespace {

// Notes as the feed may give them: every field may be left out (also of the array form) or null.
struct NotesWire {
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> items;
  std::optional<std::string> url;
};

constexpr auto json_record(json::Tag<NotesWire>) {
  return json::record<NotesWire>("Notes", json::defaulted("version", &NotesWire::version),
                                 json::defaulted("items", &NotesWire::items),
                                 json::defaulted("url", &NotesWire::url));
}

json::Ordered notes_to_json(const Notes& notes) {
  json::Ordered out = json::Ordered::object();
  out["version"] = notes.version;
  out["items"] = notes.items;
  if (!notes.url.empty())
    out["url"] = notes.url;
  return out;
}

// The array form of Notes leaves out its trailing empty values, as the reader allows.
json::Ordered notes_to_array(const Notes& notes) {
  json::Ordered out = json::Ordered::array();
  const std::size_t kept = !notes.url.empty()       ? 3
                           : !notes.items.empty()   ? 2
                           : !notes.version.empty() ? 1
                                                    : 0;
  if (kept >= 1)
    out.push_back(notes.version);
  if (kept >= 2)
    out.push_back(notes.items);
  if (kept >= 3)
    out.push_back(notes.url);
  return out;
}

json::Ordered file_to_array(const FileEntry& file) {
  json::Ordered chunks = json::Ordered::array();
  chunks.get_ref<json::Ordered::array_t&>().reserve(file.chunks.size());
  for (const Chunk& chunk : file.chunks)
    chunks.push_back(json::Ordered::array({chunk.h, chunk.s, chunk.z}));
  return json::Ordered::array({file.path, file.size, file.sha256, file.exec, std::move(chunks)});
}

// Every element in declared order, no key: never longer than any text the reader accepts for the
// same record (keys, white space, unknown members and long escapes only add to that text).
json::Ordered manifest_to_array(const Manifest& manifest) {
  json::Ordered files = json::Ordered::array();
  files.get_ref<json::Ordered::array_t&>().reserve(manifest.files.size());
  for (const FileEntry& file : manifest.files)
    files.push_back(file_to_array(file));
  return json::Ordered::array({manifest.schema, manifest.game, manifest.channel, manifest.platform,
                               manifest.version, manifest.created, manifest.exe,
                               notes_to_array(manifest.notes), std::move(files)});
}

json::Ordered file_to_json(const FileEntry& file) {
  json::Ordered out = json::Ordered::object();
  out["path"] = file.path;
  out["size"] = file.size;
  out["sha256"] = file.sha256;
  if (file.exec)
    out["exec"] = true;
  out["chunks"] = json::to_ordered(file.chunks);
  return out;
}

}  // namespace

Result<Manifest> parse_manifest_json(std::string_view bytes) {
  if (auto s = check_input_size(bytes); !s)
    return fail(std::move(s.error()));
  return json::parse<Manifest>(bytes);
}

json::Ordered manifest_to_json(const Manifest& manifest) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = manifest.schema;
  out["game"] = manifest.game;
  out["channel"] = manifest.channel;
  out["platform"] = manifest.platform;
  out["version"] = manifest.version;
  out["created"] = manifest.created;
  out["exe"] = manifest.exe;
  out["notes"] = notes_to_json(manifest.notes);
  json::Ordered files = json::Ordered::array();
  files.get_ref<json::Ordered::array_t&>().reserve(manifest.files.size());
  for (const FileEntry& file : manifest.files)
    files.push_back(file_to_json(file));
  out["files"] = std::move(files);
  return out;
}

std::string write_manifest_text(const Manifest& manifest) {
  std::string text = json::write_compact(manifest_to_json(manifest));
  // The keys can take an accepted manifest given in the array form (or a compact object form
  // without notes) past the reader's bound; the array form of the same record always fits again.
  if (text.size() > constants::max_outside_bytes)
    text = json::write_compact(manifest_to_array(manifest));
  return text;
}

Status write_manifest(const Manifest& manifest, const std::filesystem::path& target) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return fail(os_error("create folder", target.parent_path().string(), ec.value()));
  }
  const std::string text = write_manifest_text(manifest);
  // Never a file that load_manifest_file would refuse: the folder would read as holding no build.
  if (auto s = check_input_size(text); !s)
    return fail(std::move(s.error()).wrap("write {}", target.string()));
  return platform::write_file_atomic(target, text);
}

Result<Manifest> load_manifest_file(const std::filesystem::path& path) {
  // The file error already reads "read {path}: {cause}".
  auto bytes = platform::read_file(path, constants::max_outside_bytes);
  if (!bytes)
    return fail(std::move(bytes.error()));
  return validate_manifest(*bytes);
}

Manifest clone_manifest(const Manifest& manifest) {
  return manifest;
}

}  // namespace quarvel::records

namespace quarvel::json {

Result<records::Notes> Codec<records::Notes>::read(Reader& r) {
  auto wire = Codec<records::NotesWire>::read(r);
  if (!wire)
    return fail(std::move(wire.error()));
  records::Notes notes;
  notes.version = std::move(wire->version).value_or(std::string());
  notes.items = std::move(wire->items).value_or(std::vector<std::string>());
  notes.url = std::move(wire->url).value_or(std::string());
  return notes;
}

}  // namespace quarvel::json
