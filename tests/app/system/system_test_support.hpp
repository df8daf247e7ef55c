// A fixed machine description for the system side's tests.
#pragma once

#include "core/records/system_info.hpp"

namespace quarvel::testing {

// A desktop machine of the normal class, as a query would describe it (no screens).
inline records::SystemInfo sample_machine() {
  records::SystemInfo info;
  info.cpu = "AMD Ryzen 7 5800X";
  info.cores = 8;
  info.threads = 16;
  info.ram_mb = 32000;
  info.gpus = {{"AMD Radeon RX 6700 XT", "amd", 12272, "amdgpu", false}};
  info.os = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  return info;
}

}  // namespace quarvel::testing
