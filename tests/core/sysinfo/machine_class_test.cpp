// The vendor and integrated-adapter rules and the machine classification, as tables.
#include "core/sysinfo/machine_class.hpp"

#include <gtest/gtest.h>

#include "core/sysinfo/gpu_record.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::sysinfo {
namespace {

using quarvel::testing::ScopedEnv;
using records::GpuInfo;
using records::SystemInfo;

// Tables of adapter texts, names and machine records are run through the classification functions
// and compared with exact results. Adapter text first becomes a vendor, vendor and name then give
// the integrated flag, and new_gpu_info joins both steps into one record. The classification and
// best-adapter tests start later on that path: they take records from the helper gpu, which sets
// the integrated flag directly. classify_machine also reads the environment variable
// QUARVEL_PC_CLASS, state shared by the whole process, so these tests hold it in a ScopedEnv while
// they call.
TEST(GpuVendor, FirstMatchingRuleDecides) {
  struct Case {
    std::string_view text;
    std::string_view vendor;
  };
  // Letter case does not matter, and a bare PCI vendor id is enough: "PCI 10de:2786" gives nvidia.
  // The blank in "ati " keeps the letters inside "Corporation" from counting as AMD. Text that no
  // rule matches, the empty text included, gives "other".
  const Case cases[] = {
      {"Apple M2 Pro", "apple"},
      {"sppci_vendor_Apple", "apple"},
      {"NVIDIA GeForce RTX 4070", "nvidia"},
      {"PCI 10de:2786", "nvidia"},
      {"Intel(R) UHD Graphics 770", "intel"},
      {"8086", "intel"},
      {"AMD Radeon RX 6700 XT", "amd"},
      {"Advanced Micro Devices, Inc.", "amd"},
      {"ATI Technologies Inc.", "amd"},
      {"ATI", "other"},  // "ati " needs its blank
      {"Radeon Pro", "amd"},
      {"1002", "amd"},
      {"Microsoft Basic Display Adapter", "other"},
      {"", "other"},
      {"apple NVIDIA", "apple"},  // rule order
      {"NVIDIA on Intel", "nvidia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gpu_vendor(c.text), c.vendor);
  }
}

// Letter case is kept. Separators in a row, such as ") " after "TM", yield no empty word between
// them.
TEST(AlnumWords, SplitsAtEveryOtherCharacter) {
  EXPECT_EQ(alnum_words("AMD Radeon(TM) 780M-Graphics"),
            (std::vector<std::string>{"AMD", "Radeon", "TM", "780M", "Graphics"}));
  EXPECT_TRUE(alnum_words(" ()- ").empty());
}

TEST(IsIntegratedGpu, ByVendorAndName) {
  struct Case {
    std::string_view vendor;
    std::string_view name;
    bool integrated;
  };
  // For AMD, a word of three digits and an M means integrated: 780M passes, while 78M has only two
  // digits. Vega 8 is integrated, but the Vega 56, 64 and Frontier names are not. For Intel, an
  // Arc model with A or B before its number is discrete, and C770 falls back to integrated. The
  // given vendor decides which rules run, so "other" with an NVIDIA name is still integrated.
  const Case cases[] = {
      {"amd", "AMD Radeon 780M Graphics", true},
      {"amd", "AMD Radeon 78M Graphics", false},
      {"amd", "AMD Radeon(TM) Vega 8 Graphics", true},
      {"amd", "Radeon RX Vega 64", false},
      {"amd", "Radeon Vega Frontier Edition", false},
      {"amd", "Radeon Vega 56", false},
      {"amd", "AMD Radeon RX 6700 XT", false},
      {"amd", "AMD Radeon(TM) Graphics", true},
      {"amd", "AMD Radeon Graphics", true},
      {"amd", "AMD Krackan Point", true},
      {"amd", "AMD Van Gogh", true},
      {"amd", "AMD Hawk Point", true},
      {"intel", "Intel(R) Arc(TM) A770 Graphics", false},
      {"intel", "Intel(R) Arc(TM) B580 Graphics", false},
      {"intel", "Intel(R) Arc(TM) C770 Graphics", true},
      {"intel", "Intel(R) Arc(TM) Pro Graphics", true},  // "arc(tm) pro", not "arc pro"
      {"intel", "Intel Arc Pro A60", false},
      {"intel", "Intel(R) Arc(TM) Graphics", true},
      {"intel", "Intel DG2 [Arc]", false},
      {"intel", "Intel(R) UHD Graphics 770", true},
      {"nvidia", "NVIDIA GeForce GTX 1050", false},
      {"nvidia", "anything", false},
      {"apple", "Apple M2", false},
      {"other", "NVIDIA GeForce", true},
      {"", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.vendor, c.name));
    EXPECT_EQ(is_integrated_gpu(c.vendor, c.name), c.integrated);
  }
}

TEST(AmdIntegratedNames, TheSixteenInOrder) {
  const auto& names = amd_integrated_names();
  // ASSERT stops the test here on a wrong count, because front() and back() on an empty list are
  // undefined.
  ASSERT_EQ(names.size(), 16U);
  EXPECT_EQ(names.front(), "radeon graphics");
  EXPECT_EQ(names.back(), "krackan");
}

TEST(NewGpuInfo, VendorFromTheCompatibilityTextWhenTheNameNamesNone) {
  // "GeForce RTX 3060" matches no vendor rule, so the second text decides. The memory goes in as
  // bytes and comes out in MiB: 12884901888 / 1048576 = 12288.
  const auto gpu = new_gpu_info("  GeForce RTX 3060 ", "NVIDIA", 12884901888ULL, "  ");
  EXPECT_EQ(gpu.vendor, "nvidia");
  EXPECT_FALSE(gpu.integrated);
  EXPECT_EQ(gpu.name, "GeForce RTX 3060");
  EXPECT_EQ(gpu.memory_mb, 12288U);
  EXPECT_EQ(gpu.driver, std::nullopt) << "a blank driver is absent";
  // Neither text names a known vendor, so the adapter becomes "other" and therefore integrated.
  // Unknown memory stays absent and does not turn into 0.
  const auto other = new_gpu_info("Basic Adapter", "Microsoft", std::nullopt, " 10.0 ");
  EXPECT_EQ(other.vendor, "other");
  EXPECT_TRUE(other.integrated);
  EXPECT_EQ(other.memory_mb, std::nullopt);
  EXPECT_EQ(other.driver, "10.0");
}

// The memory is in MiB here, not in bytes as for new_gpu_info. The vendor is fixed at "other",
// which is_integrated_gpu would call integrated, so rows with false show that the classification
// trusts the stored flag and does not work it out again.
GpuInfo gpu(bool integrated, std::optional<std::uint64_t> memory, std::string name = "g") {
  return {std::move(name), "other", memory, std::nullopt, integrated};
}

TEST(ClassifyMachine, ReasonsAndClass) {
  // A value of weak or normal inherited from the shell would decide all rows below, so the
  // variable is removed for this test.
  ScopedEnv no_override("QUARVEL_PC_CLASS", std::nullopt);
  struct Case {
    std::string_view name;
    std::uint64_t ram_mb;
    std::vector<GpuInfo> gpus;
    MachineClassKind kind;
    std::vector<std::string> reasons;
  };
  // Memory from 1 to 6999 MiB is weak, and 0 means unknown and gives no reason. Without an adapter
  // the class is unknown, unless little memory has already made it weak. Otherwise the best
  // adapter counts: an integrated one is weak whatever its memory, and a discrete one is weak
  // below 2048 MiB, but not when its memory is absent. Reasons add up, with "ram" first.
  const Case cases[] = {
      {"no adapter, little memory", 4096, {}, MachineClassKind::weak, {"ram"}},
      {"no adapter, enough memory", 16384, {}, MachineClassKind::unknown, {"no-gpu-data"}},
      {"no adapter, memory unknown", 0, {}, MachineClassKind::unknown, {"no-gpu-data"}},
      {"6999 MiB", 6999, {gpu(false, 8192)}, MachineClassKind::weak, {"ram"}},
      {"7000 MiB", 7000, {gpu(false, 8192)}, MachineClassKind::normal, {}},
      {"1 MiB", 1, {gpu(false, 8192)}, MachineClassKind::weak, {"ram"}},
      {"0 MiB", 0, {gpu(false, 8192)}, MachineClassKind::normal, {}},
      {"little memory, integrated",
       4096,
       {gpu(true, 512)},
       MachineClassKind::weak,
       {"ram", "integrated-gpu"}},
      {"discrete without memory beats integrated",
       16384,
       {gpu(true, 512), gpu(false, std::nullopt)},
       MachineClassKind::normal,
       {}},
      {"2048 MiB", 16384, {gpu(false, 2048)}, MachineClassKind::normal, {}},
      {"2047 MiB", 16384, {gpu(false, 2047)}, MachineClassKind::weak, {"gpu-memory"}},
      {"integrated with much memory",
       16384,
       {gpu(true, 8192)},
       MachineClassKind::weak,
       {"integrated-gpu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemInfo info;
    info.ram_mb = c.ram_mb;
    info.gpus = c.gpus;
    const auto mc = classify_machine(info);
    EXPECT_EQ(mc.kind, c.kind);
    EXPECT_EQ(mc.reasons, c.reasons);
  }
}

TEST(ClassifyMachine, PcClassOverridesExactlyAndIsReadOnEveryCall) {
  SystemInfo strong;
  strong.ram_mb = 32768;
  // On its own this machine is normal, so a weak result below can only come from the variable.
  strong.gpus = {gpu(false, 8192)};
  {
    ScopedEnv weak("QUARVEL_PC_CLASS", "weak");
    const auto mc = classify_machine(strong);
    EXPECT_EQ(mc.kind, MachineClassKind::weak);
    EXPECT_EQ(mc.reasons, std::vector<std::string>{"override"});
  }
  // Without the variable this empty record would be unknown with "no-gpu-data"; the override
  // replaces both the class and the reasons.
  SystemInfo no_gpu;
  {
    ScopedEnv normal("QUARVEL_PC_CLASS", "normal");
    const auto mc = classify_machine(no_gpu);
    EXPECT_EQ(mc.kind, MachineClassKind::normal);
    EXPECT_EQ(mc.reasons, std::vector<std::string>{"override"});
  }
  // Another letter case, a leading blank, an unknown word and the empty value are all ignored, and
  // the machine keeps its own class.
  for (const char* ignored : {"WEAK", "Weak", " weak", "strong", ""}) {
    SCOPED_TRACE(ignored);
    ScopedEnv env("QUARVEL_PC_CLASS", ignored);
    EXPECT_EQ(classify_machine(strong).kind, MachineClassKind::normal);
  }
}

TEST(BestGpu, NonIntegratedFirstThenMemoryThenTheLater) {
  EXPECT_EQ(best_gpu({}), nullptr);
  // The integrated adapter loses despite its 16384 MiB, because the flag is compared before
  // memory. The other two tie at 4096, so the later one wins.
  const std::vector<GpuInfo> gpus{gpu(false, 4096, "first"), gpu(true, 16384, "igpu"),
                                  gpu(false, 4096, "second")};
  EXPECT_EQ(best_gpu(gpus)->name, "second");
  // Absent memory ranks below a known amount, so being later does not help "none".
  const std::vector<GpuInfo> more{gpu(false, 8192, "big"), gpu(false, std::nullopt, "none")};
  EXPECT_EQ(best_gpu(more)->name, "big");
}

// The two forms differ in letter case, so one cannot stand in for the other. The reasons are left
// empty because neither form needs them.
TEST(MachineClassNames, JsonAndLogForms) {
  EXPECT_EQ(machine_class_json({MachineClassKind::weak, {}}), "weak");
  EXPECT_EQ(machine_class_json({MachineClassKind::normal, {}}), "normal");
  EXPECT_EQ(machine_class_json({MachineClassKind::unknown, {}}), "unknown");
  EXPECT_EQ(machine_class_log_name({MachineClassKind::weak, {}}), "Weak");
  EXPECT_EQ(machine_class_log_name({MachineClassKind::normal, {}}), "Normal");
  EXPECT_EQ(machine_class_log_name({MachineClassKind::unknown, {}}), "Unknown");
}

}  // namespace
}  // namespace quarvel::sysinfo
