// The readers of the Windows system query's outputs.
#include "core/sysinfo/windows_parsers.hpp"

#include <charconv>
#include <limits>

#include "core/json/reader.hpp"
#include "core/sysinfo/gpu_record.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::sysinfo {
namespace {

// Eight lines, no line feed after the last.
constexpr std::string_view script =
    R"([Console]::OutputEncoding=[Text.Encoding]::UTF8
$ErrorActionPreference='SilentlyContinue'
$p=Get-CimInstance Win32_Processor|Select-Object -First 1 Name,NumberOfCores,NumberOfLogicalProcessors
$c=Get-CimInstance Win32_ComputerSystem|Select-Object TotalPhysicalMemory
$o=Get-CimInstance Win32_OperatingSystem|Select-Object Caption,Version
$g=@(Get-CimInstance Win32_VideoController|Select-Object Name,AdapterRAM,DriverVersion,AdapterCompatibility)
$m=@(Get-ItemProperty 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\0*'|ForEach-Object{[pscustomobject]@{Name=$_.DriverDesc;Qw=$_.'HardwareInformation.qwMemorySize';Bin=$_.'HardwareInformation.MemorySize'}})
[pscustomobject]@{cpu=$p;ram=$c;os=$o;gpu=$g;mem=$m}|ConvertTo-Json -Depth 4 -Compress)";

// AdapterRAM is a 32-bit field: 0 means unknown and 2^32 - 1 a saturated "4 GiB or more".
constexpr std::uint64_t max_adapter_ram = 4294967294ULL;

std::string_view trim(std::string_view s) {
  return text::trim_white_space(s);
}

// Writes one code point as one to four UTF-8 bytes; U+20AC becomes E2 82 AC. It does not check for
// surrogates, so callers must replace them beforehand, as utf16_to_utf8 does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // A high surrogate counts as half of a pair only if a low one follows directly. The index test
    // precedes the access to units[i + 1].
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
      // extra ++i below then consumes the second half.
      append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      // Reached by an unpaired surrogate of either kind. Just this unit is replaced; the next one
      // is examined on its own.
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The code points of valid UTF-8 text (callers hand lossy-converted text).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which is why the text must be valid: a stray
    // continuation byte would be taken for the start of a two-byte sequence.
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    // The bound on i + k prevents reading past the end if the last sequence is cut short.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Encodes the code points in the half-open range from..to; to may lie beyond the end.
std::string from_code_points(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < cps.size(); ++i)
    append_utf8(out, cps[i]);
  return out;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit T: signs, blanks, trailing characters and overflow all
  // give none.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

// A key of a generic value: null when missing or when the value is no object.
const json::Sorted& member(const json::Sorted& value, std::string_view key) {
  static const json::Sorted null_value(nullptr);
  if (!value.is_object())
    return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string text_or_empty(const json::Sorted& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Bin as 4 or 8 little-endian byte values.
std::optional<std::uint64_t> byte_array_value(const json::Sorted& bin) {
  // Other lengths are refused, which lets adapter_memory try Bin as a plain number instead.
  if (!bin.is_array() || (bin.size() != 4 && bin.size() != 8))
    return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bin.size(); ++i) {
    const auto byte = json_u64(bin[i]).value_or(0);
    // Only a JSON number counts, not a text.
    const std::uint64_t part = bin[i].is_number() ? byte : 0;
    // The first byte is the lowest: [0, 0, 0, 128] gives 128 << 24 = 2147483648. An element that
    // is negative, fractional or not a number contributes 0.
    v |= part << (8 * i);
  }
  return v;
}

// The lines of a command's text that hold anything, with trailing blanks and returns stripped.
std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Runs until no such character is left, so lines ending in more than one carriage return come
    // out clean as well.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!trim(line).empty())
      lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A pointer into the row, or null when the table has no such column; an empty cell is a non-null
// pointer to an empty string.
const std::string* row_value(const WmicRow& row, const std::string& key) {
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view system_query_script() {
  return script;
}

std::string encoded_system_query_script() {
  // PowerShell's encoded-command argument is Base64 over UTF-16LE, so the script is widened before
  // it is encoded.
  return text::base64_encode(utf16le_bytes(script));
}

std::string utf16le_bytes(std::string_view utf8) {
  std::string out;
  for (const char32_t cp : code_points(text::to_utf8_lossy(utf8))) {
    auto put = [&out](char32_t unit) {
      out.push_back(static_cast<char>(unit & 0xff));
      out.push_back(static_cast<char>((unit >> 8) & 0xff));
    };
    // Code points above U+FFFF need a surrogate pair, high half first: U+1F600 becomes D83D DE00,
    // written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      put(0xd800 + ((cp - 0x10000) >> 10));
      put(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

std::vector<std::uint16_t> utf16le_units(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned char stop bytes from 0x80 upwards being sign-extended and spoiling the
    // other half of the unit.
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return units;
}

std::string decode_command_output(std::string_view bytes) {
  // The mark is tested first and cut off, so it does not appear in the decoded text.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      static_cast<unsigned char>(bytes[1]) == 0xfe)
    return utf16_to_utf8(utf16le_units(bytes.substr(2)));
  // Without a mark, ASCII characters in UTF-16LE give themselves away by their zero high bytes:
  // "Na" arrives as 4E 00 61 00.
  if (bytes.size() >= 4 && bytes[1] == '\0' && bytes[3] == '\0')
    return utf16_to_utf8(utf16le_units(bytes));
  return text::to_utf8_lossy(bytes);
}

std::optional<std::uint64_t> json_u64(const json::Sorted& value) {
  // Tested before the signed case, because the JSON library also reports unsigned numbers as
  // integers and values above the signed 64-bit maximum must not pass through int64_t.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (value.is_string()) {
    std::string_view s = trim(value.get_ref<const std::string&>());
    if (s.starts_with('+'))
      s.remove_prefix(1);
    // One plus sign has been removed by now, so a second sign, as in "++5" or "+-5", is refused
    // here.
    if (s.empty() || s.front() == '+' || s.front() == '-')
      return std::nullopt;
    return parse_unsigned<std::uint64_t>(s);
  }
  return std::nullopt;
}

// PowerShell may write a single result as a bare object instead of a one-element array; callers
// can loop over either form.
std::vector<json::Sorted> json_as_list(const json::Sorted& value) {
  if (value.is_null())
    return {};
  if (value.is_array())
    return value.get<std::vector<json::Sorted>>();
  return {value};
}

// Tries the sources in order: the 64-bit Qw value, then Bin as bytes, then Bin as a number, and
// finally AdapterRAM. Zero counts as unknown at each step and moves on to the next.
std::optional<std::uint64_t> adapter_memory(const json::Sorted& gpu, const json::Sorted& mem) {
  const json::Sorted& name = member(gpu, "Name");
  for (const auto& entry : json_as_list(mem)) {
    const json::Sorted& entry_name = member(entry, "Name");
    // Names must match exactly and both be texts; otherwise two missing names, both null, would
    // compare equal.
    if (!entry_name.is_string() || !name.is_string() || entry_name != name)
      continue;
    // The first entry of the adapter's name decides the registry step alone.
    if (const auto qw = json_u64(member(entry, "Qw")); qw && *qw != 0)
      return qw;
    const json::Sorted& bin = member(entry, "Bin");
    // A well-formed byte array of zeros ends the Bin step; the number form is tried when Bin is no
    // such array.
    if (const auto bytes = byte_array_value(bin)) {
      if (*bytes != 0)
        return bytes;
    } else if (const auto number = json_u64(bin); number && *number != 0) {
      return number;
    }
    // Later entries of the same name are not consulted, even if this one gave nothing; control
    // goes on to AdapterRAM.
    break;
  }
  if (const auto ram = json_u64(member(gpu, "AdapterRAM"));
      ram && *ram >= 1 && *ram <= max_adapter_ram)
    return ram;
  return std::nullopt;
}

// Fails just when the text does not parse. Any valid JSON gives a record, with defaults for
// whatever is missing, so the caller needs is_useful_script_record to tell a real result from an
// empty one.
std::optional<records::SystemInfo> build_system_info(std::string_view raw) {
  std::string_view text = trim(raw);
  // Removes UTF-8 byte order marks, including repeated ones, which would otherwise stand in front
  // of the JSON.
  while (text.starts_with("\xef\xbb\xbf"))
    text.remove_prefix(3);
  auto value = json::parse_value(text);
  if (!value)
    return std::nullopt;
  const json::Sorted& root = *value;
  const json::Sorted& cpu = member(root, "cpu");
  records::SystemInfo info;
  info.cpu = std::string(trim(text_or_empty(member(cpu, "Name"))));
  if (const auto cores = json_u64(member(cpu, "NumberOfCores")))
    info.cores = static_cast<std::uint32_t>(*cores);
  info.threads =
      static_cast<std::uint32_t>(json_u64(member(cpu, "NumberOfLogicalProcessors")).value_or(0));
  // Bytes to megabytes: 17179869184 >> 20 is 16384. A missing value gives 0.
  info.ram_mb = json_u64(member(member(root, "ram"), "TotalPhysicalMemory")).value_or(0) >> 20;
  const json::Sorted& os = member(root, "os");
  const json::Sorted& caption = member(os, "Caption");
  // A missing caption is replaced by "Windows"; a missing version leaves a trailing blank that the
  // trim below removes.
  const std::string joined =
      std::string(trim(caption.is_string() ? caption.get<std::string>() : std::string("Windows"))) +
      " " + text_or_empty(member(os, "Version"));
  info.os = std::string(trim(joined));
  const json::Sorted& mem = member(root, "mem");
  for (const auto& gpu : json_as_list(member(root, "gpu"))) {
    const json::Sorted& name = member(gpu, "Name");
    // Entries without a text as name are dropped, since the name is also what ties an adapter to
    // its registry entry.
    if (!name.is_string())
      continue;
    info.gpus.push_back(
        new_gpu_info(name.get<std::string>(), text_or_empty(member(gpu, "AdapterCompatibility")),
                     adapter_memory(gpu, mem), text_or_empty(member(gpu, "DriverVersion"))));
  }
  return info;
}

bool is_useful_script_record(const records::SystemInfo& info) {
  return !info.cpu.empty() || !info.gpus.empty();
}

// Takes the column starts from the header and cuts the other lines at them. With the header
// "Caption  Version" the columns start at 0 and 9, so characters 0 to 8 of a line belong to
// Caption and the rest to Version.
std::vector<WmicRow> parse_wmic_table(std::string_view text) {
  const auto lines = nonblank_lines(text);
  if (lines.empty())
    return {};
  struct Column {
    std::string name;
    std::size_t start;
  };
  std::vector<Column> columns;
  const std::string_view header = lines.front();
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] != ' ' && (i == 0 || header[i - 1] == ' ')) {
      // For the last column find returns npos, and substr clamps the length to the end of the
      // header.
      const auto end = header.find(' ', i);
      columns.push_back({std::string(header.substr(i, end - i)), i});
    }
  }
  std::vector<WmicRow> rows;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    // Columns are aligned by characters, not bytes, so a line is split into code points before
    // cutting; one accented letter would otherwise shift every later column.
    const auto cps = code_points(text::to_utf8_lossy(lines[l]));
    WmicRow row;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::size_t from = columns[c].start;
      const std::size_t to = c + 1 < columns.size() ? columns[c + 1].start : cps.size();
      // A line that ends before a column gets an empty value there, so each row holds all the
      // header's names.
      const std::string value = from < cps.size() ? from_code_points(cps, from, to) : std::string();
      row[columns[c].name] = std::string(trim(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the first row of the first three tables and every row of the video controllers. An empty
// table leaves its fields at their defaults.
records::SystemInfo system_info_from_wmic(const std::vector<WmicRow>& processors,
                                          const std::vector<WmicRow>& computer_systems,
                                          const std::vector<WmicRow>& operating_systems,
                                          const std::vector<WmicRow>& video_controllers) {
  records::SystemInfo info;
  if (!processors.empty()) {
    const auto& p = processors.front();
    if (const auto* name = row_value(p, "Name"))
      info.cpu = *name;
    if (const auto* cores = row_value(p, "NumberOfCores"))
      info.cores = parse_unsigned<std::uint32_t>(*cores);
    if (const auto* threads = row_value(p, "NumberOfLogicalProcessors"))
      info.threads = parse_unsigned<std::uint32_t>(*threads).value_or(0);
  }
  if (!computer_systems.empty()) {
    if (const auto* total = row_value(computer_systems.front(), "TotalPhysicalMemory"))
      info.ram_mb = parse_unsigned<std::uint64_t>(*total).value_or(0) >> 20;
  }
  if (!operating_systems.empty()) {
    const auto& o = operating_systems.front();
    const auto* caption = row_value(o, "Caption");
    const auto* version = row_value(o, "Version");
    const std::string joined =
        (caption ? *caption : std::string()) + " " + (version ? *version : std::string());
    // With both parts missing the joined text is a single blank, which trims to an empty name.
    info.os = std::string(trim(joined));
  }
  for (const auto& v : video_controllers) {
    const auto* name = row_value(v, "Name");
    if (name == nullptr || name->empty())
      continue;
    std::optional<std::uint64_t> memory;
    if (const auto* ram = row_value(v, "AdapterRAM")) {
      // Parsed as signed, so a negative number is read in full and then refused by n >= 1 along
      // with 0; the upper bound drops the saturated value.
      std::int64_t n = 0;
      const auto [p, ec] = std::from_chars(ram->data(), ram->data() + ram->size(), n);
      if (!ram->empty() && ec == std::errc() && p == ram->data() + ram->size() && n >= 1 &&
          static_cast<std::uint64_t>(n) <= max_adapter_ram)
        memory = static_cast<std::uint64_t>(n);
    }
    const auto* compat = row_value(v, "AdapterCompatibility");
    const auto* driver = row_value(v, "DriverVersion");
    info.gpus.push_back(new_gpu_info(*name, compat ? *compat : "", memory, driver ? *driver : ""));
  }
  return info;
}

}  // namespace quarvel::sysinfo
