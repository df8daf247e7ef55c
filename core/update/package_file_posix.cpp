// The package's temporary file through the platform's Dir and File handles: exclusive owner-only
// creation, the program file's mode, flush, rename over the program file, folder flush.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/update/package_file.hpp"

namespace quarvel::update {
namespace {

constexpr int max_name_tries = 32;
std::atomic<unsigned> name_counter{0};

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

Result<platform::Dir> open_folder_of(const std::filesystem::path& target, std::string_view what) {
  auto folder = platform::Dir::open(folder_of(target), /*follow_link=*/true);
  if (!folder)
    return fail(std::move(folder.error()).wrap("{} {}", what, target.string()));
  return folder;
}

// What target's folder holds under its name, without following a link: a regular file or an
// error (invalid for anything else).
Status check_regular(const platform::Dir& folder, const std::filesystem::path& target) {
  auto info = folder.stat_entry(target.filename().string());
  if (!info)
    return fail(std::move(info.error()).wrap("inspect install target {}", target.string()));
  if (!*info)
    return fail(os_error("inspect install target", target.string(), ENOENT));
  if ((*info)->type != platform::EntryType::file)
    return fail(ErrorKind::invalid, "install target {} is not a regular file", target.string());
  return {};
}

}  // namespace

Status check_install_target(const std::filesystem::path& target) {
  auto folder = open_folder_of(target, "inspect install target");
  if (!folder)
    return fail(std::move(folder.error()));
  return check_regular(*folder, target);
}

Result<PackageFile> PackageFile::create_beside(const std::filesystem::path& target) {
  auto folder = open_folder_of(target, "create package file beside");
  if (!folder)
    return fail(std::move(folder.error()));
  for (int i = 0; i < max_name_tries; ++i) {
    const auto name = "." + target.filename().string() + ".update." + std::to_string(::getpid()) +
                      "." + std::to_string(name_counter++);
    // Owner-only exactly: the umask must not decide what others may read of the package.
    auto file = folder->open_file(name, {.access = platform::Access::write,
                                         .create = platform::Create::exclusive,
                                         .mode = 0600,
                                         .exact_mode = true});
    if (file)
      return PackageFile(folder_of(target) / name, std::move(*folder), std::move(*file));
    if (file.error().os_code() != EEXIST)
      return fail(os_error("create package file", (folder_of(target) / name).string(),
                           file.error().os_code()));
  }
  return fail(ErrorKind::io, "create package file beside {}: no free name", target.string());
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      done_(other.done_) {
  other.done_ = true;
}

PackageFile::~PackageFile() {
  discard();
}

void PackageFile::discard() {
  if (done_)
    return;
  file_ = platform::File();
  // Best effort from a destructor: a temporary that cannot be removed is left beside the
  // program under its dot name, and the next update makes a new one.
  (void)folder_.remove_file(path_.filename().string());
  done_ = true;
}

Status PackageFile::write(std::string_view bytes) {
  if (auto s = file_.write_all(bytes); !s)
    return fail(os_error("write package file", path_.string(), s.error().os_code()));
  return {};
}

Status PackageFile::install_over(const std::filesystem::path& target) {
  auto to = open_folder_of(target, "install");
  if (!to)
    return fail(std::move(to.error()));
  const std::string target_name = target.filename().string();
  auto info = to->stat_entry(target_name);
  if (!info)
    return fail(std::move(info.error()).wrap("inspect install target {}", target.string()));
  if (!*info || (*info)->type != platform::EntryType::file)
    return fail(ErrorKind::invalid, "install target {} is not a regular file", target.string());
  // The texts name the package file and the target as the log has always shown them.
  if (auto s = file_.set_mode((*info)->mode); !s)
    return fail(os_error("set mode of package file", path_.string(), s.error().os_code()));
  if (auto s = file_.sync(); !s)
    return fail(os_error("flush package file", path_.string(), s.error().os_code()));
  if (auto s = file_.close(); !s)
    return fail(os_error("close package file", path_.string(), s.error().os_code()));
  if (auto s = folder_.rename(path_.filename().string(), *to, target_name); !s)
    return fail(
        os_error("replace " + target.string() + " by", path_.string(), s.error().os_code()));
  done_ = true;
  if (auto s = to->sync(); !s)
    return fail(std::move(s.error()).wrap("install {}", target.string()));
  return {};
}

}  // namespace quarvel::update
