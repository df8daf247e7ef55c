// The Linux system query on fixture trees (a hybrid laptop, an amdgpu desktop, no pci.ids, no core
// topology, nothing at all) and once on this machine.
#include "core/sysinfo/system_query.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_folder.hpp"

namespace quarvel::sysinfo {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::TempFolder;
using quarvel::testing::write_text;

// A small pci.ids in the file's own layout: vendors, devices, subsystems, comments, classes.
constexpr std::string_view pci_ids = R"(# pci.ids fixture
#	Version: 2024.01.01
1002  Advanced Micro Devices, Inc. [AMD/ATI]
	73df  Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]
		1002 0e36  Radeon RX 6700 XT
10de  NVIDIA Corporation
	25a2  GA107M [GeForce RTX 3050 Mobile]
8086  Intel Corporation
	46a6  Alder Lake-P GT2 [Iris Xe Graphics]
C 03  Display controller
	00  VGA compatible controller
)";

// One PCI device as the texts that Tree::device writes into its files. The ids keep the 0x prefix
// that sysfs uses, and the query has to strip it before it looks them up in pci.ids or builds a
// name from them.
struct Device {
  std::string address;
  // The query keeps a device when its class code starts with 0x03, the display class. The tests
  // cover 0x030000, 0x030200 and 0x038000 as adapters and 0x040300, an audio device, as one to
  // leave out.
  std::string cls;
  std::string vendor;
  std::string device;
  std::string module;  // "" when no driver is bound
  std::string module_version;
  std::string vram;  // "" when the file is absent
};

// Builds a small copy of the proc, etc, usr and sys trees in a temporary folder and runs the query
// with that folder as its root. Add files and devices before calling query; whatever a test does
// not add is absent for the query.
class Tree {
 public:
  const fs::path& root() const { return folder_.path(); }
  // The path must be relative. With a leading slash, operator/ would drop the root and the text
  // would go to the real path on this machine.
  void file(const std::string& rel, std::string_view text) {
    fs::create_directories((root() / rel).parent_path());
    write_text(root() / rel, text);
  }
  // A device folder under sys/devices with its link in sys/bus/pci/devices, as sysfs has them.
  void device(const Device& d) {
    const std::string real = "sys/devices/pci0000:00/" + d.address;
    // The values end in a line break, as in sysfs, so the query has to trim them before use.
    file(real + "/class", d.cls + "\n");
    file(real + "/vendor", d.vendor + "\n");
    file(real + "/device", d.device + "\n");
    // Without this file the adapter's memory is expected to be absent, not 0.
    if (!d.vram.empty())
      file(real + "/mem_info_vram_total", d.vram + "\n");
    if (!d.module.empty()) {
      // create_directories accepts a folder that already exists, but create_symlink throws when
      // its link exists. The devices of one tree therefore need different modules.
      fs::create_directories(root() / "sys/bus/pci/drivers" / d.module);
      fs::create_directories(root() / "sys/module" / d.module);
      fs::create_symlink("../../../module/" + d.module,
                         root() / "sys/bus/pci/drivers" / d.module / "module");
      fs::create_symlink("../../../bus/pci/drivers/" + d.module, root() / real / "driver");
      // With a version file the driver reads "nvidia 550.54.14"; without one it is the module name
      // alone, as with "i915".
      if (!d.module_version.empty())
        file("sys/module/" + d.module + "/version", d.module_version + "\n");
    }
    fs::create_directories(root() / "sys/bus/pci/devices");
    // The target is relative to the folder that holds the link: three steps up from
    // sys/bus/pci/devices lead to sys. An absolute target would point outside the temporary tree.
    fs::create_symlink("../../../devices/pci0000:00/" + d.address,
                       root() / "sys/bus/pci/devices" / d.address);
  }
  // The default of 8 processors differs from the entry counts in the cpuinfo fixtures, so a test
  // that expects 3 or 2 threads also shows that the count came from the file.
  records::SystemInfo query(std::uint32_t processors = 8) const {
    return run_system_query({root(), "6.1.0-18-amd64", processors});
  }

