// The chunk fetch's own rules: decoding and verification, the checks before any request, the
// rounds and their logs, the size limits, the counters, and the cool-down by transience.
#include "core/install/chunk_fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/async/async.hpp"
#include "core/install/install_run.hpp"
#include "core/install/layout.hpp"
#include "core/net/source_health.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/sha256.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quarvel::install {
namespace {

// Checks the path of a chunk from compressed bytes to verified content at three levels: decoding
// in memory, one fetch over the sources and its rounds, and a whole chunk task that hands its
// result to the board or to the staging folder. The helpers build a chunk with its raw bytes,
// stored bytes and manifest entry, and scripted local services serve it or misbehave. The services
// log their requests, so the tests check who was asked and how often as well as the outcome.
// Source statistics and cool-downs carry over between rounds, and several tests read them after
// the fetch.
std::string zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

// The raw and stored bytes are kept beside the manifest entry that describes them, so a test can
// serve the one and compare the result with the other.
struct TestChunk {
  std::string raw;
  std::string stored;
  records::Chunk chunk;
};

TestChunk make_chunk(std::size_t size, std::uint32_t seed) {
  TestChunk c;
  c.raw = testing::release_bytes(size, seed);
  c.stored = zstd(c.raw);
  // The digest covers the raw bytes, not the compressed ones. The two sizes that follow are the
  // raw size (s) and the stored size (z).
  c.chunk = {records::HexDigest::of(c.raw), c.raw.size(), c.stored.size()};
  return c;
}

// Response bodies are scripted in JSON, whose strings cannot carry arbitrary bytes, so they travel
// as hex. The bytes are read as unsigned because a negative char would be printed with a minus
// sign instead of two digits.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// The first two hex digits name the folder: a hash starting with "ab" lies at chunks/ab/ab….zst.
// The name comes from the raw bytes' hash although the file holds the compressed ones.
std::string chunk_path(const records::Chunk& c) {
  const std::string h = c.h.hex();
  return fmt::format("{}/chunks/{}/{}.zst", testing::content_prefix, h.substr(0, 2), h);
}

// A frame whose header does not name its size.
std::string zstd_unsized(std::string_view raw) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // Without the content size in the header, a decoder learns the length only by decoding, so a
  // wrong length cannot be noticed up front. The setting lives in the context, which is why
  // ZSTD_compress2 is used here and not the plain call.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size()));
  return out;
}

