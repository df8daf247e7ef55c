// The release manifest records (Manifest, Notes, FileEntry, Chunk), their reader and the
// installed.json writer.
//
// The records module owns the launcher's own records and the service's content records: release
// manifests and their acceptance (manifest_check.hpp), the channel index (channel_index.hpp), the
// install folder's file index (file_index.hpp), news (news.hpp), the live look (live.hpp) and the
// system information text (system_info.hpp). Everything here is a plain value and a pure function,
// safe from any thread, except the two file functions below, which are blocking file work. Every
// reader is the one strict JSON reader (core/json); its errors are parse errors with the line and
// column, and the acceptance rules add invalid, hash_mismatch and wrong_product errors. Files
// touched: ".pmh/installed.json" of an install folder (written by write_manifest, read by
// load_manifest_file); the install engine decides when, and owns the rest of ".pmh".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::records {

// The records hold every hash as its 32 bytes (read from and written as 64 lower-case hex digits);
// a text that is not such a hash reads as the value that names none, which the acceptance rules
// refuse (manifest_check.hpp).
using text::HexDigest;

// One content-addressed piece of a file: its raw bytes are the Zstandard-decoded chunk file.
struct Chunk {
  HexDigest h{};        // SHA-256 of the raw bytes
  std::uint64_t s = 0;  // raw size in bytes
  std::uint64_t z = 0;  // stored (compressed) size in bytes

  bool operator==(const Chunk&) const = default;
};

// One file of a build; its content is its chunks' raw bytes in order.
struct FileEntry {
  std::string path{};      // '/'-separated, relative to the install folder
  std::uint64_t size = 0;  // bytes; equals the sum of the chunks' raw sizes once accepted
  HexDigest sha256{};      // of the whole file
  bool exec = false;       // a program file; stored and written back, never applied
  std::vector<Chunk> chunks{};

  bool operator==(const FileEntry&) const = default;
};

// Release notes. In the feed every field may be left out or null and then reads as empty.
struct Notes {
  std::string version{};
  std::vector<std::string> items{};
  std::string url{};  // empty when there is none; left out of the written form then

  bool operator==(const Notes&) const = default;
};

// One build of the game for one channel and one platform.
struct Manifest {
  std::uint32_t schema = 0;
  std::string game{};
  std::string channel{};
  std::string platform{};
  std::string version{};
  std::string created{};  // kept unchanged, never parsed
  std::string exe{};      // manifest path of the game program
  Notes notes{};
  std::vector<FileEntry> files{};  // in the publisher's order

  bool operator==(const Manifest&) const = default;
};

// A release as the launcher holds it: made once when it is accepted and never changed, so a task,
// the state snapshot and the install run share one copy (and a refresh that stores a newer release
// replaces the pointer, never what a running task reads).
using SharedManifest = std::shared_ptr<const Manifest>;
SharedManifest share_manifest(Manifest manifest);

constexpr auto json_record(json::Tag<Chunk>) {
  return json::record<Chunk>("Chunk", json::required("h", &Chunk::h),
                             json::required("s", &Chunk::s), json::required("z", &Chunk::z));
}

// exec may be left out; in the array form only when the required chunks after it is there too, so
// a short array names the first missing required element ("invalid length 4, ...").
constexpr auto json_record(json::Tag<FileEntry>) {
  return json::record<FileEntry>(
      "FileEntry", json::required("path", &FileEntry::path),
      json::required("size", &FileEntry::size), json::required("sha256", &FileEntry::sha256),
      json::defaulted("exec", &FileEntry::exec), json::required("chunks", &FileEntry::chunks));
}

// notes may be left out (in the array form only before a present files element, so an array of
// seven or eight values is "invalid length 8, ..."); null for notes is refused ("struct Notes").
constexpr auto json_record(json::Tag<Manifest>) {
  return json::record<Manifest>(
      "Manifest", json::required("schema", &Manifest::schema),
      json::required("game", &Manifest::game), json::required("channel", &Manifest::channel),
      json::required("platform", &Manifest::platform),
      json::required("version", &Manifest::version), json::required("created", &Manifest::created),
      json::required("exe", &Manifest::exe), json::defaulted("notes", &Manifest::notes),
      json::required("files", &Manifest::files));
}

