// The compact JSON text of the system information.
#include "core/records/system_info.hpp"

#include "core/json/writer.hpp"

namespace quarvel::records {

void write_system_info(const SystemInfo& info, std::string& out) {
  out += json::write_record_compact(info);
}

void write_gpu_info(const GpuInfo& gpu, std::string& out) {
  out += json::write_record_compact(gpu);
}

}  // namespace quarvel::records