TEST(VerifyBlobTest, OnlyExactlyTheRawBytesOfTheHashPass) {
  const TestChunk c = make_chunk(10000, 1);
  const std::string longer = zstd(c.raw + "x");
  const std::string two_longer = zstd(c.raw + "xy");
  const std::string shorter = zstd(c.raw.substr(1));
  // Frames of 4000 and 6000 raw bytes laid end to end decode to the same 10000 bytes, so this form
  // has to pass although it is not a single frame.
  const std::string two_frames = zstd(c.raw.substr(0, 4000)) + zstd(c.raw.substr(4000));
  const std::string unsized = zstd_unsized(c.raw);
  const std::string unsized_longer = zstd_unsized(c.raw + "xy");
  EngineLimits limits;
  struct Case {
    const char* name;
    std::string stored;
    std::uint64_t size;
    records::HexDigest hash;
    std::string error;  // empty: passes
  };
  // Most cases pair altered stored bytes with the right size and hash. "Another digest" and "above
  // the limit" do the reverse: the stored bytes are good and the expectation is wrong.
  const std::vector<Case> cases = {
      {"the chunk", c.stored, c.chunk.s, c.chunk.h, ""},
      {"one byte more", longer, c.chunk.s, c.chunk.h, "hash-mismatch"},
      {"one byte less", shorter, c.chunk.s, c.chunk.h, "hash-mismatch"},
      {"two bytes more", two_longer, c.chunk.s, c.chunk.h, "hash-mismatch"},
      {"two frames", two_frames, c.chunk.s, c.chunk.h, ""},
      {"a frame that does not name its size", unsized, c.chunk.s, c.chunk.h, ""},
      {"the same, two bytes more", unsized_longer, c.chunk.s, c.chunk.h, "hash-mismatch"},
      {"cut inside its frame", c.stored.substr(0, c.stored.size() - 3), c.chunk.s, c.chunk.h,
       "hash-mismatch"},
      {"another digest", c.stored, c.chunk.s, records::HexDigest::from_text(std::string(64, 'a')),
       "hash-mismatch"},
      {"no frame", "plain text, no frame", c.chunk.s, c.chunk.h, "zstd: "},
      {"above the limit", c.stored, limits.max_chunk_bytes + 1, c.chunk.h,
       fmt::format("chunk size {} exceeds limit {}", limits.max_chunk_bytes + 1,
                   limits.max_chunk_bytes)},
  };
  // Errors are compared by their start, since the text after "zstd: " comes from the library. A
  // failed ASSERT inside the lambda leaves only the lambda, so the remaining cases still run.
  auto expect = [&](const Case& k, const Result<std::string>& out) {
    if (k.error.empty()) {
      ASSERT_TRUE(out) << out.error().full_text();
      EXPECT_EQ(*out, c.raw);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message().starts_with(k.error)) << out.error().full_text();
    }
  };
  // Decoded in place, the same checks and outcomes: the stored bytes at the end of their room, or
  // at its start (a body shorter than its room's tail, moved there first).
  EngineLimits in_place = limits;
  // A chunk is decoded in place when its raw size is above this limit, so zero sends even the
  // small test chunks down that path.
  in_place.inline_decode_bytes = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    expect(k, verify_blob(k.stored, k.hash, k.size));
    for (const bool at_end : {true, false}) {
      SCOPED_TRACE(at_end ? "in place, at the end" : "in place, at the start");
      // The stored size is that of the case's own bytes, not of the good chunk, because a longer
      // variant must fit into its room as well.
      const records::Chunk chunk{k.hash, k.size, k.stored.size()};
      // The oversized case has to be refused before any decoding, so its room holds just the
      // stored bytes instead of more than the largest allowed chunk.
      std::string room(
          k.size > limits.max_chunk_bytes ? k.stored.size() : chunk_room(chunk, in_place).bytes,
          '\0');
      ASSERT_GE(room.size(), k.stored.size());
      // In a room of 12000 bytes, 9000 stored bytes start at 3000 for the first layout and at 0
      // for the second.
      const std::size_t at = at_end ? room.size() - k.stored.size() : 0;
      std::copy(k.stored.begin(), k.stored.end(), room.begin() + static_cast<std::ptrdiff_t>(at));
      // The address is noted before the move. Moving a string this long hands over its heap
      // buffer, so an equal address afterwards proves that no second buffer was used for the
      // result.
      const char* const received = room.data();
      auto out = decode_in_place(std::move(room), at, k.stored.size(), k.hash, k.size, in_place);
      expect(k, out);
      if (std::string_view(k.name) == "the chunk" && out) {
        EXPECT_EQ(out->data(), received) << "decoded in the buffer it was received in";
      }
    }
  }
}