// The manifest's JSON text. Any reader error fails the whole read; no partial result. Inputs above
// constants::max_outside_bytes are refused (too_large) before reading. Callers outside this module
// use validate_manifest (manifest_check.hpp), which accepts what this reads.
Result<Manifest> parse_manifest_json(std::string_view bytes);

// The compact form of installed.json: keys in declared order, notes always an object (its url left
// out when empty), exec written only when true. When that text would be above
// constants::max_outside_bytes (the reader's bound), write_manifest_text gives the compact array
// form of the same record instead (trailing empty notes values left out), which is never longer
// than an accepted manifest text, so installed.json always reads back.
json::Ordered manifest_to_json(const Manifest& manifest);
std::string write_manifest_text(const Manifest& manifest);

// installed.json's text as write_manifest writes it (write_manifest_text's form), made a piece at a
// time so that it is never held whole: the form is chosen, and its size counted, when it is made.
// too_large when neither form fits the reader's bound. Refers to the manifest, which must outlive
// it.
class ManifestText {
 public:
  static Result<ManifestText> of(const Manifest& manifest);
  // Calls put with each piece in order until put returns false.
  void write(const std::function<bool(std::string_view)>& put) const;

 private:
  ManifestText(const Manifest& manifest, bool object) : manifest_(&manifest), object_(object) {}
  const Manifest* manifest_;
  bool object_;
};

// Writes manifest as installed.json at target through the one atomic write, creating the target's
// folder first. The previous file stays whole on any failure. io or disk_full errors; too_large
// (nothing written) for a text above the reader's bound.
Status write_manifest(const Manifest& manifest, const std::filesystem::path& target);

// Reads the file at path (at most constants::max_outside_bytes) and accepts it with
// validate_manifest. A read failure is the file error, "read {path}: {cause}"; every other error
// is validate_manifest's, unchanged.
Result<Manifest> load_manifest_file(const std::filesystem::path& path);

// Whether the file holds exactly write_manifest_text(manifest): then it reads as manifest itself,
// and it is accepted when manifest passes the acceptance rules (manifest_check.hpp). Compared a
// piece at a time, without holding either text or a second record. False for anything that is
// not a regular file within the reader's bound, and on any read failure.
bool holds_manifest_text(const std::filesystem::path& file, const Manifest& manifest);
// A first look of the same kind: whether the file starts as either form of write_manifest_text
// (manifest) does, over its first 64 KiB (or all of a shorter text). False proves the file
// does not hold that text; true only says it may. False too for anything that is not a regular
// file and on any read failure.
bool begins_with_manifest_text(const std::filesystem::path& file, const Manifest& manifest);

// A deep copy, for a caller that changes its own copy of a release (a held one is shared, never
// changed).
Manifest clone_manifest(const Manifest& manifest);

}  // namespace quarvel::records

namespace quarvel::json {

// Notes reads null for any of its fields as the empty value, and its array form may hold 0 to 3
// elements.
template <>
struct Codec<records::Notes> {
  static Result<records::Notes> read(Reader& r);
};

// A hash is read as any string (HexDigest::from_text): the rules that refuse a bad one name the
// file it belongs to.
template <>
struct Codec<text::HexDigest> {
  static Result<text::HexDigest> read(Reader& r);
};

// A release's file list, read as any sequence is, into room for as many entries as the rest of
// the text could hold when each were the shortest one the rules accept: a list of 200 000 files
// then never moves while it grows (each move copied tens of megabytes into fresh pages). Room that
// no entry reaches is never touched, so it costs address space only; a list of shorter entries
// (which the rules refuse) grows as usual.
template <>
struct Codec<std::vector<records::FileEntry>> {
  static Result<std::vector<records::FileEntry>> read(Reader& r);
};

}  // namespace quarvel::json
