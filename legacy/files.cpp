// The clean-up's file helpers over the platform layer.
#include "legacy/files.hpp"

#include <system_error>

#include "core/platform/files.hpp"

namespace quarvel::legacy {

bool is_real_dir(const std::filesystem::path& path) {
  return platform::is_real_folder(path);
}

bool is_real_file(const std::filesystem::path& path) {
  return platform::is_real_file(path);
}

std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  if (!is_real_dir(folder))
    return paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    paths.push_back(folder / it->path().filename());
  }
  return paths;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(os_error("create folder", folder.string(), ec.value()));
  return platform::write_file_atomic(path, bytes);
}

}  // namespace quarvel::legacy
