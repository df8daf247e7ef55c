// The machine description sent with reports (SystemInfo with its GpuInfo list) and its compact
// JSON text. The launch and reports side gathers the records and holds them; this file fixes only
// their fields and their text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace quarvel::records {

struct GpuInfo {
  std::string name{};
  std::string vendor{};                      // "nvidia", "intel", "amd", "apple" or "other"
  std::optional<std::uint64_t> memory_mb{};  // MiB
  std::optional<std::string> driver{};
  bool integrated = false;

  bool operator==(const GpuInfo&) const = default;
};

struct SystemInfo {
  std::string cpu{};
  std::optional<std::uint32_t> cores{};
  std::uint32_t threads = 0;
  std::uint64_t ram_mb = 0;  // MiB
  std::vector<GpuInfo> gpus{};
  std::string os{};
  std::vector<std::string> screens{};

  bool operator==(const SystemInfo&) const = default;
};

constexpr auto json_record(json::Tag<GpuInfo>) {
  return json::record<GpuInfo>(
      "GpuInfo", json::required("name", &GpuInfo::name), json::required("vendor", &GpuInfo::vendor),
      json::optional("memoryMb", &GpuInfo::memory_mb), json::optional("driver", &GpuInfo::driver),
      json::required("integrated", &GpuInfo::integrated));
}

constexpr auto json_record(json::Tag<SystemInfo>) {
  return json::record<SystemInfo>(
      "SystemInfo", json::required("cpu", &SystemInfo::cpu),
      json::optional("cores", &SystemInfo::cores), json::required("threads", &SystemInfo::threads),
      json::required("ramMb", &SystemInfo::ram_mb), json::required("gpus", &SystemInfo::gpus),
      json::required("os", &SystemInfo::os), json::required("screens", &SystemInfo::screens));
}

// Appends the record's compact object: every key in declared order, absent values as null.
void write_system_info(const SystemInfo& info, std::string& out);
void write_gpu_info(const GpuInfo& gpu, std::string& out);

}  // namespace quarvel::records