// Each thread decodes whole frames with one decoder it keeps: a frame broken anywhere fails, and
// leaves nothing behind that the next chunk decoded on the same thread could trip over.
TEST(VerifyBlobTest, AChunkAfterABrokenFrameDecodesAsAlone) {
  const TestChunk c = make_chunk(10000, 2);
  EngineLimits in_place;
  in_place.inline_decode_bytes = 0;
  // The damage moves through the frame in steps of an eighth: with 8000 stored bytes it hits
  // offsets 1000, 2000 and so on up to 7000. Decoding thus breaks off at different depths and
  // leaves the decoder in different states.
  for (std::size_t at = c.stored.size() / 8; at < c.stored.size(); at += c.stored.size() / 8) {
    SCOPED_TRACE(at);
    std::string broken = c.stored;
    // XOR with a non-zero value changes the byte whatever it was, so the frame is damaged in every
    // round.
    broken[at] = static_cast<char>(broken[at] ^ 0x5a);
    EXPECT_FALSE(verify_blob(broken, c.chunk.h, c.chunk.s));
    // The good chunk has to follow the broken one directly and on the same thread; otherwise state
    // left in that thread's decoder would go unnoticed.
    const auto good = verify_blob(c.stored, c.chunk.h, c.chunk.s);
    ASSERT_TRUE(good) << good.error().full_text();
    EXPECT_EQ(*good, c.raw);

    const records::Chunk chunk{c.chunk.h, c.chunk.s, c.stored.size()};
    const std::size_t room = static_cast<std::size_t>(chunk_room(chunk, in_place).bytes);
    // The stored bytes at the end of their room, as a download leaves them.
    auto in_room = [room](const std::string& stored) {
      // Each call builds a new room, since decoding in place overwrites the buffer and the next
      // attempt needs intact stored bytes.
      std::string bytes(room, '\0');
      std::copy(stored.begin(), stored.end(),
                bytes.end() - static_cast<std::ptrdiff_t>(stored.size()));
      return bytes;
    };
    // The broken copy has the same length as the good one, so one offset serves both.
    const std::size_t from = room - c.stored.size();
    EXPECT_FALSE(
        decode_in_place(in_room(broken), from, broken.size(), c.chunk.h, c.chunk.s, in_place));
    const auto placed =
        decode_in_place(in_room(c.stored), from, c.stored.size(), c.chunk.h, c.chunk.s, in_place);
    ASSERT_TRUE(placed) << placed.error().full_text();
    EXPECT_EQ(*placed, c.raw);
  }
}

// A download's room: a chunk decoded on the pool shares one buffer between its stored and decoded
// bytes (the decoded size and one block of margin, or the stored size when larger); a small one
// holds both.
TEST(VerifyBlobTest, ALargeChunkHoldsOneBufferASmallOneTwo) {
  EngineLimits limits;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const auto h = records::HexDigest::from_text(std::string(64, 'a'));
  // 16 MiB raw and 12 MiB stored would take 28 MiB in separate buffers. The shared room must lie
  // between 16 MiB plus one block of 128 KiB and 17 MiB.
  const records::Chunk compressible{h, 16 * kMiB, 12 * kMiB};
  // The stored 17 MiB exceed 16 MiB plus a block, so here the stored size decides the room.
  const records::Chunk incompressible{h, 16 * kMiB, 16 * kMiB + kMiB};
  // A raw size exactly at the limit still counts as small, which pins the comparison down: only
  // sizes above it are decoded in place. The room is then one and a half times the limit.
  const records::Chunk small{h, limits.inline_decode_bytes, limits.inline_decode_bytes / 2};

  const ChunkRoom large = chunk_room(compressible, limits);
  EXPECT_TRUE(large.in_place);
  EXPECT_GE(large.bytes, compressible.s + ZSTD_BLOCKSIZE_MAX) << "the decoded bytes and a block";
  EXPECT_LT(large.bytes, compressible.s + kMiB) << "not the stored bytes beside them";
  EXPECT_EQ(chunk_room(incompressible, limits).bytes, incompressible.z);
  const ChunkRoom two = chunk_room(small, limits);
  EXPECT_FALSE(two.in_place);
  EXPECT_EQ(two.bytes, small.s + small.z);
}

class ChunkFetchTest : public ::testing::Test {
 protected:
  // Runs one fetch to its end on the runtime's executor and returns its result. The environment is
  // a local copy, so a health object passed in applies to this fetch alone and must outlive it;
  // without one the runtime's own is used.
  Result<std::string> fetch(const std::vector<std::string>& sources, const records::Chunk& chunk,
                            Counter counter, SourceStatsList stats = nullptr,
                            net::SourceHealth* health = nullptr) {
    auto context = testing::make_context(temp_ / "install", sources, client_);
    EngineEnv env = runtime_.env();
    if (health)
      env.health = health;
    return async::run_to_end<std::string>(
        runtime_.executor(), fetch_chunk(context, chunk, counter, stats, 0, env), "fetch");
  }

