// The dispatch rule and the free-space formula of the install run.
#include "core/install/dispatch.hpp"

#include <limits>

namespace quarvel::install {

std::optional<std::size_t> choose_source(const std::vector<SourceStats>& stats,
                                         const SourceCooling& cooling) {
  bool some_healthy = false;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    if (!cooling(i)) {
      some_healthy = true;
      break;
    }
  }
  std::optional<std::size_t> best;
  std::uint64_t best_weight = 0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const std::uint64_t limit = stats[i].limit.load();
    const std::uint64_t in_flight = stats[i].in_flight.load();
    if (in_flight >= limit)
      continue;
    if (some_healthy && cooling(i))
      continue;
    std::uint64_t weight = limit - in_flight;
    // Cooled down since it was found a candidate: it takes a chunk only when nothing else can.
    if (some_healthy && cooling(i))
      weight = 0;
    if (!best || weight >= best_weight) {
      best = i;
      best_weight = weight;
    }
  }
  return best;
}

bool fits_free_space(std::uint64_t largest_file, std::uint64_t raw_bytes, std::uint64_t margin,
                     std::uint64_t free_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (largest_file > kMax - raw_bytes || largest_file + raw_bytes > kMax - margin)
    return false;
  return largest_file + raw_bytes + margin <= free_bytes;
}

}  // namespace quarvel::install
