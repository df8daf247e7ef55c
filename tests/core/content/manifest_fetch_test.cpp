// The release manifest fetch against real TLS test services on 127.0.0.1: the compressed form
// first, fail-over between sources, tries and order, refusals, and the Zstandard decoder.
#include "core/content/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include "tests/core/content/content_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace quarvel::content {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::bytes_answer;
using testing::content_test_client;
using testing::LogCapture;
using testing::manifest_text;
using testing::run_async;
using testing::short_timings;
using testing::Sources;
using testing::status_answer;
using testing::zstd_compress;

const std::string channel = "playtest";
// Uses the same platform name that manifest_text writes by default, so path and manifest agree.
// For linux-x86_64 this gives "/playtest/linux-x86_64/current.json". The folder repeats the value
// of channel and has to change with it. zst_path is built from this string, so it must stay
// defined after it.
const std::string plain_path = "/playtest/" + std::string(env::platform_name()) + "/current.json";
const std::string zst_path = plain_path + ".zst";

// Scripts the two forms of the manifest at one source. A form passed as std::nullopt gets no route
// of its own, which differs from a route that answers 404 by script.
Json routes(std::optional<Json> zst, std::optional<Json> plain) {
  Json r = Json::object();
  if (zst)
    r["/quarvel" + zst_path] = *zst;
  if (plain)
    r["/quarvel" + plain_path] = *plain;
  return {{"routes", r}};
}

// The digest is taken over the plain JSON text, also when the source serves it compressed. Tests
// therefore pass the uncompressed manifest here, never the Zstandard bytes.
std::string digest_of(const std::string& text) {
  return text::sha256_hex(text);
}

class ManifestFetch : public ::testing::Test {
 protected:
  // Gives the position in the captured log, or npos if the part is absent. Tests use it both for
  // presence and, by comparing two positions, for the order of lines.
  std::size_t find(const std::string& part) const { return log_.text().find(part); }

  LogCapture log_;
  // Shared by all fetches of one test, so a cool-down set in one case or block is still there in
  // the next, though only for the URL it was set for.
  net::SourceHealth health_;
  net::HttpClient client_ = content_test_client();
  const std::string manifest_ = manifest_text(channel, "2.0");
};

TEST(DecodeManifestZst, OutputCapAndBrokenInput) {
  const std::string ten(10, 'x');
  const std::string packed = zstd_compress(ten);
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t limit;
    std::string expected;  // the output, or "error: {full text}"
  };
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. The largest 64-bit limit is there
  // because adding even one to it would wrap to 0. Bytes after a complete frame are read as
  // another frame, so junk gives the same error as plain text, while a second real frame is
  // appended: ten x's, then "yz".
  const Case cases[] = {
      {"exactly the limit", packed, 10, ten},
      {"one byte past the limit", packed, 9, "error: zstd payload exceeds limit (9 bytes)"},
      {"largest limit", packed, std::numeric_limits<std::uint64_t>::max(), ten},
      {"empty input", "", 10, "error: zstd: no frame in an empty input"},
      {"not a frame", "plain text, not zstd", 100, "error: zstd: Unknown frame descriptor"},
      {"frame cut short", packed.substr(0, packed.size() - 3), 100, "error: zstd: truncated frame"},
      {"garbage after the frame", packed + "junk!", 100, "error: zstd: Unknown frame descriptor"},
      {"two frames", packed + zstd_compress("yz"), 100, ten + "yz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = decode_manifest_zst(c.input, c.limit);
    // Output and error are folded into one string, so a single comparison covers both kinds of
    // case and a wrong outcome prints its text.
    EXPECT_EQ(out ? *out : "error: " + out.error().full_text(), c.expected) << "outcome";
  }
}

TEST_F(ManifestFetch, CompressedFormIsPreferred) {
  Sources sources(1);
  // Both forms are valid here, so the zero count for the plain path below shows a choice and not a
  // lack of data.
  sources[0].set_script(routes(bytes_answer(zstd_compress(manifest_)), bytes_answer(manifest_)));
  const auto got =
      run_async(fetch_manifest(client_, sources.urls(), 0, channel, digest_of(manifest_), health_));
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  EXPECT_EQ(got->version, "2.0") << "accepted manifest";
  EXPECT_EQ(sources.count(0, zst_path), 1u) << "compressed form asked";
  EXPECT_EQ(sources.count(0, plain_path), 0u) << "plain form not needed";
}

TEST_F(ManifestFetch, MissingCompressedFormFallsToThePlainOneSilently) {
  Sources sources(1);
  sources[0].set_script(routes(status_answer(404), bytes_answer(manifest_)));
  const auto got =
      run_async(fetch_manifest(client_, sources.urls(), 0, channel, digest_of(manifest_), health_));
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  // A single source is allowed 5 tries per form, as the tries test below shows with 503, so one
  // request means that the 404 ended the tries at once.
  EXPECT_EQ(sources.count(0, zst_path), 1u) << "a 404 is not retried";
  EXPECT_EQ(sources.count(0, plain_path), 1u) << "plain form";
  EXPECT_EQ(log_.text(), "") << "no log line at all";
}

