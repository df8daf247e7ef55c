// The local file index readers, writers and the snapshot-plus-journal rule.
#include "core/records/file_index.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/json/writer.hpp"
#include "core/records/input_bound.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::records {
namespace {

// Converts the file index between its JSON texts and a flat in-memory form: records sorted by
// path, each holding an offset into one shared text where its path and sha256 lie side by side.
// Both readers gather what they parse in an IndexChanges, and LocalIndex::apply sorts it and
// merges it in one pass. Single edits instead patch or append text and count the bytes left
// behind, which are packed away once they outweigh the rest. Writing walks the sorted records
// through SnapshotMerge, which can weave in changes that arrive in path order, and hands the text
// on in pieces.
constexpr std::string_view journal_line_expected = "a tuple of size 2";

Error tuple_length_error(const json::Reader& r, std::size_t length) {
  // For example, the line ["a"] fails with "invalid length 1, expected a tuple of size 2".
  return r.error_here(fmt::format("invalid length {}, expected {}", length, journal_line_expected));
}

// {"size":..,"mtime":..,"sha256":".."}, built directly: the snapshot of a large install holds
// hundreds of thousands of them.
void append_entry(std::string& out, const IndexEntryRef& entry) {
  // The keys must match the names json_record gives for IndexEntry, or the snapshot and journal
  // could not be read back.
  out += "{\"size\":";
  json::append_unsigned(out, entry.size);
  out += ",\"mtime\":";
  json::append_unsigned(out, entry.mtime);
  out += ",\"sha256\":";
  json::append_string(out, entry.sha256);
  out += '}';
}

// An entry's text is about its texts' lengths plus this much for keys and numbers.
constexpr std::size_t entry_text_overhead = 64;
// The shortest entry of the object form: "":{"size":0,"mtime":0,"sha256":""} and a comma (a
// journal line the writer makes is longer still).
constexpr std::size_t min_entry_text = 38;

std::uint32_t text_bytes(std::string_view text) {
  // Slots keep lengths in 32 bits; a longer text would be cut silently by the cast and point at
  // the wrong bytes.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("index text too long");
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace

// Order of the changes by path, the given order kept among equal paths, then only the last change
// of each path: strictly ascending paths, as the merge wants them.
void LocalIndex::settle(std::vector<Record>& changes, std::string_view text) {
  // Slots hold offsets, not views, so they can be reordered freely while the text stays put.
  auto path = [&](const Record& c) { return text.substr(c.text, c.path_bytes); };
  // Looks for a neighbour pair that is not strictly ascending. Equal paths count as such a pair,
  // so input with repeats takes the slow way below, while input in writer order returns without a
  // sort.
  const auto ascending =
      std::adjacent_find(changes.begin(), changes.end(),
                         [&](const auto& a, const auto& b) { return !(path(a) < path(b)); });
  if (ascending == changes.end())
    return;
  // Stability is what makes the last change win: b1, a, b2 becomes a, b1, b2, and the loop below
  // then drops b1 because b2 follows it, leaving a, b2.
  std::stable_sort(changes.begin(), changes.end(),
                   [&](const auto& a, const auto& b) { return path(a) < path(b); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && path(changes[i]) == path(changes[i + 1]))
      continue;  // a later change of the same path follows
    changes[kept++] = changes[i];
  }
  changes.resize(kept);
}

void IndexChanges::assign(std::string_view path, std::uint64_t size, std::uint64_t mtime,
                          std::string_view sha256) {
  const std::uint32_t sha256_bytes = text_bytes(sha256);
  // This one length is the mark of an erasure, so a real sha256 of that size would be taken for
  // one.
  if (sha256_bytes == detail::erased_slot)
    throw std::length_error("index text too long");
  // The offset is the text's size before the append, so the slot must be made before path and
  // sha256 are added, in that order.
  changes_.push_back(detail::IndexSlot{size, mtime, text_.size(), text_bytes(path), sha256_bytes});
  text_ += path;
  text_ += sha256;
}

void IndexChanges::reserve(std::size_t changes, std::size_t text_bytes) {
  changes_.reserve(changes);
  text_.reserve(text_bytes);
}

void IndexChanges::erase(std::string_view path) {
  // Only the path is stored; the erased mark stands where a sha256 length would be and must not be
  // used as one.
  changes_.push_back(detail::IndexSlot{0, 0, text_.size(), text_bytes(path), detail::erased_slot});
  text_ += path;
}

LocalIndex::LocalIndex(std::initializer_list<std::pair<std::string_view, IndexEntry>> entries) {
  IndexChanges changes;
  for (const auto& [path, entry] : entries)
    changes.assign(path, entry);
  // Going through apply lets the list be unsorted or repeat a path, with the last entry winning.
  apply(std::move(changes));
}

LocalIndex::value_type LocalIndex::item(std::size_t at) const {
  const Record& r = records_[at];
  // Both views point into text_, so a change to the index can leave them dangling.
  return {path_of(r),
          IndexEntryRef{r.size, r.mtime,
                        std::string_view(text_).substr(r.text + r.path_bytes, r.sha256_bytes)}};
}

std::size_t LocalIndex::lower_bound(std::string_view path) const {
  // Relies on records_ being strictly ascending by path. The result is also the place where a
  // missing path would be inserted, and equals the record count when every path is smaller.
  const auto found =
      std::lower_bound(records_.begin(), records_.end(), path,
                       [&](const Record& r, std::string_view p) { return path_of(r) < p; });
  return static_cast<std::size_t>(found - records_.begin());
}

LocalIndex::const_iterator LocalIndex::find(std::string_view path) const {
  const std::size_t at = lower_bound(path);
  // The bound check comes first because the search can end one past the last record.
  return at < records_.size() && path_of(records_[at]) == path ? const_iterator(this, at) : end();
}

IndexEntryRef LocalIndex::at(std::string_view path) const {
  const auto found = find(path);
  if (found == end())
    throw std::out_of_range("no index entry for " + std::string(path));
  return found->second;
}

LocalIndex::Record LocalIndex::append_text(std::string_view path, std::uint64_t size,
                                           std::uint64_t mtime, std::string_view sha256) {
  // Takes the offset before the text grows. The caller's views must not point into text_, since
  // the appends can move it.
  Record r{size, mtime, text_.size(), text_bytes(path), text_bytes(sha256)};
  text_ += path;
  text_ += sha256;
  return r;
}

void LocalIndex::insert_or_assign(std::string_view path, const IndexEntry& entry) {
  // The path may be a view of this index's own text, which the append below can move.
  const std::string own_path(path);
  const std::size_t at = lower_bound(own_path);
  if (at < records_.size() && path_of(records_[at]) == own_path) {
    Record& r = records_[at];
    // A sha256 of equal length is overwritten where it lies, so the usual update neither grows the
    // text nor leaves unused bytes.
    if (r.sha256_bytes == entry.sha256.size()) {
      entry.sha256.copy(text_.data() + r.text + r.path_bytes, entry.sha256.size());
      r.size = entry.size;
      r.mtime = entry.mtime;
      return;
    }
    // The old path and sha256 are counted as unused before the record is pointed at the new copy;
    // afterwards their lengths are lost.
    unused_text_ += r.path_bytes + r.sha256_bytes;
    r = append_text(own_path, entry.size, entry.mtime, entry.sha256);
  } else {
    // The text is appended first and the record then inserted at the position found, which keeps
    // the paths sorted.
    const Record r = append_text(own_path, entry.size, entry.mtime, entry.sha256);
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), r);
  }
  drop_unused_text();
}

