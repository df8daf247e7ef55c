// The launcher log opened in a temporary folder for one test, so the test can read its lines.
#pragma once

#include <string>

#include "core/log/log.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

class LogCapture {
 public:
  LogCapture() { log::open_launcher_log(folder_ / "launcher.log"); }
  ~LogCapture() { log::close_launcher_log_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    log::flush_log();
    return read_text(folder_ / "launcher.log");
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  TempFolder folder_;
  // Addresses stay readable: 127.x is never hidden, and no built-in label applies.
  ScopedEnv urls_{"QUARVEL_LOG_URLS", std::string("1")};
};

}  // namespace quarvel::testing
