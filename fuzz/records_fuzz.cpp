// Feeds one input to every strict reader of the records module (and the lenient live.json one),
// and checks that what reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records/channel_index.hpp"
#include "core/records/file_index.hpp"
#include "core/records/live.hpp"
#include "core/records/manifest_check.hpp"
#include "core/records/news.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/sha256.hpp"

namespace {

using namespace quarvel::records;

// Aborts when a round trip fails, which the fuzzer reports as a crash. LLVMFuzzerTestOneInput
// passes the same bytes to fuzz_manifest, to fuzz_index and then to the channel, news and live
// readers. Refused input is no failure: the checks and writers that need a parsed value are
// skipped.
void require(bool condition) {
  if (!condition)
    std::abort();
}

// Calls with a discarded result are there only to run on arbitrary bytes; just the accepted
// manifest is compared.
void fuzz_manifest(std::string_view input) {
  (void)parse_manifest_json(input);
  auto accepted = validate_manifest(input);
  if (accepted) {
    const std::string written = write_manifest_text(*accepted);
    auto again = validate_manifest(written);
    require(again.has_value() && *again == *accepted);
  }
  (void)check_manifest(std::nullopt, "stable", input);
  (void)check_manifest(quarvel::text::sha256_hex(input), "stable", input);
  (void)quarvel::text::is_safe_manifest_path(input);
  (void)chunk_url(input, quarvel::text::HexDigest::from_text(input));
  (void)short_hash(input);
}

void fuzz_index(std::string_view input) {
  auto snapshot = parse_index_json(input);
  if (snapshot) {
    auto again = parse_index_json(write_index_json(*snapshot));
    require(again.has_value() && *again == *snapshot);
  }
  auto line = parse_index_log_line(input);
  if (line) {
    const std::string written = write_index_log_line(line->first, line->second);
    // Read back without the last character, so the comparison covers the line itself and not the
    // terminator the writer ends it with.
    auto again = parse_index_log_line(std::string_view(written).substr(0, written.size() - 1));
    require(again.has_value() && *again == *line);
  }
  (void)combine_local_index(input, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_manifest(input);
  fuzz_index(input);
  if (auto index = parse_channels_json(input)) {
    (void)find_channel_build(*index, "stable", "linux-x86_64");
  }
  // News, channels and live data have no round trip here; their values are only put through the
  // lookup or the writers.
  if (auto news = parse_news_json(input)) {
    for (const NewsItem& item : *news)
      (void)quarvel::json::write_compact(news_item_json(item, ""));
  }
  if (auto live = parse_live_json(input))
    (void)quarvel::json::write_compact(live_feed_json(*live));
  return 0;
}
