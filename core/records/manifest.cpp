// The manifest reader, the installed.json writer and the manifest file functions.
#include "core/records/manifest.hpp"

#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/constants.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/records/input_bound.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::records {
namespace {

// The shortest file entry the rules accept: the array form of an empty file with a one-letter
// path, ["a",0,"<64 hex digits>",[]].
constexpr std::size_t least_file_entry_text = 77;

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

// The texts below are built directly, without a generic value per field: installed.json of a
// large release would otherwise hold several times the manifest's own size at once.

using json::append_key;

// A hash's text never needs an escape; the value that names no hash (only ever in a record the
// rules refuse) is written as the empty text.
void append_digest(std::string& out, const HexDigest& digest) {
  out += '"';
  digest.append_hex(out);
  out += '"';
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += ',';
    json::append_string(out, texts[i]);
  }
  out += ']';
}

void append_notes_object(std::string& out, const Notes& notes) {
  out += '{';
  append_key(out, "version");
  json::append_string(out, notes.version);
  out += ',';
  append_key(out, "items");
  append_texts(out, notes.items);
  if (!notes.url.empty()) {
    out += ',';
    append_key(out, "url");
    json::append_string(out, notes.url);
  }
  out += '}';
}

// The array form of Notes leaves out its trailing empty values, as the reader allows.
void append_notes_array(std::string& out, const Notes& notes) {
  const std::size_t kept = !notes.url.empty()       ? 3
                           : !notes.items.empty()   ? 2
                           : !notes.version.empty() ? 1
                                                    : 0;
  out += '[';
  if (kept >= 1)
    json::append_string(out, notes.version);
  if (kept >= 2) {
    out += ',';
    append_texts(out, notes.items);
  }
  if (kept >= 3) {
    out += ',';
    json::append_string(out, notes.url);
  }
  out += ']';
}

// The punctuation of a file's text in one form: its members by key (object form) or its values in
// order (array form). Each piece stands before the value it names; the chunks' pieces likewise.
struct FileForm {
  std::string_view path;
  std::string_view size;
  std::string_view sha256;
  std::string_view exec_then_chunks;     // an executable file's, up to its chunk list's "["
  std::string_view no_exec_then_chunks;  // any other file's
  std::string_view chunk_h;              // the chunk's opening; a comma before all but the first
  std::string_view chunk_s;
  std::string_view chunk_z;
  std::string_view chunk_end;
  std::string_view end;  // after the chunk list
};

// exec is written only when true: the reader's default is false.
constexpr FileForm file_object_form{.path = "{\"path\":",
                                    .size = ",\"size\":",
                                    .sha256 = ",\"sha256\":",
                                    .exec_then_chunks = ",\"exec\":true,\"chunks\":[",
                                    .no_exec_then_chunks = ",\"chunks\":[",
                                    .chunk_h = "{\"h\":",
                                    .chunk_s = ",\"s\":",
                                    .chunk_z = ",\"z\":",
                                    .chunk_end = "}",
                                    .end = "]}"};
constexpr FileForm file_array_form{.path = "[",
                                   .size = ",",
                                   .sha256 = ",",
                                   .exec_then_chunks = ",true,[",
                                   .no_exec_then_chunks = ",false,[",
                                   .chunk_h = "[",
                                   .chunk_s = ",",
                                   .chunk_z = ",",
                                   .chunk_end = "]",
                                   .end = "]]"};

void append_file(std::string& out, const FileEntry& file, const FileForm& form) {
  out += form.path;
  json::append_string(out, file.path);
  out += form.size;
  json::append_unsigned(out, file.size);
  out += form.sha256;
  append_digest(out, file.sha256);
  out += file.exec ? form.exec_then_chunks : form.no_exec_then_chunks;
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    const Chunk& chunk = file.chunks[i];
    if (i > 0)
      out += ',';
    out += form.chunk_h;
    append_digest(out, chunk.h);
    out += form.chunk_s;
    json::append_unsigned(out, chunk.s);
    out += form.chunk_z;
    json::append_unsigned(out, chunk.z);
    out += form.chunk_end;
  }
  out += form.end;
}