  // A service that serves the chunk's stored bytes at its path.
  static testing::TestService::Options serving(const TestChunk& c) {
    return {.script = {{"routes", {{chunk_path(c.chunk), {{"body_hex", hex(c.stored)}}}}}}};
  }

  // Members are destroyed in reverse order: the client goes first, then the runtime, and the
  // folder they may still use goes last.
  testing::TempFolder temp_;
  testing::EngineRuntime runtime_;
  net::HttpClient client_ = testing::test_client();
};

TEST_F(ChunkFetchTest, ChecksComeBeforeAnyRequest) {
  testing::TestService service;
  const std::string base = service.url(testing::content_prefix);
  const EngineLimits limits;
  const auto good = records::HexDigest::from_text(std::string(64, 'a'));
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    records::Chunk chunk;
    std::string error;
  };
  // Messages are compared whole, which also fixes the order of the checks: the third case breaks
  // both size limits and must be refused for its raw size.
  const std::vector<Case> cases = {
      {"no source", {}, {good, 1, 1}, "no build host"},
      {"a hash that names none", {base}, {records::HexDigest(), 1, 1}, "invalid chunk hash"},
      {"raw size above the limit",
       {base},
       {good, limits.max_chunk_bytes + 1, limits.max_chunk_bytes + 1},
       fmt::format("chunk raw size {} exceeds limit {}", limits.max_chunk_bytes + 1,
                   limits.max_chunk_bytes)},
      {"stored size above the limit",
       {base},
       {good, 1, limits.max_chunk_bytes + 1},
       fmt::format("chunk stored size {} exceeds limit {}", limits.max_chunk_bytes + 1,
                   limits.max_chunk_bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter = new_counter();
    auto out = fetch(c.sources, c.chunk, counter);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    // A refused chunk must not add to the progress count either.
    EXPECT_EQ(counter->load(), 0u);
  }
  EXPECT_TRUE(service.requests().empty()) << "no request for a refused chunk";
}

TEST_F(ChunkFetchTest, ASourceThatAnswers404IsTriedEveryRoundAndNeverCooled) {
  testing::LogCapture log;
  testing::TestService service;
  const std::string base = service.url(testing::content_prefix);
  const TestChunk c = make_chunk(5000, 2);
  Counter counter = new_counter();
  auto stats = new_source_stats(1);
  auto out = fetch({base}, c.chunk, counter, stats);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::http_status) << out.error().full_text();
  // With one source and three rounds, three requests mean that a 404 neither ends the fetch early
  // nor leads to a second try within a round.
  EXPECT_EQ(service.requests().size(), 3u) << "one try per round";
  for (int round = 1; round <= 3; ++round) {
    EXPECT_TRUE(log.contains(fmt::format("launcher: chunk {} from {} (round {}): HTTP status 404",
                                         records::short_hash(c.chunk.h), base, round)))
        << "round " << round << ":\n"
        << log.text();
  }
  EXPECT_FALSE(net::source_cooling(base)) << "a status is not transient";
  EXPECT_EQ((*stats)[0].failures.load(), 3u);
  // A stall, by contrast, lowers this limit to 1, as a later test checks. A missing chunk says
  // nothing about how much load the source can carry.
  EXPECT_EQ((*stats)[0].limit.load(), 6u) << "the limit stays for a non-transient failure";
}

TEST_F(ChunkFetchTest, ACoolingFirstSourceIsSkippedInTheFirstRound) {
  const TestChunk c = make_chunk(5000, 3);
  testing::TestService first(serving(c));
  testing::TestService second(serving(c));
  const std::vector<std::string> sources = {first.url(testing::content_prefix),
                                            second.url(testing::content_prefix)};
  net::SourceHealth health;
  // Five minutes far exceed the test's run time, so the cool-down cannot run out by itself and
  // hide a wrong choice of source.
  health.mark_failed(sources[0], std::chrono::seconds(300));
  auto out = fetch(sources, c.chunk, new_counter(), nullptr, &health);
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(*out, c.raw);
  EXPECT_TRUE(first.requests().empty()) << "the cooling start source was skipped";
  EXPECT_EQ(second.requests().size(), 1u);
  // Only a success of the source itself may end its cool-down; a success of the other one must
  // leave it alone.
  EXPECT_TRUE(health.cooling(sources[0])) << "the skipped source's cool-down goes on";
}

