// The system query: the machine's processor, memory, operating system and graphics adapters as a
// SystemInfo without screens.
//
// On Linux it reads kernel and system files only (no command runs), all under one root folder so
// that tests can hand a tree of their own:
//   proc/cpuinfo       cpu ("model name"), threads ("processor" entries), cores (distinct
//                      "physical id"/"core id" pairs)
//   proc/meminfo       ramMb (MemTotal kB >> 10)
//   etc/os-release     os (PRETTY_NAME, then usr/lib/os-release), joined with the kernel release
//   sys/bus/pci/devices/*   adapters: display-class devices (0x03xxxx) in address order, named
//                      from usr/share/misc/pci.ids (else "PCI vvvv:dddd"), the bound driver module
//                      and its version, amdgpu's mem_info_vram_total
// The query never fails: what cannot be read stays empty, absent or 0, and threads falls back to
// the OS's processor count. Blocking file work for the blocking pool; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/records/system_info.hpp"

namespace quarvel::sysinfo {

struct QueryHost {
  std::filesystem::path root = "/";
  std::string kernel_release;
  std::uint32_t processor_count = 1;
};

// This machine: root "/", the running kernel's release and processor count.
QueryHost this_host();

records::SystemInfo run_system_query(const QueryHost& host);

}  // namespace quarvel::sysinfo
