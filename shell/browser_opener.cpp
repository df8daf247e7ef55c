// Opening a link in the player's browser.
#include "shell/browser_opener.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/platform/spawn.hpp"

namespace quarvel::shell {

namespace {
constexpr const char* opener_program = "xdg-open";
}

Status open_in_browser(const std::string& url) {
  auto child = platform::spawn_process({.program = opener_program,
                                        .working_dir = {},
                                        .arguments = {url},
                                        .environment = {},
                                        .search_path = true});
  if (!child)
    return fail(Error(fmt::format("start {}", opener_program)).caused_by(child.error().text));
  // Only this child's own end is taken, so it leaves no zombie behind.
  std::thread([c = std::move(*child)] { (void)platform::wait_end(c); }).detach();
  return {};
}

}  // namespace quarvel::shell
