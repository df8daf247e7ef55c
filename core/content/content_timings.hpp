// Every fixed time of the content fetches in one struct, so tests can run the same code in
// milliseconds. The request deadlines, back-off and cool-down come from the client's net::Timings.
#pragma once

#include <chrono>
#include <vector>

namespace quarvel::content {

struct ContentTimings {
  // After the first good channel index answer, the other sources of a race have this long.
  std::chrono::milliseconds race_grace{900};
  // When the first race over the healthy sources finds no index, one more race over every source
  // follows each of these waits.
  std::vector<std::chrono::milliseconds> further_race_waits{std::chrono::seconds(1),
                                                            std::chrono::seconds(2)};
};

}  // namespace quarvel::content