std::size_t LocalIndex::erase(std::string_view path) {
  const std::size_t at = lower_bound(path);
  if (at == records_.size() || path_of(records_[at]) != path)
    return 0;
  // Must be counted while the record still exists. The path argument may be a view of this text,
  // and it is not read again once packing can move the bytes.
  unused_text_ += records_[at].path_bytes + records_[at].sha256_bytes;
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(at));
  drop_unused_text();
  return 1;
}

void LocalIndex::clear() {
  records_.clear();
  text_.clear();
  // A stale count would exceed the emptied text and make the subtractions from its size wrap
  // around.
  unused_text_ = 0;
}

// Single changes leave the text they replaced behind; once that is most of it, the text is packed.
void LocalIndex::drop_unused_text() {
  // With 200 bytes of text, 100 unused bytes are left alone and 101 trigger packing down to 99.
  // Waiting for more than half spreads the cost of copying over many edits.
  if (unused_text_ <= text_.size() / 2)
    return;
  std::string packed;
  packed.reserve(text_.size() - unused_text_);
  for (Record& r : records_) {
    const std::size_t at = packed.size();
    // Widened before adding, since the sum of two 32-bit lengths could overflow.
    packed.append(text_, r.text, std::size_t{r.path_bytes} + r.sha256_bytes);
    r.text = at;
  }
  text_ = std::move(packed);
  unused_text_ = 0;
}

