// Test fixtures for real files: a temporary folder, scoped environment variables, and a test home
// that points HOME and the XDG folders into the test's own folder (never at the real home).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::testing {

// A new empty folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside a temporary folder for the scope.
class TestHome {
 public:
  TestHome();
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config() const { return home_ / ".config"; }
  std::filesystem::path data() const { return home_ / ".local" / "share"; }

 private:
  TempFolder folder_;
  std::filesystem::path home_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  ScopedEnv data_env_;
};

// Reads a whole file; empty when missing. For assertions.
std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text);

}  // namespace quarvel::testing
