// The local service's play mode (tools/service/quarvel_service.py --play) as a real child process
// on 127.0.0.1 free ports, with a state folder of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

class PlayService {
 public:
  struct Options {
    // VERSION and the root of a packed tree; the first is the current release at start.
    std::vector<std::pair<std::string, std::filesystem::path>> releases;
    // A folder with "quarvel-launcher" and "version": the launcher update on offer; empty: none.
    std::filesystem::path launcher_update;
  };

  // Starts the service and waits (at most 60 s) until its four listeners listen. Throws when it
  // does not start.
  explicit PlayService(Options options);
  // Stops it: SIGTERM, at most 5 s, then SIGKILL.
  ~PlayService();
  PlayService(const PlayService&) = delete;
  PlayService& operator=(const PlayService&) = delete;

  // "https://127.0.0.1:{port of role}{path}"; role is api, relay, origin or mirror.
  std::string url(std::string_view role, std::string_view path) const;
  const std::filesystem::path& state() const { return state_; }
  // Replaces control.json atomically; the service reads it at its next request.
  void set_control(const nlohmann::json& control) const;

 private:
  TempFolder folder_;
  std::filesystem::path state_;
  pid_t pid_ = -1;
  std::map<std::string, std::uint16_t, std::less<>> ports_;
};

}  // namespace quarvel::testing