void LocalIndex::apply(IndexChanges&& changes) {
  std::vector<Record> given = std::move(changes.changes_);
  std::string text = std::move(changes.text_);
  // A moved-from container has an unspecified content, so clearing is what makes the caller's
  // object reliably empty.
  changes.changes_.clear();
  changes.text_.clear();
  if (given.empty())
    return;  // as after a compaction: no journal to replay, and nothing is copied
  settle(given, text);
  const auto erases = [](const Record& c) { return c.sha256_bytes == detail::erased_slot; };
  // Erasures must go through the merge, which drops them; taken over as records, their mark would
  // be read as a sha256 length.
  if (records_.empty() && std::none_of(given.begin(), given.end(), erases)) {
    // A snapshot read into an empty index: the changes' own arrays become the index.
    std::size_t used = 0;
    for (const Record& c : given)
      used += std::size_t{c.path_bytes} + c.sha256_bytes;
    records_ = std::move(given);
    // The difference is the text of repeated paths that settle dropped. One path of 1 byte with a
    // 64-byte sha256 given three times makes 195 bytes with 130 unused, which is then packed to
    // 65.
    unused_text_ = text.size() - used;
    text_ = std::move(text);
    drop_unused_text();
    return;
  }
  const auto change_path = [&](const Record& c) {
    return std::string_view(text).substr(c.text, c.path_bytes);
  };

  std::vector<Record> merged;
  merged.reserve(records_.size() + given.size());
  std::string merged_text;
  // An upper bound, reached when no change replaces or erases anything.
  merged_text.reserve(text_.size() - unused_text_ + text.size());
  const auto keep = [&](std::string_view source, std::size_t at, std::uint32_t path_bytes,
                        std::uint32_t sha256_bytes, std::uint64_t size, std::uint64_t mtime) {
    merged.push_back(Record{size, mtime, merged_text.size(), path_bytes, sha256_bytes});
    merged_text.append(source, at, std::size_t{path_bytes} + sha256_bytes);
  };
  std::size_t old = 0;
  // Both sides are strictly ascending, so one pass is enough. With a, b, d in the index and
  // changes that erase b and set c, it keeps a, skips b, adds c, and the loop after it adds d.
  for (const auto& c : given) {
    const std::string_view path = change_path(c);
    for (; old < records_.size() && path_of(records_[old]) < path; ++old) {
      const Record& r = records_[old];
      keep(text_, r.text, r.path_bytes, r.sha256_bytes, r.size, r.mtime);
    }
    // At most one old record can match, as paths are unique. Erasing a path the index lacks
    // matches none and changes nothing.
    if (old < records_.size() && path_of(records_[old]) == path)
      ++old;  // replaced or erased
    if (!erases(c))
      keep(text, c.text, c.path_bytes, c.sha256_bytes, c.size, c.mtime);
  }
  for (; old < records_.size(); ++old) {
    const Record& r = records_[old];
    keep(text_, r.text, r.path_bytes, r.sha256_bytes, r.size, r.mtime);
  }
  // Replaced only now, because keep reads from the old records and text throughout the merge.
  records_ = std::move(merged);
  text_ = std::move(merged_text);
  unused_text_ = 0;
}

