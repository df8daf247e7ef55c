// The system information's compact JSON text.
#include "core/records/system_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::records {
namespace {

// Compares the writers' output byte for byte, so key order, spacing, escapes and nulls are all
// fixed by the expected texts. One SystemInfo is written first with its lists empty, then again
// with adapters and screens added, and one adapter is written alone.
TEST(WriteSystemInfo, ByteExactText) {
  // The absent core count must come out as null while zero threads stays 0. The memory size is the
  // largest 64-bit unsigned value, which a signed conversion would print as -1.
  SystemInfo info{.cpu = "Intel \"Core\" i7\\x",
                  .cores = std::nullopt,
                  .threads = 0,
                  .ram_mb = 18446744073709551615ull,
                  .gpus = {},
                  .os = "Debian 12\ttab\x01",
                  .screens = {}};
  // The writer appends: this prefix must survive, and the outer object's closing brace is left to
  // the caller.
  std::string out = R"({"system":)";
  write_system_info(info, out);
  EXPECT_EQ(out,
            R"({"system":{"cpu":"Intel \"Core\" i7\\x","cores":null,"threads":0,)"
            R"("ramMb":18446744073709551615,"gpus":[],"os":"Debian 12\ttab\u0001","screens":[]})")
      << "no adapter, no screen, absent cores, escapes";

  info.cores = 8;
  info.gpus = {GpuInfo{.name = "GeForce ✓",
                       .vendor = "nvidia",
                       .memory_mb = 8192,
                       .driver = "550.1",
                       .integrated = false},
               GpuInfo{.name = "UHD", .vendor = "intel", .integrated = true}};
  info.screens = {"2560x1440@1", "1920x1080@1.25"};
  // Without this the second text would follow the first.
  out.clear();
  write_system_info(info, out);
  EXPECT_EQ(out,
            R"({"cpu":"Intel \"Core\" i7\\x","cores":8,"threads":0,"ramMb":18446744073709551615,)"
            R"("gpus":[{"name":"GeForce ✓","vendor":"nvidia","memoryMb":8192,"driver":"550.1",)"
            R"("integrated":false},{"name":"UHD","vendor":"intel","memoryMb":null,"driver":null,)"
            R"("integrated":true}],"os":"Debian 12\ttab\u0001","screens":["2560x1440@1",)"
            R"("1920x1080@1.25"]})")
      << "adapters and screens";

  std::string gpu;
  write_gpu_info(info.gpus[1], gpu);
  EXPECT_EQ(gpu,
            R"({"name":"UHD","vendor":"intel","memoryMb":null,"driver":null,"integrated":true})")
      << "one adapter";
}

}  // namespace
}  // namespace quarvel::records