// The record's head: every field before files, as members (object form) or elements.
void append_head(std::string& out, const Manifest& manifest, bool object) {
  const auto member = [&](std::string_view key, std::string_view value) {
    out += ',';
    if (object)
      append_key(out, key);
    json::append_string(out, value);
  };
  out += object ? "{\"schema\":" : "[";
  json::append_unsigned(out, manifest.schema);
  member("game", manifest.game);
  member("channel", manifest.channel);
  member("platform", manifest.platform);
  member("version", manifest.version);
  member("created", manifest.created);
  member("exe", manifest.exe);
  out += object ? ",\"notes\":" : ",";
  if (object)
    append_notes_object(out, manifest.notes);
  else
    append_notes_array(out, manifest.notes);
  out += object ? ",\"files\":[" : ",[";
}

// A file's text is about its texts' lengths plus this much for keys and numbers.
constexpr std::size_t file_text_overhead = 160;

std::size_t expected_text_size(const Manifest& manifest) {
  std::size_t size = 1024;
  for (const FileEntry& file : manifest.files) {
    size += file.path.size() + HexDigest::text_length + file_text_overhead;
    size += file.chunks.size() * (HexDigest::text_length + file_text_overhead / 2);
  }
  return size;
}

// The text of one form in pieces: flush(out) is called whenever out has grown past piece_bytes
// (and for the rest at the end); it returns false to stop early. Then out holds what was not
// flushed. False when flush stopped it.
template <typename Flush>
bool emit_manifest_text(const Manifest& manifest, bool object, std::size_t piece_bytes,
                        std::string& out, Flush&& flush) {
  append_head(out, manifest, object);
  const FileForm& form = object ? file_object_form : file_array_form;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (i > 0)
      out += ',';
    append_file(out, manifest.files[i], form);
    if (out.size() >= piece_bytes) {
      if (!flush(std::string_view(out)))
        return false;
      out.clear();
    }
  }
  out += object ? "]}" : "]]";
  return flush(std::string_view(out));
}

std::string manifest_text(const Manifest& manifest, bool object) {
  std::string out;
  out.reserve(expected_text_size(manifest));
  (void)emit_manifest_text(manifest, object, std::numeric_limits<std::size_t>::max(), out,
                           [](std::string_view) { return true; });
  return out;
}

// The first look at installed.json: the record's head and its first files.
constexpr std::size_t first_look_bytes = 64 * 1024;

// Whether the form's text is exactly the file's bytes from offset 0 (size bytes in all); with
// first_only, whether its first piece of piece_bytes (or all of a shorter text) is.
bool file_holds_form(const platform::File& file, std::uint64_t size, const Manifest& manifest,
                     bool object, std::size_t piece_bytes = text_piece_bytes,
                     bool first_only = false) {
  std::string out;
  out.reserve(piece_bytes + 4096);
  std::string bytes;
  std::uint64_t offset = 0;
  bool first_held = false;
  const bool whole =
      emit_manifest_text(manifest, object, piece_bytes, out, [&](std::string_view piece) {
        if (piece.size() > size - offset)
          return false;
        bytes.resize(piece.size());
        if (!file.read_exact_at(offset, bytes))
          return false;
        offset += piece.size();
        first_held = first_only && bytes == piece;
        return bytes == piece && !first_only;
      });
  return first_held || (whole && offset == size);
}

// The length of a form, counted without keeping it.
std::uint64_t form_size(const Manifest& manifest, bool object) {
  std::string out;
  std::uint64_t total = 0;
  (void)emit_manifest_text(manifest, object, text_piece_bytes, out, [&](std::string_view piece) {
    total += piece.size();
    return true;
  });
  return total;
}