TEST_F(ChunkFetchTest, TheThirdRoundTriesCoolingSourcesAfterANonTransientFailure) {
  // The only healthy source answers 404 (not transient) in rounds 1 and 2; only round 3 asks the
  // cooling source, which has the chunk.
  testing::LogCapture log;
  const TestChunk c = make_chunk(5000, 4);
  testing::TestService cooling(serving(c));
  testing::TestService missing;  // 404 for every path
  const std::vector<std::string> sources = {cooling.url(testing::content_prefix),
                                            missing.url(testing::content_prefix)};
  net::SourceHealth health;
  health.mark_failed(sources[0], std::chrono::seconds(300));
  auto out = fetch(sources, c.chunk, new_counter(), nullptr, &health);
  ASSERT_TRUE(out) << out.error().full_text() << "\n" << log.text();
  EXPECT_EQ(*out, c.raw);
  // A round 3 that began with the healthy source would make this count 3, so the two counts
  // together prove the order in that round.
  EXPECT_EQ(missing.requests().size(), 2u) << "rounds 1 and 2 asked the healthy source only";
  EXPECT_EQ(cooling.requests().size(), 1u) << "round 3 asked the cooling source first";
  for (int round = 1; round <= 2; ++round) {
    EXPECT_TRUE(log.contains(fmt::format("launcher: chunk {} from {} (round {}): HTTP status 404",
                                         records::short_hash(c.chunk.h), sources[1], round)))
        << "round " << round << ":\n"
        << log.text();
  }
  EXPECT_FALSE(health.cooling(sources[0])) << "its success ended the cool-down";
}

TEST_F(ChunkFetchTest, AfterATransientFailureTheThirdRoundStillSkipsCoolingSources) {
  // The healthy source refuses every connection (transient) and its cool-down is a millisecond,
  // so it is healthy again at every round: all three rounds ask it alone, and the cooling source
  // that has the chunk is never asked.
  auto timings = testing::test_timings();
  timings.source_cooldown = std::chrono::milliseconds(1);
  // The client is built anew because it takes its timings when it is made; changing the local copy
  // afterwards would have no effect on it.
  client_ = testing::test_client(timings);
  const TestChunk c = make_chunk(5000, 5);
  testing::TestService cooling(serving(c));
  const std::vector<std::string> sources = {cooling.url(testing::content_prefix),
                                            testing::Source::refusing_base()};
  net::SourceHealth health;
  health.mark_failed(sources[0], std::chrono::seconds(300));
  auto out = fetch(sources, c.chunk, new_counter(), nullptr, &health);
  ASSERT_FALSE(out);
  // The kind is that of the last try, so the third round too ended at the refusing source.
  EXPECT_EQ(out.error().kind(), ErrorKind::connect) << out.error().full_text();
  EXPECT_TRUE(cooling.requests().empty()) << "a cool-down follows a transient failure";
}