bool LocalIndex::operator==(const LocalIndex& other) const {
  if (size() != other.size())
    return false;
  // Compares contents rather than the arrays, since equal indexes can have different offsets and
  // unused bytes depending on how they were edited.
  for (std::size_t i = 0; i < size(); ++i) {
    if (item(i) != other.item(i))
      return false;
  }
  return true;
}

Result<LocalIndex> parse_index_json(std::string_view bytes) {
  if (auto s = check_input_size(bytes); !s)
    return fail(std::move(s.error()));
  json::Reader r(bytes);
  auto type = r.peek();
  if (!type)
    return fail(std::move(type.error()));
  // Checked before the object is opened so that the error names the expected kind, a map.
  if (*type != json::ValueType::object)
    return fail(r.type_error("a map"));
  if (auto s = r.begin_object(); !s)
    return fail(std::move(s.error()));
  // Each path and sha256 is at most as long as its quoted form in the input, and an entry in the
  // object form the writer uses takes more than min_entry_text bytes: the arrays are sized once
  // (room not written to costs no memory).
  IndexChanges read;
  read.reserve(bytes.size() / min_entry_text, bytes.size());
  for (;;) {
    auto key = r.next_key();
    if (!key)
      return fail(std::move(key.error()));
    if (!*key)
      break;
    // An own copy, so the path does not depend on the reader while the entry is read.
    std::string path(**key);
    auto entry = json::Codec<IndexEntry>::read(r);
    if (!entry)
      return fail(std::move(entry.error()));
    read.assign(path, *entry);
  }
  // Checked before anything is applied, so a failure here gives an error and not a partial index.
  if (auto s = r.finish(); !s)
    return fail(std::move(s.error()));
  LocalIndex index;
  // Repeated paths are settled here rather than in the loop, and the index is empty, so the
  // gathered arrays can be taken over.
  index.apply(std::move(read));
  return index;
}

Result<IndexLogRecord> parse_index_log_line(std::string_view line) {
  json::Reader r(line);
  auto type = r.peek();
  if (!type)
    return fail(std::move(type.error()));
  if (*type != json::ValueType::array)
    return fail(r.type_error(journal_line_expected));
  if (auto s = r.begin_array(); !s)
    return fail(std::move(s.error()));

  // The reader is asked for an element three times: the first two must be there, and their absence
  // reports length 0 or 1, while a third is refused as trailing.
  auto more = r.next_element();
  if (!more)
    return fail(std::move(more.error()));
  if (!*more)
    return fail(tuple_length_error(r, 0));
  auto path = json::Codec<std::string>::read(r);
  if (!path)
    return fail(std::move(path.error()));

  more = r.next_element();
  if (!more)
    return fail(std::move(more.error()));
  if (!*more)
    return fail(tuple_length_error(r, 1));
  auto entry = json::Codec<IndexEntry>::read(r);
  if (!entry)
    return fail(std::move(entry.error()));

  more = r.next_element();
  if (!more)
    return fail(std::move(more.error()));
  if (*more)
    return fail(json::detail::trailing_elements(r));
  if (auto s = r.finish(); !s)
    return fail(std::move(s.error()));
  return IndexLogRecord{std::move(*path), std::move(*entry)};
}

void replay_index_journal(LocalIndex& index, std::string_view journal) {
  // A journal torn by a bad write or a foreign file is not trusted line by line.
  if (!text::is_valid_utf8(journal))
    return;
  // Sized once as the snapshot's reader is: a journal line is longer than the entry it holds.
  IndexChanges changes;
  changes.reserve(journal.size() / min_entry_text, journal.size());
  while (!journal.empty()) {
    // Without a line feed the search gives npos, which makes substr take the rest and
    // remove_prefix empty the journal, ending the loop. So "A\r\nB" gives the lines "A" and "B".
    const std::size_t end = journal.find('\n');
    std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end == std::string_view::npos ? journal.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto record = parse_index_log_line(line);
    if (!record)
      continue;  // an empty, torn or foreign line; the next one still applies
    // Replay only sets entries; the journal's line form has no way to remove one.
    changes.assign(record->first, record->second);
  }
  // Applied once at the end, so a long journal costs one merge instead of a shift of the records
  // for each line.
  index.apply(std::move(changes));
}

