// The session tests' side of the driven program's channel: scripts run in the real page, waits on
// what the page shows, and the folder picker's answer. Every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quarvel::testing {

class PageDriver {
 public:
  // Connects to the channel at socket, retrying until the program has opened it (at most limit);
  // throws when it cannot.
  PageDriver(const std::filesystem::path& socket, std::chrono::milliseconds limit);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Runs body as an async function in the page and returns its value; throws with the page's
  // error text (or when the program has gone).
  nlohmann::json run(const std::string& body);
  // Runs body until it returns true (at most limit, every 250 ms); false when it never did.
  // Errors while the page loads count as not yet.
  bool wait_until(const std::string& body, std::chrono::milliseconds limit);
  // The app element's data-state, or "" while the page has none.
  std::string state();
  // Waits until the page shows state (at most limit).
  bool wait_for_state(const std::string& state, std::chrono::milliseconds limit);
  // Answers the open folder picker with folder, retrying until it is open (at most limit).
  bool pick(const std::filesystem::path& folder, std::chrono::milliseconds limit);

 private:
  nlohmann::json request(const nlohmann::json& message);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quarvel::testing