json::Ordered file_to_json(const FileEntry& file) {
  json::Ordered out = json::Ordered::object();
  out["path"] = file.path;
  out["size"] = file.size;
  out["sha256"] = file.sha256.hex();
  if (file.exec)
    out["exec"] = true;
  json::Ordered chunks = json::Ordered::array();
  for (const Chunk& chunk : file.chunks)
    chunks.push_back(json::Ordered{{"h", chunk.h.hex()}, {"s", chunk.s}, {"z", chunk.z}});
  out["chunks"] = std::move(chunks);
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
  std::string text = manifest_text(manifest, true);
  // The keys can take an accepted manifest given in the array form (or a compact object form
  // without notes) past the reader's bound; the array form of the same record always fits again.
  if (text.size() > constants::max_outside_bytes) {
    text.clear();
    text.shrink_to_fit();
    text = manifest_text(manifest, false);
  }
  return text;
}

Result<ManifestText> ManifestText::of(const Manifest& manifest) {
  // The form write_manifest_text gives, its size counted first: never a file that
  // load_manifest_file would refuse (the folder would read as holding no build).
  bool object = true;
  std::uint64_t size = form_size(manifest, true);
  if (size > constants::max_outside_bytes) {
    object = false;
    size = form_size(manifest, false);
  }
  if (auto s = check_input_size(size); !s)
    return fail(std::move(s.error()));
  return ManifestText(manifest, object);
}

void ManifestText::write(const std::function<bool(std::string_view)>& put) const {
  std::string out;
  out.reserve(text_piece_bytes + text_piece_bytes / 4);
  (void)emit_manifest_text(*manifest_, object_, text_piece_bytes, out, put);
}

Status write_manifest(const Manifest& manifest, const std::filesystem::path& target) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return fail(os_error("create folder", target.parent_path().string(), ec.value()));
  }
  auto text = ManifestText::of(manifest);
  if (!text)
    return fail(std::move(text.error()).wrap("write {}", target.string()));
  return platform::write_file_atomic(target,
                                     [&](const platform::PieceSink& put) { text->write(put); });
}

Result<Manifest> load_manifest_file(const std::filesystem::path& path) {
  // The file error already reads "read {path}: {cause}".
  auto bytes = platform::read_file(path, constants::max_outside_bytes);
  if (!bytes)
    return fail(std::move(bytes.error()));
  return validate_manifest(*bytes);
}

bool begins_with_manifest_text(const std::filesystem::path& file, const Manifest& manifest) {
  auto opened = platform::File::open(file, {.follow_link = true});
  if (!opened)
    return false;
  auto info = opened->stat();
  if (!info || info->type != platform::EntryType::file)
    return false;
  return file_holds_form(*opened, info->size, manifest, true, first_look_bytes, true) ||
         file_holds_form(*opened, info->size, manifest, false, first_look_bytes, true);
}

bool holds_manifest_text(const std::filesystem::path& file, const Manifest& manifest) {
  // As load_manifest_file reads it: a regular file (links followed) within the reader's bound.
  const auto times = platform::file_times(file);
  if (!times || !times->regular || times->size > constants::max_outside_bytes)
    return false;
  auto opened = platform::File::open(file, {.follow_link = true});
  if (!opened)
    return false;
  auto info = opened->stat();
  if (!info || info->type != platform::EntryType::file || info->size != times->size)
    return false;
  // The array form is written only when the object form would pass the bound.
  if (file_holds_form(*opened, info->size, manifest, true))
    return true;
  return form_size(manifest, true) > constants::max_outside_bytes &&
         file_holds_form(*opened, info->size, manifest, false);
}

SharedManifest share_manifest(Manifest manifest) {
  return std::make_shared<const Manifest>(std::move(manifest));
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

Result<std::vector<records::FileEntry>> Codec<std::vector<records::FileEntry>>::read(Reader& r) {
  std::vector<records::FileEntry> out;
  out.reserve(r.remaining() / records::least_file_entry_text);
  platform::advise_huge_pages(out.data(), out.capacity() * sizeof(records::FileEntry));
  return read_sequence(r, std::move(out));
}

Result<text::HexDigest> Codec<text::HexDigest>::read(Reader& r) {
  auto text = r.read_string_view();
  if (!text)
    return fail(std::move(text.error()));
  return text::HexDigest::from_text(*text);
}

}  // namespace quarvel::json