LocalIndex combine_local_index(std::string_view snapshot, std::string_view journal) {
  auto parsed = parse_index_json(snapshot);
  // A snapshot that fails to read costs only its own entries; the journal is still replayed over
  // the empty index.
  LocalIndex index = parsed ? std::move(*parsed) : LocalIndex{};
  replay_index_journal(index, journal);
  return index;
}

SnapshotMerge::SnapshotMerge(const LocalIndex& index, std::function<bool(std::string_view)> put)
    : index_(index), put_(std::move(put)), next_(index.begin()) {
  // The extra quarter leaves room for the entry that carries the text past the piece size, which
  // is noticed only after it is written.
  out_.reserve(text_piece_bytes + text_piece_bytes / 4);
  out_ += '{';
}

void SnapshotMerge::pass(std::string_view path) {
  for (; next_ != index_.end(); ++next_) {
    const auto [old_path, entry] = *next_;
    // Stops at the first entry not before path, which stays in next_ for the check below or for a
    // later change.
    if (!(old_path < path))
      break;
    put_entry(old_path, entry);
  }
  // Stepping over the entry without writing it is the whole of a removal; assign then writes its
  // own in that place. A change given out of order would find next_ already past it and break the
  // ascending order.
  if (next_ != index_.end() && (*next_).first == path)
    ++next_;  // replaced or removed
}

void SnapshotMerge::assign(std::string_view path, const IndexEntryRef& entry) {
  pass(path);
  put_entry(path, entry);
}

void SnapshotMerge::erase(std::string_view path) {
  pass(path);
}

void SnapshotMerge::finish() {
  for (; next_ != index_.end(); ++next_) {
    const auto [path, entry] = *next_;
    put_entry(path, entry);
  }
  out_ += '}';
  // The closing brace guarantees a last piece that is not empty, even if it is the brace alone. A
  // second call would add another one.
  hand_on(true);
}

void SnapshotMerge::put_entry(std::string_view path, const IndexEntryRef& entry) {
  // The comma goes before an entry, not after it, because the writer cannot know whether more will
  // follow.
  if (!first_)
    out_ += ',';
  first_ = false;
  json::append_string(out_, path);
  out_ += ':';
  append_entry(out_, entry);
  // Tested after a whole entry, so pieces end between entries and can be somewhat larger than
  // text_piece_bytes.
  if (out_.size() >= text_piece_bytes)
    hand_on(false);
}

void SnapshotMerge::hand_on(bool last) {
  // Once put has returned false it is not called again. Later text is still built but cleared
  // below, so memory use stays bounded.
  if (!stopped_ && (last || !out_.empty()))
    stopped_ = !put_(std::string_view(out_));
  out_.clear();
}

std::string write_index_json(const LocalIndex& index) {
  // Starts with the two braces. The sum is only an estimate: escaped characters can make the text
  // longer, and the string then grows as usual.
  std::size_t expected = 2;
  for (const auto& [path, entry] : index)
    expected += path.size() + entry.sha256.size() + entry_text_overhead;
  std::string out;
  out.reserve(expected);
  write_index_json(index, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

void write_index_json(const LocalIndex& index, const std::function<bool(std::string_view)>& put) {
  // A merge without changes, so a plain snapshot and a merged one share the same code and come out
  // alike.
  SnapshotMerge(index, put).finish();
}

std::string write_index_log_line(std::string_view path, const IndexEntry& entry) {
  std::string out = "[";
  json::append_string(out, path);
  out += ',';
  // Borrows the entry's sha256 for this call only, so no string is copied.
  append_entry(out, IndexEntryRef{entry.size, entry.mtime, entry.sha256});
  // The line feed ends the record for replay_index_journal, so that the next appended line starts
  // on its own.
  out += "]\n";
  return out;
}

}  // namespace quarvel::records
