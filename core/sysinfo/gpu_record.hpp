// One adapter record built from what a system query read about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/records/system_info.hpp"

namespace quarvel::sysinfo {

// vendor from the name, else from the compatibility text (a maker's name or PCI vendor number);
// integrated by the untrimmed name; name and driver trimmed (an empty driver is absent); memory in
// bytes shifted to MiB.
records::GpuInfo new_gpu_info(std::string_view name, std::string_view compatibility,
                              std::optional<std::uint64_t> memory_bytes, std::string_view driver);

}  // namespace quarvel::sysinfo