 private:
  TempFolder folder_;
};

// Three processor entries on one physical id with core ids 0, 0 and 4. The first two share the
// pair (0, 0) and the third is (0, 4), which makes 3 threads but 2 cores.
constexpr std::string_view laptop_cpuinfo =
    "processor\t: 0\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P\nphysical id\t: 0\n"
    "core id\t\t: 0\n\nprocessor\t: 1\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-1260P\n"
    "physical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 2\nmodel name\t: 12th Gen Intel(R) "
    "Core(TM) i7-1260P\nphysical id\t: 0\ncore id\t\t: 4\n\n";

TEST(SystemQueryLinux, HybridLaptop) {
  Tree t;
  t.file("proc/cpuinfo", laptop_cpuinfo);
  // 16318412 / 1024 is about 15935.9, and the shift drops the fraction, hence 15935 MiB.
  t.file("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n");
  // NAME comes first on purpose: the query must pick PRETTY_NAME and take off its quotes.
  t.file("etc/os-release",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
         "(bookworm)\"\nID=debian\n");
  t.file("usr/share/misc/pci.ids", pci_ids);
  t.device({"0000:00:02.0", "0x030000", "0x8086", "0x46a6", "i915", "", ""});
  t.device({"0000:01:00.0", "0x030200", "0x10de", "0x25a2", "nvidia", "550.54.14", ""});
  // An Intel device that pci.ids could name by vendor, yet its class is not display, so it must
  // not show up among the adapters.
  t.device({"0000:00:1f.3", "0x040300", "0x8086", "0x51c8", "snd_hda_intel", "", ""});

  const auto info = t.query();
  EXPECT_EQ(info.cpu, "12th Gen Intel(R) Core(TM) i7-1260P");
  EXPECT_EQ(info.threads, 3U) << "the processor entries";
  EXPECT_EQ(info.cores, 2U) << "distinct (physical id, core id) pairs";
  EXPECT_EQ(info.ram_mb, 15935U) << "MemTotal kB >> 10";
  EXPECT_EQ(info.os, "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_TRUE(info.screens.empty());
  ASSERT_EQ(info.gpus.size(), 2U) << "display-class devices only, in address order";
  // Whole records are compared, so a change in any field fails the test. The name is the vendor
  // line of pci.ids followed by the device line, brackets included.
  const records::GpuInfo intel{"Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]", "intel",
                               std::nullopt, "i915", true};
  const records::GpuInfo nvidia{"NVIDIA Corporation GA107M [GeForce RTX 3050 Mobile]", "nvidia",
                                std::nullopt, "nvidia 550.54.14", false};
  EXPECT_EQ(info.gpus[0], intel);
  EXPECT_EQ(info.gpus[1], nvidia);
}

TEST(SystemQueryLinux, AmdgpuReportsItsVideoMemory) {
  Tree t;
  t.file("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n");
  t.file("proc/meminfo", "MemTotal:       32768000 kB\n");
  // There is no etc/os-release in this tree, so the query has to fall back to this path.
  t.file("usr/lib/os-release", "PRETTY_NAME='Arch Linux'\n");
  t.file("usr/share/misc/pci.ids", pci_ids);
  // 12868124672 bytes / 1048576 = 12272 MiB.
  t.device({"0000:0b:00.0", "0x030000", "0x1002", "0x73df", "amdgpu", "", "12868124672"});

  const auto info = t.query();
  EXPECT_EQ(info.os, "Arch Linux 6.1.0-18-amd64") << "usr/lib/os-release, single quotes";
  ASSERT_EQ(info.gpus.size(), 1U);
  // The indented subsystem line "Radeon RX 6700 XT" below the device must not replace the device's
  // own name.
  EXPECT_EQ(info.gpus[0].name,
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 XT / "
            "6800M/6850M XT]");
  EXPECT_EQ(info.gpus[0].vendor, "amd");
  EXPECT_EQ(info.gpus[0].memory_mb, 12272U) << "mem_info_vram_total >> 20";
  EXPECT_EQ(info.gpus[0].driver, "amdgpu");
  EXPECT_FALSE(info.gpus[0].integrated) << "6800m has four digits, not three";
}

// The fallback name carries the vendor id, and the vendor rules recognise 10de in it. No rule
// knows 1234, so that adapter is "other".
TEST(SystemQueryLinux, WithoutPciIdsAdaptersAreNamedByTheirIds) {
  Tree t;
  t.device({"0000:01:00.0", "0x030000", "0x10de", "0x2684", "", "", ""});
  t.device({"0000:02:00.0", "0x038000", "0x1234", "0x1111", "", "", ""});
  const auto info = t.query();
  ASSERT_EQ(info.gpus.size(), 2U);
  EXPECT_EQ(info.gpus[0].name, "PCI 10de:2684");
  EXPECT_EQ(info.gpus[0].vendor, "nvidia") << "from the vendor id";
  EXPECT_EQ(info.gpus[0].driver, std::nullopt) << "no driver bound";
  EXPECT_EQ(info.gpus[1].name, "PCI 1234:1111");
  EXPECT_EQ(info.gpus[1].vendor, "other");
}

TEST(SystemQueryLinux, UnknownDeviceOfAKnownVendor) {
  Tree t;
  t.file("usr/share/misc/pci.ids", pci_ids);
  // The fixture lists only 25a2 under 10de, so the vendor name is found and the device id takes
  // the place of the missing device name.
  t.device({"0000:01:00.0", "0x030000", "0x10de", "0x2684", "", "", ""});
  const auto info = t.query();
  ASSERT_EQ(info.gpus.size(), 1U);
  EXPECT_EQ(info.gpus[0].name, "NVIDIA Corporation Device 2684");
}

TEST(SystemQueryLinux, WithoutCoreTopologyCoresAreAbsent) {
  Tree t;
  // No entry has a physical id or core id, so cores stay absent and are not guessed from the
  // threads. The last entry still counts although no blank line ends it.
  t.file("proc/cpuinfo",
         "processor\t: 0\nmodel name\t: ARMv8 Processor\n\nprocessor\t: 1\n"
         "model name\t: ARMv8 Processor\n");
  const auto info = t.query();
  EXPECT_EQ(info.cpu, "ARMv8 Processor");
  EXPECT_EQ(info.threads, 2U);
  EXPECT_EQ(info.cores, std::nullopt);
}

TEST(SystemQueryLinux, NothingReadableLeavesTheEmptyRecordAndTheOsProcessorCount) {
  Tree t;
  // Only the kernel release and the processor count reach the query from outside the tree, so they
  // are all that the record can hold. The memory of 0 is the value classify_machine treats as
  // unknown.
  const auto info = t.query(6);
  EXPECT_EQ(info.cpu, "");
  EXPECT_EQ(info.cores, std::nullopt);
  EXPECT_EQ(info.threads, 6U) << "the OS's processor count";
  EXPECT_EQ(info.ram_mb, 0U);
  EXPECT_EQ(info.os, "6.1.0-18-amd64") << "the kernel release alone";
  EXPECT_TRUE(info.gpus.empty());
}

TEST(SystemQueryLinux, ThisMachine) {
  const auto host = this_host();
  const auto info = run_system_query(host);
  // Nothing here is known in advance; what this machine must give is stated by its kernel.
  EXPECT_GE(info.threads, 1U);
  EXPECT_GT(info.ram_mb, 0U);
  EXPECT_FALSE(host.kernel_release.empty());
  EXPECT_TRUE(info.os.ends_with(host.kernel_release)) << info.os;
  // A machine without a display adapter passes, because the loop then checks nothing.
  for (const auto& gpu : info.gpus)
    EXPECT_FALSE(gpu.name.empty());
  // The values go into the test report, where a reader can compare them with the real machine.
  RecordProperty("cpu", info.cpu);
  RecordProperty("os", info.os);
  RecordProperty("gpus", static_cast<int>(info.gpus.size()));
}

}  // namespace
}  // namespace quarvel::sysinfo
