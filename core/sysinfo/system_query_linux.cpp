// The system query on Linux: /proc, os-release and the PCI devices of sysfs.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/files.hpp"
#include "core/platform/machine.hpp"
#include "core/sysinfo/gpu_record.hpp"
#include "core/sysinfo/system_query.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::sysinfo {
namespace {

// Kernel files are small; pci.ids is about 1.5 MB.
constexpr std::uint64_t max_kernel_file_bytes = 4ULL << 20;
constexpr std::uint64_t max_pci_ids_bytes = 32ULL << 20;
constexpr std::uint32_t display_class = 0x03;

// A file that cannot be read and an empty file both come back as an empty string, so callers need
// no error path: the parsers below yield no value for empty text.
std::string read_text(const std::filesystem::path& file, std::uint64_t bound) {
  auto content = platform::read_file(file, bound);
  return content ? text::to_utf8_lossy(*content) : std::string();
}

std::string_view trim(std::string_view s) {
  return text::trim_white_space(s);
}

// Calls fn(line) for each line of text (without its line feed).
template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  // Empty text makes no call at all, and a line feed at the very end adds no empty last line,
  // because the loop stops once nothing is left.
  while (!text.empty()) {
    const auto end = text.find('\n');
    // When no line feed is found, end is npos and substr clamps it, so the last line is passed
    // whole.
    fn(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end pointer must be compared
  // to reject "12 kB"; a value beyond 64 bits is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return std::nullopt;
  return v;
}

// "0x030000" or "10de".
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  // Values read from sysfs end with a line feed, which would fail the whole-text check below if it
  // were not trimmed first.
  s = trim(s);
  if (s.starts_with("0x") || s.starts_with("0X"))
    s.remove_prefix(2);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return std::nullopt;
  return v;
}

// Walks the "key : value" lines of cpuinfo. Threads are the number of "processor" entries; cores
// are the distinct (physical id, core id) pairs, so two threads that both report 0 and 0 count as
// one core.
void read_cpuinfo(const std::filesystem::path& root, records::SystemInfo& info) {
  const std::string text = read_text(root / "proc/cpuinfo", max_kernel_file_bytes);
  std::uint32_t processors = 0;
  std::set<std::pair<std::string, std::string>> cores;
  // The topology of the current processor entry (plain strings: g++ 12 misreads optional ones).
  std::string physical;
  std::string core;
  // The flags, not the strings, tell whether the current entry has given its ids. The strings keep
  // their old content after an entry ends.
  bool has_physical = false;
  bool has_core = false;
  // Files the finished entry's pair if both ids were seen, then clears the flags so that an entry
  // without topology lines cannot inherit the previous one's. Calling it twice in a row is
  // harmless.
  auto end_block = [&] {
    if (has_physical && has_core)
      cores.emplace(physical, core);
    has_physical = has_core = false;
  };
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A blank line separates processor entries; other lines without a colon are ignored.
      if (trim(line).empty())
        end_block();
      return;
    }
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      // Also closes the entry here, so that entries are kept apart even with no blank line between
      // them.
      end_block();
      ++processors;
    } else if (key == "model name" && info.cpu.empty()) {
      info.cpu = std::string(value);
    } else if (key == "physical id") {
      physical = std::string(value);
      has_physical = true;
    } else if (key == "core id") {
      core = std::string(value);
      has_core = true;
    }
  });
  // The last entry may not be followed by a blank line, so its pair is filed here.
  end_block();
  info.threads = processors;
  // Without topology lines the core count is left unset rather than reported as 0.
  if (!cores.empty())
    info.cores = static_cast<std::uint32_t>(cores.size());
}

void read_meminfo(const std::filesystem::path& root, records::SystemInfo& info) {
  const std::string text = read_text(root / "proc/meminfo", max_kernel_file_bytes);
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:"))
      return;
    // 9 is the length of "MemTotal:".
    auto value = trim(line.substr(9));
    if (value.ends_with("kB"))
      value = trim(value.substr(0, value.size() - 2));
    // Kilobytes to megabytes by dividing by 1024: "MemTotal: 8388608 kB" gives 8192. A value that
    // does not parse leaves ram_mb untouched.
    if (const auto kb = parse_decimal(value))
      info.ram_mb = *kb >> 10;
  });
}

// A shell-style value: surrounding double or single quotes removed; inside double quotes a
// backslash keeps the next character.
std::string unquote(std::string_view v) {
  v = trim(v);
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps what follows, so \" becomes a plain quote. A backslash in
      // last place has nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size())
        ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::string pretty_os_name(const std::filesystem::path& root) {
  // The first file that can be read decides, even if it has no PRETTY_NAME line; the second is
  // tried when the first cannot be read. If the key is repeated, the last line wins.
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    auto content = platform::read_file(root / file, max_kernel_file_bytes);
    if (!content)
      continue;
    std::string name;
    for_each_line(text::to_utf8_lossy(*content), [&](std::string_view line) {
      if (line.starts_with("PRETTY_NAME="))
        name = unquote(line.substr(12));
    });
    return name;
  }
  return {};
}

