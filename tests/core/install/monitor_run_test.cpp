// The per-source limits of a real install run follow the source monitor: a source that delivers
// is raised, one whose tries fail is cut, as the run's own download log lines show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/install/install_run.hpp"
#include "tests/core/install/release_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::install {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::Source;

constexpr std::uint64_t kChunk = 16 * 1024;
// Enough chunks that the queue still holds work long after the delivering source is raised,
// however slowly a loaded machine starts: with a few dozen the queue could drain through the
// failing source's fail-overs before the first raise, and no raised limit was ever filled.
constexpr int kFiles = 256;
// Each chunk answer of the delivering source comes in small pieces with a pause between them, so
// its bytes arrive over many monitor cycles.
constexpr int kPieceBytes = 1024;
constexpr int kPieceDelayMs = 4;

// The limit in force during each logged cycle for base, in log order.
std::vector<std::uint64_t> logged_limits(const std::string& log, const std::string& base) {
  std::vector<std::uint64_t> out;
  const std::regex piece(std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                         R"( [0-9]+\.[0-9]{2} MB/s x([0-9]+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), piece); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoull((*it)[1].str()));
  }
  return out;
}

TEST(MonitorRunTest, TheRunRaisesTheDeliveringSourceAndCutsTheFailingOne) {
  testing::TempFolder temp;
  testing::EngineRuntime runtime;
  const auto root = temp / "content";
  const auto install = temp / "install" / "stable";
  testing::ReleaseFiles files;
  for (int i = 0; i < kFiles; ++i)
    files["data/f" + std::to_string(i) + ".bin"] =
        testing::release_bytes(kChunk, static_cast<std::uint32_t>(i + 1));
  testing::write_release(temp / "v1", files);
  const auto v1 = testing::pack(temp / "v1", root, "1.0.0", kChunk);

  Source failing(root, Fault::corrupt), delivering(root);
  auto script = testing::content_script(root, Fault::none);
  for (auto& [path, route] : script["routes"].items()) {
    if (path.find("/chunks/") != std::string::npos) {
      route["piece_size"] = kPieceBytes;
      route["piece_delay_ms"] = kPieceDelayMs;
    }
  }
  delivering.service().set_script(script);

  testing::LogCapture log;
  testing::ScopedEnv setting("QUARVEL_DOWNLOAD_LOG", std::optional<std::string>(""));
  auto limits = testing::test_limits();
  limits.monitor_interval = 20ms;
  const net::HttpClient client = testing::test_client();
  auto stats = testing::run_install_now(
      runtime, testing::make_context(install, {failing.base(), delivering.base()}, client),
      v1.result.manifest, {}, limits);
  ASSERT_TRUE(stats) << stats.error().full_text();
  EXPECT_TRUE(testing::same_tree(temp / "v1", install));

  const std::string text = log.text();
  const auto raised = logged_limits(text, delivering.base());
  const auto cut = logged_limits(text, failing.base());
  // Every limit change in the log is one of the monitor's moves: halved after new failures
  // (at least 1), raised by one step (at most the maximum), 1 for a cooling source, or kept.
  const auto check_moves = [&](const std::vector<std::uint64_t>& seen) {
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const std::uint64_t before = seen[i - 1];
      const std::uint64_t after = seen[i];
      const bool halved = after == std::max<std::uint64_t>(before / 2, 1);
      const bool stepped =
          after == std::min(before + limits.source_limit_step, limits.source_max_limit);
      EXPECT_TRUE(halved || stepped || after == before || after == 1)
          << before << " -> " << after << "\n"
          << text;
    }
  };
  ASSERT_FALSE(raised.empty()) << text;
  ASSERT_FALSE(cut.empty()) << text;
  EXPECT_EQ(raised.front(), limits.source_initial_limit);
  EXPECT_EQ(cut.front(), limits.source_initial_limit);
  check_moves(raised);
  check_moves(cut);
  // The source that delivers is raised above its start as its bytes come in; the one whose
  // every try fails is cut below it.
  EXPECT_GT(*std::max_element(raised.begin(), raised.end()), limits.source_initial_limit) << text;
  EXPECT_LT(*std::min_element(cut.begin(), cut.end()), limits.source_initial_limit) << text;
  // The limit counts requests on the wire, so a raised limit is more requests open at once.
  int most_open = 0;
  for (const auto& r : delivering.service().requests())
    most_open = std::max(most_open, r.open);
  EXPECT_GT(most_open, static_cast<int>(limits.source_initial_limit)) << text;
}

}  // namespace
}  // namespace quarvel::install
