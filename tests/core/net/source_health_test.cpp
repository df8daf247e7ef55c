// The cool-down table on a test clock: keys, deadlines, the log line and the source orders.
#include "core/net/source_health.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::net {
namespace {

using namespace std::chrono_literals;
using Index = std::vector<std::size_t>;
using Clock = SourceHealth::Clock;

// Checks the table of cooling sources on a clock that moves only when a test changes now_, so
// deadlines pass without sleeping. A failed mark sets a deadline, cooling() compares it with the
// clock, and the order functions leave cooling sources out. The fixture opens a log under home_,
// from which cooldown_lines() counts the reported marks. The last two tests do without the
// fixture: one needs no health at all, the other uses the table shared by the process.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : health_([this] { return now_; }) {
    log::open_launcher_log(home_.home() / "launcher.log");
  }
  ~HealthTest() override { log::close_launcher_log_for_tests(); }

  std::size_t cooldown_lines() const {
    const std::string log = testing::read_text(home_.home() / "launcher.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("unhealthy"); at != std::string::npos;
         at = log.find("unhealthy", at + 1)) {
      ++count;
    }
    return count;
  }

  testing::TestHome home_;
  // Declared before health_, whose clock reads it, so it is set by the time health_ is built.
  Clock::time_point now_ = Clock::time_point(1000s);
  SourceHealth health_;
};

TEST_F(HealthTest, CoolDownLastsItsDurationAndSecondMarkMovesTheDeadline) {
  EXPECT_TRUE(health_.mark_failed("https://a.example/q", 300s)) << "newly cooling";
  now_ += 100s;
  // The first mark, at 1000 s, set the deadline to 1300 s. This one, at 1100 s, moves it forward
  // to 1150 s: the latest mark wins even when it is shorter. So 1149 s is still cooling and 1150 s
  // is not.
  EXPECT_FALSE(health_.mark_failed("https://a.example/q", 50s)) << "already cooling";
  EXPECT_EQ(cooldown_lines(), 1u) << "one log line for two marks";
  const std::string log = testing::read_text(home_.home() / "launcher.log");
  EXPECT_NE(log.find("launcher: host https://a.example/q unhealthy; skipping for 300 s"),
            std::string::npos)
      << log;
  now_ += 49s;
  EXPECT_TRUE(health_.cooling("https://a.example/q")) << "the second deadline holds";
  now_ += 1s;
  EXPECT_FALSE(health_.cooling("https://a.example/q")) << "deadline reached: healthy, entry gone";
  EXPECT_TRUE(health_.mark_failed("https://a.example/q", 300s)) << "after expiry it is new again";
  EXPECT_EQ(cooldown_lines(), 2u) << "and logs again";
  health_.mark_ok("https://a.example/q");
  EXPECT_FALSE(health_.cooling("https://a.example/q")) << "a success ends the cool-down";
}

TEST_F(HealthTest, KeysIgnoreBlanksAndTrailingSlashes) {
  health_.mark_failed("https://b.example/q//", 300s);
  EXPECT_TRUE(health_.cooling(" https://b.example/q"));
  // The two leading bytes are a no-break space in UTF-8, which is trimmed like a plain blank.
  EXPECT_TRUE(health_.cooling("\xC2\xA0https://b.example/q/\t"));
  EXPECT_FALSE(health_.cooling("https://b.example")) << "another source";
  EXPECT_EQ(source_key(" https://b.example/q/// "), "https://b.example/q");
}

TEST_F(HealthTest, OrdersSkipCoolingSourcesUnlessAllCool) {
  const std::vector<std::string> three = {"https://s0", "https://s1", "https://s2"};
  health_.mark_failed("https://s1", 300s);
  // Rotating from 1 gives 1, 2, 0, and dropping the cooling 1 leaves 2, 0. A start of 4 wraps to 4
  // mod 3 = 1.
  EXPECT_EQ(health_.healthy_source_order(three, 1), (Index{2, 0}));
  EXPECT_EQ(health_.healthy_source_order(three, 4), (Index{2, 0})) << "start wraps";
  EXPECT_EQ(health_.healthy_sources(three), (Index{0, 2}));
  // Both halves keep the order of the given indices, not that of the list.
  EXPECT_EQ(health_.split_hosts_by_health(Index{2, 1, 0}, three),
            (std::pair<Index, Index>{{2, 0}, {1}}));
  health_.mark_failed("https://s0", 300s);
  health_.mark_failed("https://s2", 300s);
  // With every source cooling, none is skipped, so a caller still has something to try.
  EXPECT_EQ(health_.healthy_source_order(three, 1), (Index{1, 2, 0})) << "all cool: whole rotation";
  EXPECT_EQ(health_.healthy_sources(three), (Index{0, 1, 2})) << "all cool: every index";
  EXPECT_TRUE(health_.healthy_sources({}).empty());
  EXPECT_TRUE(health_.healthy_source_order({}, 3).empty());
}

TEST(RotateHosts, RotatesWithoutHealth) {
  EXPECT_EQ(rotate_hosts(3, 1), (Index{1, 2, 0}));
  EXPECT_EQ(rotate_hosts(3, 5), (Index{2, 0, 1}));
  // Zero hosts must give an empty order, without a remainder by zero.
  EXPECT_TRUE(rotate_hosts(0, 2).empty());
}

TEST(GlobalHealth, IsOneTableForTheProcess) {
  testing::TestHome home;
  EXPECT_EQ(&SourceHealth::global(), &SourceHealth::global());
  mark_source_failed("https://global.example", 300s);
  EXPECT_TRUE(source_cooling("https://global.example/"));
  // The table outlives this test, so the mark is taken back before other tests can see it.
  mark_source_ok("https://global.example");
  EXPECT_FALSE(source_cooling("https://global.example"));
}

}  // namespace
}  // namespace quarvel::net
