// Temporary folders, scoped environment variables and the test home.
#include "tests/support/temp_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quarvel::testing {

// Each fixture changes the real system in its constructor and undoes it in its destructor, so
// scopes that set the same variable must end in reverse order. TestHome combines them: a folder of
// its own, with the environment pointed into it. read_text and write_text move whole files as raw
// bytes.
TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Tests may leave owner-only or read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // Done before the iterator steps on, since that step opens the folder. Links are left out
      // because permissions follows them and would change a target outside.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because setenv may invalidate getenv's pointer; old_ stays empty only for an unset
  // variable, not for an empty one.
  if (const char* old = ::getenv(name_.c_str()))
    old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Members are destroyed in reverse, so the environment is restored before the folder goes. With
// the XDG variables unset, their standard defaults under HOME match config() and data().
TestHome::TestHome()
    : home_(folder_.path() / "home"),
      home_env_("HOME", home_.string()),
      config_env_("XDG_CONFIG_HOME", std::nullopt),
      data_env_("XDG_DATA_HOME", std::nullopt) {
  std::filesystem::create_directories(home_);
}

// A missing file leaves the stream failed and gives "", the same as an empty file; polling callers
// rely on that.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace quarvel::testing
