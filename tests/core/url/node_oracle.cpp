// Runs tests/core/url/url_oracle.js under node with posix_spawnp and reads its answers.
#include "tests/core/url/node_oracle.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_folder.hpp"

extern char** environ;

namespace quarvel::testing {
namespace {

// Starts argv and waits for it; its exit code, or -1 when it could not start or was killed.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool node_available() {
  return run({"node", "-e", "process.exit(new URL('http://a/').host === 'a' ? 0 : 1)"}) == 0;
}

std::optional<std::vector<std::optional<std::string>>> node_hrefs(
    const std::vector<OracleCase>& cases) {
  TempFolder folder;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases)
    in.push_back({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr)});
  write_text(folder / "in.json", in.dump());
  if (run({"node", QUARVEL_URL_ORACLE, (folder / "in.json").string(),
           (folder / "out.json").string()}) != 0)
    return std::nullopt;
  const auto out = nlohmann::json::parse(read_text(folder / "out.json"));
  std::vector<std::optional<std::string>> hrefs;
  for (const auto& v : out)
    hrefs.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  return hrefs;
}

}  // namespace quarvel::testing
