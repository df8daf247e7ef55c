// The context of one install, update or repair, or of a read of the installed build.
//
// Built afresh by every call of the Launcher's install_context; immutable and shared by all the
// workers of one task. Later changes of the settings never reach a context already built.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/install/task_control.hpp"
#include "core/net/http_client.hpp"

namespace quarvel::install {

struct InstallContext {
  // Settings.installDir joined with the channel's name.
  std::filesystem::path install_dir;
  // The content base URLs in the endpoints' order (the source index everywhere).
  std::vector<std::string> sources;
  // The download client (a shared handle: every request of the task uses its one pool).
  net::HttpClient client;
  TaskControlPtr control;
};

using InstallContextPtr = std::shared_ptr<const InstallContext>;

}  // namespace quarvel::install
