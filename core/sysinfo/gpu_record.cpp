// Building one adapter record.
#include "core/sysinfo/gpu_record.hpp"

#include "core/sysinfo/machine_class.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::sysinfo {

records::GpuInfo new_gpu_info(std::string_view name, std::string_view compatibility,
                              std::optional<std::uint64_t> memory_bytes, std::string_view driver) {
  records::GpuInfo gpu;
  gpu.vendor = gpu_vendor(name);
  // A name without a known maker still gets its vendor here: "Navi 31" gives "other", then a
  // compatibility text of "0x1002" gives "amd". The integrated rule below branches on this result.
  if (gpu.vendor == "other")
    gpu.vendor = gpu_vendor(compatibility);
  gpu.integrated = is_integrated_gpu(gpu.vendor, name);
  gpu.name = std::string(text::trim_white_space(name));
  // 8,589,934,592 bytes become 8192; unknown memory stays absent, not 0.
  if (memory_bytes)
    gpu.memory_mb = *memory_bytes >> 20;
  const auto trimmed_driver = text::trim_white_space(driver);
  if (!trimmed_driver.empty())
    gpu.driver = std::string(trimmed_driver);
  return gpu;
}

}  // namespace quarvel::sysinfo