// The vendor's and the device's names of pci.ids, when it lists them.
struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// Scans the list once. A vendor line starts in the first column ("1234  Name"), and its devices
// follow, indented by one tab. The vendor's name is kept even when the device is not found, so the
// caller can still use it.
PciNames lookup_pci_ids(std::string_view ids, std::uint64_t vendor, std::uint64_t device) {
  PciNames out;
  bool in_vendor = false;
  for_each_line(ids, [&](std::string_view line) {
    // Once the device is found, the remaining lines are passed over, since for_each_line cannot be
    // stopped early.
    if (out.device || line.empty() || line.front() == '#')
      return;
    if (line.starts_with("C ")) {  // the class lists follow the vendors
      in_vendor = false;
      return;
    }
    if (line.front() != '\t') {
      in_vendor = false;
      // parse_hex returns an optional: a line whose first four characters are not hexadecimal
      // compares unequal to the vendor instead of needing its own check. The size test comes
      // first, so that line[4] exists.
      if (line.size() > 6 && parse_hex(line.substr(0, 4)) == vendor && line[4] == ' ') {
        in_vendor = true;
        out.vendor = std::string(trim(line.substr(4)));
      }
      return;
    }
    // Lines with two tabs list subsystems of the device above them, and their ids must not be
    // mistaken for device ids.
    if (in_vendor && line.size() > 7 && line[1] != '\t' && parse_hex(line.substr(1, 4)) == device &&
        line[5] == ' ')
      out.device = std::string(trim(line.substr(5)));
  });
  return out;
}

std::string last_component(const std::filesystem::path& p) {
  return p.filename().string();
}

// Builds the record of one adapter from its sysfs folder. The name falls back in steps: vendor and
// device names, then the vendor's name with "Device 5678", then "PCI 1234:5678".
records::GpuInfo read_adapter(const std::filesystem::path& root, const std::filesystem::path& dev,
                              std::uint64_t vendor, std::uint64_t device,
                              const std::optional<std::string>& pci_ids) {
  const std::string ids = fmt::format("{:04x}:{:04x}", vendor, device);
  std::string name = "PCI " + ids;
  if (pci_ids) {
    const auto names = lookup_pci_ids(*pci_ids, vendor, device);
    if (names.vendor && names.device)
      name = *names.vendor + " " + *names.device;
    else if (names.vendor)
      name = fmt::format("{} Device {:04x}", *names.vendor, device);
  }
  // The bound driver's module (a driver built into the kernel has none: its own name then).
  std::string driver;
  // Both links are read for the last component of their target, which is the name of the module or
  // driver.
  if (auto module = platform::read_link(dev / "driver" / "module")) {
    driver = last_component(*module);
  } else if (auto bound = platform::read_link(dev / "driver")) {
    driver = last_component(*bound);
  }
  if (!driver.empty()) {
    // Not every module publishes a version; without that file read_text gives an empty text and
    // the driver's name stands alone.
    const std::string version_file =
        read_text(root / "sys/module" / driver / "version", max_kernel_file_bytes);
    const std::string_view version = trim(version_file);
    if (!version.empty())
      driver += " " + std::string(version);
  }
  std::optional<std::uint64_t> memory;
  // A driver that does not provide this file, or a content that is no plain decimal number, leaves
  // the memory unknown.
  if (auto vram = platform::read_file(dev / "mem_info_vram_total", max_kernel_file_bytes))
    memory = parse_decimal(trim(*vram));
  return new_gpu_info(name, fmt::format("{:04x}", vendor), memory, driver);
}

void read_adapters(const std::filesystem::path& root, records::SystemInfo& info) {
  const auto devices_dir = root / "sys/bus/pci/devices";
  auto names = platform::list_folder(devices_dir);
  if (!names)
    return;
  std::sort(names->begin(), names->end());  // PCI address order, as lspci lists them
  std::optional<std::string> pci_ids;
  bool pci_ids_read = false;
  for (const auto& name : *names) {
    const auto dev = devices_dir / name;
    const auto cls = parse_hex(read_text(dev / "class", max_kernel_file_bytes));
    // The class value holds the base class in bits 16 to 23, above subclass and programming
    // interface: 0x030200 >> 16 is 0x03, so it passes whatever its lower two bytes are.
    if (!cls || ((*cls >> 16) & 0xff) != display_class)
      continue;
    const auto vendor = parse_hex(read_text(dev / "vendor", max_kernel_file_bytes));
    const auto device = parse_hex(read_text(dev / "device", max_kernel_file_bytes));
    if (!vendor || !device)
      continue;
    // The large name list is loaded when the first adapter needs it, and at most once: the flag is
    // set before the read, so a missing file is not tried again for the next adapter.
    if (!pci_ids_read) {
      pci_ids_read = true;
      if (auto ids = platform::read_file(root / "usr/share/misc/pci.ids", max_pci_ids_bytes))
        pci_ids = text::to_utf8_lossy(*ids);
    }
    info.gpus.push_back(read_adapter(root, dev, *vendor, *device, pci_ids));
  }
}

}  // namespace

// The real machine: paths are resolved below "/". All readers take the root from QueryHost, so
// another folder with the same layout can be queried instead.
QueryHost this_host() {
  return {"/", platform::kernel_release(), platform::processor_count()};
}

// Each reader fills its own fields and skips what it cannot read, so the query returns a record in
// every case, possibly a sparse one.
records::SystemInfo run_system_query(const QueryHost& host) {
  records::SystemInfo info;
  read_cpuinfo(host.root, info);
  read_meminfo(host.root, info);
  const std::string os = pretty_os_name(host.root) + " " + host.kernel_release;
  // With no distribution name the joined text starts with a blank; trimming leaves just the kernel
  // release.
  info.os = std::string(trim(os));
  read_adapters(host.root, info);
  // Applies when cpuinfo was unreadable or had no "processor" lines.
  if (info.threads == 0)
    info.threads = host.processor_count;
  return info;
}

}  // namespace quarvel::sysinfo