TEST_F(ManifestFetch, CompressedFormAboveTheCapFallsToThePlainForm) {
  Sources sources(1);
  // One byte above the cap, 67108865 spaces. They compress to very little, so it is the size of
  // the output and not of the download that breaks the limit.
  const std::string huge(manifest_output_limit + 1, ' ');
  sources[0].set_script(routes(bytes_answer(zstd_compress(huge)), bytes_answer(manifest_)));
  const auto got =
      run_async(fetch_manifest(client_, sources.urls(), 0, channel, digest_of(manifest_), health_));
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  const std::string url = sources.urls()[0] + plain_path;
  EXPECT_NE(find("launcher: " + url +
                 ".zst: zstd payload exceeds limit (67108864 bytes); the plain manifest next"),
            std::string::npos)
      << log_.text();
  EXPECT_EQ(sources.count(0, plain_path), 1u) << "plain form at the same source";
}

TEST_F(ManifestFetch, BrokenCompressedFormIsLoggedAndThePlainFormTried) {
  Sources sources(1);
  sources[0].set_script(routes(bytes_answer("not zstd at all"), bytes_answer(manifest_)));
  const auto got =
      run_async(fetch_manifest(client_, sources.urls(), 0, channel, digest_of(manifest_), health_));
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  // The search starts at ".zst", so it needs no port. The message must carry the decoder's own
  // error and announce the plain form, unlike the silent 404 above.
  EXPECT_NE(find(".zst: zstd: Unknown frame descriptor; the plain manifest next"),
            std::string::npos)
      << log_.text();
}

TEST_F(ManifestFetch, TransientCompressedFailureMovesToTheNextSource) {
  Sources sources(2);
  const auto urls = sources.urls();
  auto timings = short_timings();
  // The source delays its answer by 6 s. The usual deadline of 10 s would let it through; 1.5 s
  // makes the request stall and keeps the test short.
  timings.answer_deadline = 1500ms;
  const net::HttpClient quick = content_test_client(timings);
  Json stall = bytes_answer(zstd_compress(manifest_));
  stall["head_delay_ms"] = 6000;
  sources[0].set_script(routes(stall, bytes_answer(manifest_)));
  // The 404 sends the fetch to the plain form at this source, so its plain count shows who served
  // the manifest.
  sources[1].set_script(routes(status_answer(404), bytes_answer(manifest_)));
  const auto got =
      run_async(fetch_manifest(quick, urls, 0, channel, digest_of(manifest_), health_));
  ASSERT_TRUE(got.has_value()) << got.error().full_text();
  // A stall gives up the whole source, plain form included, although that form would have
  // answered. A 503 on the compressed form does not: the tries test below still sees plain
  // requests after it.
  EXPECT_EQ(sources.count(0, plain_path), 0u) << "no plain request at the stalling source";
  EXPECT_EQ(sources.count(1, plain_path), 1u) << "the next source served it";
  EXPECT_TRUE(health_.cooling(urls[0])) << "the stalling source cools down";
  EXPECT_FALSE(health_.cooling(urls[1])) << "the serving source is healthy";
  const std::string zst_url = urls[0] + zst_path;
  // The URL stands twice in the line: once from the manifest fetch, and once inside the request's
  // own error, which begins with "get" and the URL.
  EXPECT_NE(find("launcher: manifest playtest from " + urls[0] + ": " + zst_url + ": get " +
                 zst_url + ": stall"),
            std::string::npos)
      << log_.text();
}

TEST_F(ManifestFetch, RefusedManifestsFailEverySourceWithoutCoolingAny) {
  struct Case {
    const char* name;
    std::string served;
    std::string expected_digest;
    std::string error;
  };
  const std::string other_game = manifest_text(channel, "2.0", "pellmarsh");
  const std::string other_platform = manifest_text(channel, "2.0", "quarvel", "macos-universal");
  const std::string other_channel = manifest_text("stable", "2.0");
  // The first case has a well-formed digest that does not match. The others pass the digest of the
  // very text served, so the hash check succeeds and the refusal must come from the manifest's own
  // fields.
  const Case cases[] = {
      {"digest differs", manifest_, std::string(64, 'a'),
       "manifest hash does not match channels.json"},
      {"another product", other_game, digest_of(other_game), "this build is not QUARVEL"},
      {"another platform", other_platform, digest_of(other_platform),
       "manifest is for another channel or platform"},
      {"another channel", other_channel, digest_of(other_channel),
       "manifest is for another channel or platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New services for each case, so the request counts start from zero.
    Sources sources(2);
    const auto urls = sources.urls();
    for (std::size_t i = 0; i < 2; ++i) {
      // Both forms hold the same refused text. The refusal of the compressed one leads to the
      // plain one, and that refusal to the next source, hence one request for each form at each
      // source.
      sources[i].set_script(routes(bytes_answer(zstd_compress(c.served)), bytes_answer(c.served)));
    }
    const auto got =
        run_async(fetch_manifest(client_, urls, 0, channel, c.expected_digest, health_));
    ASSERT_FALSE(got.has_value()) << "refused";
    EXPECT_EQ(got.error().full_text(), c.error) << "the last source's refusal";
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sources.count(i, zst_path), 1u) << "compressed form at source " << i;
      EXPECT_EQ(sources.count(i, plain_path), 1u) << "plain form at source " << i;
      EXPECT_FALSE(health_.cooling(urls[i])) << "a refusal is not transient";
      EXPECT_NE(find("launcher: manifest playtest from " + urls[i] + ": " + c.error),
                std::string::npos)
          << "logged for source " << i;
    }
  }
}

