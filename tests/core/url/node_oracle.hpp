// The browser-standard URL parser of the Node.js runtime, run as a child process over a batch of
// inputs, as an independent reference for the launcher's own parser.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::testing {

struct OracleCase {
  std::string input;
  std::optional<std::string> base;
};

// Whether a node program is found on PATH.
bool node_available();

// The href of each case (none where it does not parse), or none when node could not be run.
std::optional<std::vector<std::optional<std::string>>> node_hrefs(
    const std::vector<OracleCase>& cases);

}  // namespace quarvel::testing
