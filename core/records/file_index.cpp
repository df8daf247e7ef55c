// The local file index readers, writers and the snapshot-plus-journal rule.
#include "core/records/file_index.hpp"

#include <limits>
#include <utility>

#include "core/json/writer.hpp"
#include "core/records/input_bound.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::records {
namespace {

constexpr std::string_view journal_line_expected = "a tuple of size 2";

Error tuple_length_error(const json::Reader& r, std::size_t length) {
  return r.error_here(fmt::format("invalid length {}, expected {}", length, journal_line_expected));
}

// {"size":..,"mtime":..,"sha256":".."}, built directly: the snapshot of a large install holds
// hundreds of thousands of them.
void append_entry(std::string& out, const IndexEntry& entry) {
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

// The snapshot text into out; whenever out has grown past piece_bytes (and at the end) it is
// handed to put and cleared. Stops when put returns false.
template <typename Put>
void append_index_json(const LocalIndex& index, std::size_t piece_bytes, std::string& out,
                       Put&& put) {
  out += '{';
  bool first = true;
  for (const auto& [path, entry] : index) {
    if (!first)
      out += ',';
    first = false;
    json::append_string(out, path);
    out += ':';
    append_entry(out, entry);
    if (out.size() >= piece_bytes) {
      if (!put(std::string_view(out)))
        return;
      out.clear();
    }
  }
  out += '}';
  (void)put(std::string_view(out));
}

}  // namespace

Result<LocalIndex> parse_index_json(std::string_view bytes) {
  if (auto s = check_input_size(bytes); !s)
    return fail(std::move(s.error()));
  return json::parse<LocalIndex>(bytes);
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
  while (!journal.empty()) {
    const std::size_t end = journal.find('\n');
    std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end == std::string_view::npos ? journal.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto record = parse_index_log_line(line);
    if (!record)
      continue;  // an empty, torn or foreign line; the next one still applies
    index.insert_or_assign(index.end(), std::move(record->first), std::move(record->second));
  }
}

LocalIndex combine_local_index(std::string_view snapshot, std::string_view journal) {
  auto parsed = parse_index_json(snapshot);
  LocalIndex index = parsed ? std::move(*parsed) : LocalIndex{};
  replay_index_journal(index, journal);
  return index;
}

std::string write_index_json(const LocalIndex& index) {
  std::size_t expected = 2;
  for (const auto& [path, entry] : index)
    expected += path.size() + entry.sha256.size() + entry_text_overhead;
  std::string out;
  out.reserve(expected);
  append_index_json(index, std::numeric_limits<std::size_t>::max(), out,
                    [](std::string_view) { return true; });
  return out;
}

void write_index_json(const LocalIndex& index, const std::function<bool(std::string_view)>& put) {
  std::string out;
  out.reserve(text_piece_bytes + text_piece_bytes / 4);
  append_index_json(index, text_piece_bytes, out, put);
}

std::string write_index_log_line(std::string_view path, const IndexEntry& entry) {
  std::string out = "[";
  json::append_string(out, path);
  out += ',';
  append_entry(out, entry);
  out += "]\n";
  return out;
}

}  // namespace quarvel::records
