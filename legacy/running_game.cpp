// The running-game scan over the proc root: process ids, exe links and first arguments.
#include "legacy/running_game.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "core/platform/dir.hpp"
#include "core/platform/file.hpp"
#include "core/platform/process.hpp"
#include "core/text/utf8.hpp"
#include "legacy/legacy_constants.hpp"
#include "legacy/path_guard.hpp"

namespace quarvel::legacy {
namespace {

bool matches_program(std::string_view path) {
  return is_legacy_program_name(program_name_of(path));
}

bool exe_link_matches(const std::filesystem::path& process) {
  std::error_code ec;
  // The link cannot be read once the process has ended, or when it belongs to another user. The
  // error then means no match, and the scan goes on.
  const auto target = std::filesystem::read_symlink(process / "exe", ec);
  return !ec && matches_program(target.native());
}

// The first argument: cmdline up to its first NUL. Kernel files report size 0, so the file is read
// until its end or the NUL, never past max_first_argument_bytes.
std::optional<std::string> first_argument(const platform::Dir& process) {
  auto file = process.open_file("cmdline");
  if (!file)
    return std::nullopt;
  std::string out;
  std::vector<char> buffer(4096);
  // out.size() is also the read offset, so each pass continues where the last one stopped. An
  // argument that outgrows the limit without a NUL yields nothing rather than a cut-off name.
  while (out.size() <= max_first_argument_bytes) {
    auto got = file->read_at(out.size(), buffer);
    if (!got)
      return std::nullopt;
    const std::string_view chunk(buffer.data(), *got);
    if (const auto nul = chunk.find('\0'); nul != std::string_view::npos) {
      out.append(chunk.substr(0, nul));
      return out;
    }
    // A read of zero bytes is the end of the file. A kernel thread's cmdline is empty, so its
    // result is an empty string, which cmdline_matches turns down.
    if (*got == 0)
      return out;
    out.append(chunk);
  }
  return std::nullopt;
}

bool cmdline_matches(const platform::Dir& process) {
  const auto argument = first_argument(process);
  return argument && !argument->empty() && matches_program(*argument);
}

}  // namespace

std::optional<std::uint32_t> process_id_of(std::string_view name) {
  if (name.starts_with('+'))
    name.remove_prefix(1);
  if (name.empty() || name.front() < '0' || name.front() > '9')
    return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Both checks are needed: "12ab" parses as 12 but stops at the "a", and "4294967296" is all
  // digits but does not fit 32 bits.
  if (ec != std::errc() || end != name.data() + name.size())
    return std::nullopt;
  return id;
}

std::string program_name_of(std::string_view path) {
  const std::string text = text::to_utf8_lossy(path);
  std::string_view name = text::trim_white_space(text);
  // Trimming comes first, since trailing white space would hide the mark. The loop takes off
  // repeated marks. name is a view into the local text, hence the copy on return.
  while (name.ends_with(deleted_link_mark))
    name.remove_suffix(deleted_link_mark.size());
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  return std::string(name);
}

bool is_legacy_program_name(std::string_view name) {
  return name == legacy_linux_exe_name ||
         component_key(name, true) == component_key(legacy_windows_exe_name, true);
}

bool proc_has_legacy_game(const std::filesystem::path& processes, std::uint32_t own_id) {
  auto root = platform::Dir::open(processes, true);
  if (!root)
    return false;
  auto names = root->list();
  if (!names)
    return false;
  for (const auto& name : *names) {
    // Entries such as "self" or "meminfo" are not numbers and are passed over here.
    const auto id = process_id_of(name);
    if (!id || *id == own_id)
      continue;
    if (exe_link_matches(processes / name))
      return true;
    // The cmdline is the second try, for programs whose exe link names a loader such as Wine. A
    // process that ended since the listing fails to open and is skipped.
    auto process = root->open_dir(name);
    if (process && cmdline_matches(*process))
      return true;
  }
  return false;
}

bool legacy_game_running(const LegacyEnv& env) {
  return proc_has_legacy_game(env.proc_root, platform::process_id());
}

}  // namespace quarvel::legacy
