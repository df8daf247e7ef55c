// The install folder's local file index: the IndexEntry record, the snapshot (".pmh/index.json")
// and journal (".pmh/index.log") forms, their readers and writers, and the rule that combines them.
//
// Only pure functions on texts live here; the install engine owns the files: it reads them, appends
// journal lines, compacts (snapshot through the atomic write, then the journal removed) and decides
// when. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// An entry as a LocalIndex holds it: its text is the index's own, valid until the index changes.
struct IndexEntryRef {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::string_view sha256{};

  IndexEntry entry() const { return IndexEntry{size, mtime, std::string(sha256)}; }
  bool operator==(const IndexEntryRef&) const = default;
  friend bool operator==(const IndexEntryRef& a, const IndexEntry& b) {
    return a.size == b.size && a.mtime == b.mtime && a.sha256 == b.sha256;
  }
};

namespace detail {
// One entry of a LocalIndex or one change of IndexChanges: its path and then its sha256, side by
// side in the owner's text.
struct IndexSlot {
  std::uint64_t size;
  std::uint64_t mtime;
  std::size_t text;
  std::uint32_t path_bytes;
  std::uint32_t sha256_bytes;  // erased_slot for a change that erases
};
inline constexpr std::uint32_t erased_slot = 0xffffffff;
}  // namespace detail

// Many changes to a LocalIndex, gathered first and applied at once (sorted, then one merge), as a
// journal replay or a scan of every file makes them: among changes to the same path the last one
// given wins, as the journal's later line does.
class IndexChanges {
 public:
  void assign(std::string_view path, std::uint64_t size, std::uint64_t mtime,
              std::string_view sha256);
  void assign(std::string_view path, const IndexEntry& entry) {
    assign(path, entry.size, entry.mtime, entry.sha256);
  }
  void erase(std::string_view path);
  // Room for this many changes and bytes of paths and hashes, so that gathering a known amount
  // does not copy what it gathered each time it outgrows its arrays.
  void reserve(std::size_t changes, std::size_t text_bytes);

  std::size_t size() const { return changes_.size(); }
  bool empty() const { return changes_.empty(); }

 private:
  friend class LocalIndex;

  std::vector<detail::IndexSlot> changes_;
  std::string text_;
};

// Manifest path (byte-exact, case counts) to its entry, in ascending byte order of the paths.
//
// Flat, since an install holds hundreds of thousands of entries: one array of fixed records sorted
// by path, found by binary search, with every path and sha256 packed in one text. A single change
// moves the records after it; many changes go through IndexChanges. Iteration gives pairs of the
// path and an IndexEntryRef by value; like every view of the index, they hold until it changes.
class LocalIndex {
 public:
  using value_type = std::pair<std::string_view, IndexEntryRef>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LocalIndex::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type item;
      const value_type* operator->() const { return &item; }
    };

    const_iterator() = default;
    value_type operator*() const { return index_->item(at_); }
    pointer operator->() const { return pointer{index_->item(at_)}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class LocalIndex;
    const_iterator(const LocalIndex* index, std::size_t at) : index_(index), at_(at) {}
    const LocalIndex* index_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  LocalIndex() = default;
  LocalIndex(std::initializer_list<std::pair<std::string_view, IndexEntry>> entries);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, records_.size()}; }

  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // The entry of path; throws std::out_of_range when it has none.
  IndexEntryRef at(std::string_view path) const;

  void insert_or_assign(std::string_view path, const IndexEntry& entry);
  // 1 when path had an entry, else 0.
  std::size_t erase(std::string_view path);
  void clear();
  // Applies every change (see IndexChanges) and leaves changes empty.
  void apply(IndexChanges&& changes);

  bool operator==(const LocalIndex& other) const;

 private:
  using Record = detail::IndexSlot;

  std::string_view path_of(const Record& r) const {
    return std::string_view(text_).substr(r.text, r.path_bytes);
  }
  value_type item(std::size_t at) const;
  static void settle(std::vector<Record>& changes, std::string_view text);
  std::size_t lower_bound(std::string_view path) const;
  Record append_text(std::string_view path, std::uint64_t size, std::uint64_t mtime,
                     std::string_view sha256);
  void drop_unused_text();

  std::vector<Record> records_;
  std::string text_;
  std::size_t unused_text_ = 0;  // bytes of text_ no record points at any more
};

// One journal record: the manifest path and its entry.
using IndexLogRecord = std::pair<std::string, IndexEntry>;

inline constexpr std::string_view index_snapshot_name = "index.json";
inline constexpr std::string_view index_journal_name = "index.log";

// Reads index.json: one object of path to entry; a repeated path keeps the later entry; any error
// fails the whole file. Paths in ascending order (as the writer leaves them) need no sorting.
// Inputs above constants::max_outside_bytes are refused (too_large).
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

// The snapshot text of index with changes merged in, made while the changes are still coming, for
// a writer that learns them one by one in path order: each change names a path after the one
// before (strictly ascending byte order, each path once) and sets or removes its entry. The
// text is the one write_index_json gives for the index with those changes applied, handed to put
// in the same pieces; put returns false to stop (nothing more is handed then). The index is read
// until finish and must not change before.
class SnapshotMerge {
 public:
  SnapshotMerge(const LocalIndex& index, std::function<bool(std::string_view)> put);

  void assign(std::string_view path, const IndexEntryRef& entry);
  void erase(std::string_view path);
  // The index's entries after the last change and the end of the text.
  void finish();

 private:
  // The index's entries before path, and past path's own when it has one.
  void pass(std::string_view path);
  void put_entry(std::string_view path, const IndexEntryRef& entry);
  void hand_on(bool last);

  const LocalIndex& index_;
  std::function<bool(std::string_view)> put_;
  LocalIndex::const_iterator next_;
  std::string out_;
  bool first_ = true;
  bool stopped_ = false;
};

// One journal line: ["path",{"size":..,"mtime":..,"sha256":".."}] and a line feed.
std::string write_index_log_line(std::string_view path, const IndexEntry& entry);

}  // namespace quarvel::records
