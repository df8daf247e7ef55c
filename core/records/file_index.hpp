// The install folder's local file index: the IndexEntry record, the snapshot (".pmh/index.json")
// and journal (".pmh/index.log") forms, their readers and writers, and the rule that combines them.
//
// Only pure functions on texts live here; the install engine owns the files: it reads them, appends
// journal lines, compacts (snapshot through the atomic write, then the journal removed) and decides
// when. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace quarvel::records {

// What a placed or verified file looked like at that moment. A file on disk is current when the
// index holds its manifest sha256 and size and the file still has that size and exactly that mtime.
struct IndexEntry {
  std::uint64_t size = 0;
  // Last-write time in nanoseconds since 1970-01-01 UTC, a multiple of 100, 0 for earlier times
  // (platform::last_write_time_ns gives it in this form).
  std::uint64_t mtime = 0;
  std::string sha256{};  // the manifest's sha256 of the file; not examined when read

  bool operator==(const IndexEntry&) const = default;
};

constexpr auto json_record(json::Tag<IndexEntry>) {
  return json::record<IndexEntry>("IndexEntry", json::required("size", &IndexEntry::size),
                                  json::required("mtime", &IndexEntry::mtime),
                                  json::required("sha256", &IndexEntry::sha256));
}

// Manifest path (byte-exact, case counts) to its entry.
using LocalIndex = std::map<std::string, IndexEntry>;

// One journal record: the manifest path and its entry.
using IndexLogRecord = std::pair<std::string, IndexEntry>;

inline constexpr std::string_view index_snapshot_name = "index.json";
inline constexpr std::string_view index_journal_name = "index.log";

// Reads index.json: one object of path to entry; a repeated path keeps the later entry; any error
// fails the whole file. Inputs above constants::max_outside_bytes are refused (too_large).
Result<LocalIndex> parse_index_json(std::string_view bytes);

// Reads one journal line (without its line ending): exactly a two-element array of the path and the
// entry, white space around it allowed.
Result<IndexLogRecord> parse_index_log_line(std::string_view line);

// Replays journal over index, line by line, the later line winning: lines end at LF (a CR before
// it is dropped), a non-empty piece after the last LF is a line too, and a line that does not read
// is skipped. A journal that is not valid UTF-8 anywhere is ignored whole.
void replay_index_journal(LocalIndex& index, std::string_view journal);

// The loaded index: the snapshot, or an empty index when it does not read, with the journal
// replayed over it. Pass an empty text for a file that is missing or cannot be read. Never fails.
LocalIndex combine_local_index(std::string_view snapshot, std::string_view journal);

// The snapshot text: compact, "{}" for an empty index, entries as {"size","mtime","sha256"}.
std::string write_index_json(const LocalIndex& index);
// The same text in pieces, each handed to put in order, so that it is never held whole; put
// returns false to stop.
void write_index_json(const LocalIndex& index, const std::function<bool(std::string_view)>& put);

// One journal line: ["path",{"size":..,"mtime":..,"sha256":".."}] and a line feed.
std::string write_index_log_line(std::string_view path, const IndexEntry& entry);

}  // namespace quarvel::records