TEST_F(ChunkFetchTest, SizeLimitsOfTheAnswerAndTheCounterAfterAFailedTry) {
  const TestChunk c = make_chunk(20000, 3);
  struct Case {
    const char* name;
    nlohmann::json response;
    std::string error;
  };
  // The first answer can be refused by its announced length alone. The second announces none and
  // comes in pieces of 1000 bytes, so the excess shows only while receiving. The third stops
  // half-way, and its empty error text means that the cause is not compared.
  const std::vector<Case> cases = {
      {"announced one byte more",
       {{"body_hex", hex(c.stored + "x")}},
       fmt::format("chunk response size {} exceeds manifest size {}", c.chunk.z + 1, c.chunk.z)},
      {"no length, more bytes",
       {{"body_hex", hex(c.stored + std::string(5000, 'x'))},
        {"content_length", false},
        {"piece_size", 1000}},
       "chunk response exceeded manifest size ("},
      {"cut half-way", {{"body_hex", hex(c.stored)}, {"cut_after", c.stored.size() / 2}}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TestService service(testing::TestService::Options{
        .alpn = "http/1.1", .script = {{"routes", {{chunk_path(c.chunk), k.response}}}}});
    Counter counter = new_counter();
    // A starting value other than zero tells taking back the try's own bytes apart from resetting
    // the counter, which would wipe out what other downloads added.
    counter->store(1000);  // what other downloads of the task counted
    auto stats = new_source_stats(1);
    const std::string base = service.url(testing::content_prefix);
    auto out = fetch({base}, c.chunk, counter, stats);
    ASSERT_FALSE(out);
    // The last try's failure, named by its chunk, source and round.
    EXPECT_EQ(out.error().message(),
              fmt::format("chunk {} from {} (round {})", records::short_hash(c.chunk.h), base,
                          runtime_.env().limits.fetch_rounds));
    if (!k.error.empty()) {
      const auto causes = out.error().causes();
      ASSERT_FALSE(causes.empty());
      EXPECT_TRUE(causes.front().starts_with(k.error)) << out.error().full_text();
    }
    EXPECT_EQ(counter->load(), 1000u) << "the failed tries' bytes are taken back";
    // The two counts differ on purpose: the task's progress drops the bytes of a failed try, while
    // the source's statistics keep what it really delivered.
    if (k.error.empty()) {
      EXPECT_GT((*stats)[0].bytes.load(), 0u) << "the source's received bytes still count for it";
    }
  }
}

TEST_F(ChunkFetchTest, AStallCoolsTheOnlySourceAndLaterRoundsStillTryIt) {
  testing::LogCapture log;
  const TestChunk c = make_chunk(30000, 4);
  // The answers are used in order: the first request waits six seconds for its head and is given
  // up as a stall, and the second is answered at once with the same chunk.
  testing::TestService service(testing::TestService::Options{
      .alpn = "http/1.1",
      .script = {{"routes",
                  {{chunk_path(c.chunk),
                    nlohmann::json::array({{{"body_hex", hex(c.stored)}, {"head_delay_ms", 6000}},
                                           {{"body_hex", hex(c.stored)}}})}}}}});
  const std::string base = service.url(testing::content_prefix);
  auto stats = new_source_stats(1);
  auto out = fetch({base}, c.chunk, new_counter(), stats);
  // The stall put the only source into cool-down, so success here shows that a later round asks a
  // cooling source when there is no other.
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(*out, c.raw);
  EXPECT_TRUE(log.contains("stall: no answer in")) << log.text();
  // Read after the successful retry, so this also shows that one success ends the cool-down but
  // does not raise the limit again.
  EXPECT_EQ((*stats)[0].limit.load(), 1u) << "a transient failure drops the limit to 1";
  EXPECT_FALSE(net::source_cooling(base)) << "the success ended the cool-down";
}

TEST_F(ChunkFetchTest, ChunkTaskStagesWhatTheBoardCannotHold) {
  const TestChunk c = make_chunk(40000, 5);
  testing::TestService service(testing::TestService::Options{
      .alpn = "http/1.1",
      .script = {{"routes", {{chunk_path(c.chunk), {{"body_hex", hex(c.stored)}}}}}}});
  auto limits = testing::test_limits();
  // The 40000 raw bytes can never fit under 1000, so the board refuses the offer and the task has
  // to write the chunk to disk.
  limits.board_memory_cap = 1000;  // too small for the chunk
  auto board = std::make_shared<ChunkBoard>(limits);
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  // The task is called directly, without an install run that prepares the folder, so the staging
  // folder must be made before it writes there.
  ASSERT_TRUE(create_real_folders(temp_ / "install", ".pmh/staging/chunks"));
  auto stats = new_source_stats(1);
  (*stats)[0].in_flight.store(1);
  // The in-flight count was set to 1 beforehand, standing for the slot a caller takes before
  // starting the task. The task gives it back, which the final check of 0 confirms.
  auto run = testing::download_run(runtime_, context, runtime_.env(limits), board, stats);
  const Counter chunks = run->counters.download_chunks;
  auto done =
      async::run_to_end<void>(runtime_.executor(), chunk_task(run, c.chunk, 0), "chunk task");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_TRUE(board->is_ready(c.chunk.h)) << "marked ready";
  EXPECT_EQ(board->held_bytes(), 0u) << "not in memory";
  // The staged file holds the decoded bytes, not the downloaded ones, and its name is the plain
  // hash without an ending.
  EXPECT_EQ(testing::read_text(temp_ / "install/.pmh/staging/chunks" / c.chunk.h.hex()), c.raw)
      << "staged under its hash";
  EXPECT_EQ(chunks->load(), 1u);
  EXPECT_EQ((*stats)[0].in_flight.load(), 0u) << "the in-flight slot given back";
}

// A large chunk is received and decoded in one buffer, its room; once the last reference to its
// bytes goes, the next download of a chunk that size is received into that very buffer instead of
// fresh memory the system would map and fault in again.
TEST_F(ChunkFetchTest, ChunkTaskReceivesTheNextLargeChunkIntoTheRoomOfOneDoneWith) {
  const TestChunk a = make_chunk(200000, 6);
  const TestChunk b = make_chunk(200000, 7);
  testing::TestService service(testing::TestService::Options{
      .alpn = "http/1.1",
      .script = {{"routes",
                  {{chunk_path(a.chunk), {{"body_hex", hex(a.stored)}}},
                   {chunk_path(b.chunk), {{"body_hex", hex(b.stored)}}}}}}});
  auto limits = testing::test_limits();
  limits.inline_decode_bytes = 1024;  // decoded in place, on the pool
  ASSERT_TRUE(chunk_room(a.chunk, limits).in_place);
  // The rooms must be equally large for the second download to fit the first one's buffer exactly.
  // Both chunks have the same raw size, but differing stored sizes could matter, so this is
  // checked first.
  ASSERT_EQ(chunk_room(a.chunk, limits).bytes, chunk_room(b.chunk, limits).bytes);
  auto board = std::make_shared<ChunkBoard>(limits);
  auto context =
      testing::make_context(temp_ / "install", {service.url(testing::content_prefix)}, client_);
  ASSERT_TRUE(create_real_folders(temp_ / "install", ".pmh/staging/chunks"));
  auto stats = new_source_stats(1);
  // Downloads one chunk and returns the only reference left to its bytes. The slot is taken anew
  // for each call because the task gives it back at its end.
  auto download = [&](const TestChunk& c) {
    (*stats)[0].in_flight.store(1);
    auto done = async::run_to_end<void>(
        runtime_.executor(),
        chunk_task(testing::download_run(runtime_, context, runtime_.env(limits), board, stats),
                   c.chunk, 0),
        "chunk task");
    EXPECT_TRUE(done) << done.error().full_text();
    // Taking has to come before releasing, since a released chunk can no longer be taken. After
    // the release only the caller keeps the bytes alive, so the caller decides when the room
    // becomes free.
    SharedBytes bytes = board_take(*board, c.chunk.h);
    board_release(*board, c.chunk.h);
    return bytes;
  };
  SharedBytes first = download(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, a.raw);
  // The address is only compared later and never read through, because the reset below gives up
  // the bytes behind it.
  const char* const room = first->data();
  first.reset();
  EXPECT_EQ(board->budget()->used(), 0u);
  EXPECT_GE(board->budget()->idle(), chunk_room(a.chunk, limits).bytes) << "the room kept idle";

  const SharedBytes second = download(b);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, b.raw);
  EXPECT_EQ(second->data(), room) << "received into the room the first one left";
  // Nothing idle is left while the second chunk is held: the kept room was handed out again, not
  // left beside a new one.
  EXPECT_EQ(board->budget()->idle(), 0u);
}

}  // namespace
}  // namespace quarvel::install
