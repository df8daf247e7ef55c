// The graphics choice and the diagnostics object: the choice table, the byte-exact object, the
// class recomputed on every call, and one lock at a time.
#include "app/system/diagnostics.hpp"

#include <gtest/gtest.h>

#include "app/system/graphics_mode.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_launcher.hpp"

namespace quarvel::system {
namespace {

using quarvel::testing::ScopedEnv;
using quarvel::testing::TempFolder;
using records::SystemInfo;

// Sets only what these tests need and leaves the other fields at their defaults, which is why the
// byte-exact test shows an empty cpu and os and null cores.
SystemInfo machine(std::uint64_t ram_mb, std::vector<records::GpuInfo> gpus) {
  SystemInfo info;
  info.threads = 8;
  info.ram_mb = ram_mb;
  info.gpus = std::move(gpus);
  return info;
}

// 4096 MB is enough to class the machine as weak even with no adapter listed. With 16384 MB the
// adapter decides: normal with the 8192 MB one, unknown with none.
const SystemInfo weak_machine = machine(4096, {});
const SystemInfo normal_machine = machine(16384, {{"dGPU", "nvidia", 8192, std::nullopt, false}});
const SystemInfo unknown_machine = machine(16384, {});

class Diagnostics : public ::testing::Test {
 protected:
  // Puts in place all that the choice reads: the mode, the crash flag and the cached description.
  // nullopt for cached stands for a run whose description has not been collected yet.
  void configure(std::string mode, bool crash_fallback, std::optional<SystemInfo> cached) {
    launcher_->settings.with([&](state::Settings& s) {
      s.graphics_mode = std::move(mode);
      s.crash_fallback = crash_fallback;
    });
    launcher_->system_info.set(std::move(cached));
  }

  // Clears the override for the length of each test, so a value set on the developer's machine
  // cannot decide the class.
  ScopedEnv no_override_{"QUARVEL_PC_CLASS", std::nullopt};
  TempFolder folder_;
  state::LauncherPtr launcher_ = state::testing::make_test_launcher(folder_.path());
};

TEST_F(Diagnostics, GraphicsChoiceTable) {
  struct Case {
    std::string_view name;
    std::string mode;
    bool crash_fallback;
    std::optional<SystemInfo> cached;
    GraphicsChoice expected;
  };
  // The cases follow the order of the decision. An exact "full" or "compat" wins, then the crash
  // fallback, then the machine's class. "Full" is not an exact match, so with the crash flag set
  // it ends as a crash choice, and an empty mode on a weak machine gives "weak".
  const Case cases[] = {
      {"full wins over the crash fallback", "full", true, weak_machine, {false, "manual"}},
      {"compat", "compat", false, normal_machine, {true, "manual"}},
      {"crash fallback", "auto", true, normal_machine, {true, "crash"}},
      {"Full counts as automatic", "Full", true, normal_machine, {true, "crash"}},
      {"nothing cached", "auto", false, std::nullopt, {false, "unknown"}},
      {"weak", "auto", false, weak_machine, {true, "weak"}},
      {"normal", "auto", false, normal_machine, {false, "auto"}},
      {"unknown class", "auto", false, unknown_machine, {false, "unknown"}},
      {"any other text", "", false, weak_machine, {true, "weak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.mode, c.crash_fallback, c.cached);
    EXPECT_EQ(resolve_graphics_mode(*launcher_), c.expected);
  }
}

// A fresh launcher has no last exit and no description, so both are written as null instead of
// being left out.
TEST_F(Diagnostics, BeforeTheDescriptionIsKnown) {
  EXPECT_EQ(json::write_compact(diagnostics_json(*launcher_)),
            R"({"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"lastExit":null,)"
            R"("system":null})");
}

TEST_F(Diagnostics, ByteExactWithACachedDescriptionAndALastExit) {
  // "Full" keeps its capital in the output, yet the choice is compat true for "weak": the stored
  // text and the decision are reported separately.
  configure("Full", false, weak_machine);
  launcher_->last_exit.set(json::Sorted{{"code", 0}, {"crashed", false}});
  EXPECT_EQ(json::write_compact(diagnostics_json(*launcher_)),
            R"({"graphics":{"compat":true,"mode":"Full","reason":"weak"},)"
            R"("lastExit":{"code":0,"crashed":false},"system":{"class":"weak","info":{"cores":)"
            R"(null,"cpu":"","gpus":[],"os":"","ramMb":4096,"screens":[],"threads":8},"why":)"
            R"(["ram"]}})")
      << "the mode as stored, the choice read it as automatic";
}

TEST_F(Diagnostics, PcClassSetLaterChangesClassAndReasonsButNotTheInfo) {
  configure("auto", false, normal_machine);
  const auto before = diagnostics_json(*launcher_);
  EXPECT_EQ(before["system"]["class"], "normal");
  // Set on top of the fixture's cleared value and undone first, as a local ends before the
  // fixture's members.
  ScopedEnv weak("QUARVEL_PC_CLASS", "weak");
  const auto after = diagnostics_json(*launcher_);
  // The same cached machine was normal a moment ago, so the class is worked out on each call and
  // not stored with the description.
  EXPECT_EQ(after["system"]["class"], "weak");
  EXPECT_EQ(after["system"]["why"], json::Sorted::array({"override"}));
  EXPECT_EQ(after["system"]["info"], before["system"]["info"]);
  EXPECT_EQ(after["graphics"]["reason"], "weak");
}

TEST_F(Diagnostics, OneLockAtATime) {
  if (!guarded_hold_counting)
    GTEST_SKIP() << "release build: holds are not counted";
  configure("auto", false, normal_machine);
  launcher_->last_exit.set(json::Sorted{{"code", 1}});
  // configure and set take locks of their own, so the peak is reset after them and again before
  // the second call.
  reset_guarded_hold_peak();
  (void)diagnostics_json(*launcher_);
  // Exactly 1 says that locks were taken and none was held inside another; 0 would mean that no
  // hold was counted.
  EXPECT_EQ(guarded_hold_peak(), 1) << "diagnostics_json";
  reset_guarded_hold_peak();
  (void)resolve_graphics_mode(*launcher_);
  EXPECT_EQ(guarded_hold_peak(), 1) << "resolve_graphics_mode";
}

}  // namespace
}  // namespace quarvel::system
