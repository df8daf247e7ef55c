// The machine's class (weak, normal or unknown, with reasons) and the adapter rules it rests on:
// the vendor of an adapter name and whether an adapter is integrated (shares the system memory).
//
// Pure functions over a SystemInfo, safe from any thread; classify_machine reads the environment
// setting PC_CLASS afresh on every call, so a change shows in the next classification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records/system_info.hpp"

namespace quarvel::sysinfo {

// "apple", "nvidia", "intel", "amd" or "other", from substrings of the ASCII-lower-cased text.
std::string gpu_vendor(std::string_view text);

// The pieces of text between characters that are not ASCII letters or digits.
std::vector<std::string> alnum_words(std::string_view text);

// Whether an adapter of vendor with this (untrimmed) name is integrated. Vendors other than
// "nvidia", "apple", "intel" and "amd" count as integrated.
bool is_integrated_gpu(std::string_view vendor, std::string_view name);

// The 16 names of integrated AMD graphics, in their order.
const std::vector<std::string_view>& amd_integrated_names();

enum class MachineClassKind { weak, normal, unknown };

struct MachineClass {
  MachineClassKind kind = MachineClassKind::unknown;
  // In the order added: "override", "ram", "no-gpu-data", "integrated-gpu", "gpu-memory".
  std::vector<std::string> reasons;
  bool operator==(const MachineClass&) const = default;
};

// Installed memory of 1 to this many MiB counts as little.
inline constexpr std::uint64_t weak_ram_below_mb = 7000;
// A discrete best adapter with known memory below this many MiB counts as weak.
inline constexpr std::uint64_t weak_gpu_memory_below_mb = 2048;

// The adapter that decides: the greatest (not integrated, memoryMb or 0), the later one on a tie.
// None for an empty list.
const records::GpuInfo* best_gpu(const std::vector<records::GpuInfo>& gpus);

MachineClass classify_machine(const records::SystemInfo& info);

// "weak", "normal" or "unknown".
std::string_view machine_class_json(const MachineClass& mc);
// "Weak", "Normal" or "Unknown", as the log writes it.
std::string_view machine_class_log_name(const MachineClass& mc);

}  // namespace quarvel::sysinfo