TEST_F(ManifestFetch, SourcesAreAskedFromTheWinnerOnwards) {
  Sources sources(3);
  const auto urls = sources.urls();
  for (std::size_t i = 0; i < 3; ++i)
    sources[i].set_script(routes(status_answer(404), status_answer(404)));
  // The start index is 2, so the order wraps round: 2, 0, 1. The error returned is therefore that
  // of source 1.
  const auto got =
      run_async(fetch_manifest(client_, urls, 2, channel, digest_of(manifest_), health_));
  ASSERT_FALSE(got.has_value()) << "nothing served";
  EXPECT_EQ(got.error().full_text(), "http-404") << "the last error";
  const std::size_t at2 = find("launcher: manifest playtest from " + urls[2] + ": http-404");
  const std::size_t at0 = find("launcher: manifest playtest from " + urls[0] + ": http-404");
  const std::size_t at1 = find("launcher: manifest playtest from " + urls[1] + ": http-404");
  // These must come before the comparisons: npos is the largest value, so a missing line for
  // source 0 would let "2 before 0" pass.
  ASSERT_NE(at2, std::string::npos) << log_.text();
  ASSERT_NE(at0, std::string::npos) << log_.text();
  ASSERT_NE(at1, std::string::npos) << log_.text();
  EXPECT_LT(at2, at0) << "2 before 0";
  EXPECT_LT(at0, at1) << "0 before 1";
}

TEST_F(ManifestFetch, TriesPerSourceAndCoolingSourcesLast) {
  {
    SCOPED_TRACE("a single source gets 5 tries per form");
    Sources sources(1);
    // A 503 is retried, unlike a 404, and after its last try the plain form is still asked with
    // its own 5 tries.
    sources[0].set_script(routes(status_answer(503), status_answer(503)));
    const auto got = run_async(
        fetch_manifest(client_, sources.urls(), 0, channel, digest_of(manifest_), health_));
    ASSERT_FALSE(got.has_value()) << "all 503";
    EXPECT_EQ(sources.count(0, zst_path), 5u) << "compressed tries";
    EXPECT_EQ(sources.count(0, plain_path), 5u) << "plain tries";
  }
  {
    SCOPED_TRACE("two sources: 2 tries each, 1 for the cooling one, which comes last");
    Sources sources(2);
    const auto urls = sources.urls();
    for (std::size_t i = 0; i < 2; ++i)
      sources[i].set_script(routes(status_answer(503), status_answer(503)));
    // Source 0 is also the start index and would be asked first. The cool-down outweighs that: it
    // moves to the end and gets 1 try per form in place of 2.
    health_.mark_failed(urls[0], 300s);
    const auto got =
        run_async(fetch_manifest(client_, urls, 0, channel, digest_of(manifest_), health_));
    ASSERT_FALSE(got.has_value()) << "all 503";
    EXPECT_EQ(sources.count(1, zst_path), 2u) << "healthy source, compressed";
    EXPECT_EQ(sources.count(1, plain_path), 2u) << "healthy source, plain";
    EXPECT_EQ(sources.count(0, zst_path), 1u) << "cooling source, compressed";
    EXPECT_EQ(sources.count(0, plain_path), 1u) << "cooling source, plain";
    EXPECT_LT(find("from " + urls[1] + ": "), find("from " + urls[0] + ": ")) << "healthy first";
    // The cooling source comes last and its plain form last of all, so the error names that URL
    // and not the one of the healthy source.
    EXPECT_EQ(got.error().full_text(), "get " + urls[0] + plain_path + ": http-503")
        << "the error of the last source tried";
  }
  {
    SCOPED_TRACE("no sources");
    // An empty list gives an error of its own. The index 0 points at nothing here, so it must not
    // be used before the list is found to be empty.
    const auto got = run_async(fetch_manifest(client_, {}, 0, channel, "", health_));
    ASSERT_FALSE(got.has_value()) << "nothing to ask";
    EXPECT_EQ(got.error().full_text(), "no build host") << "error";
  }
}

}  // namespace
}  // namespace quarvel::content
