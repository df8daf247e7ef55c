// The install run's two rules over numbers: which source takes the next chunk, and whether the
// volume has room for the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/install/source_monitor.hpp"

namespace quarvel::install {

// Whether the source at an index cools now. Asked again when a candidate is weighed, so a source
// that entered its cool-down in between weighs 0.
using SourceCooling = std::function<bool(std::size_t)>;

// The source for the next chunk, or none when every candidate is full. A candidate has a free slot
// (inFlight below its limit) and, while some source is healthy, is not cooling; its weight is
// limit - inFlight. The greatest weight wins, and among equal weights the later source. While one
// source is healthy and full, the cooling ones stay idle (none: the run waits for a slot).
std::optional<std::size_t> choose_source(const std::vector<SourceStats>& stats,
                                         const SourceCooling& cooling);

// Whether a run fits: the largest file to write, the raw bytes to download and the margin (64 MiB)
// together at most the free bytes (equality fits). A sum past 2^64 - 1 never fits.
bool fits_free_space(std::uint64_t largest_file, std::uint64_t raw_bytes, std::uint64_t margin,
                     std::uint64_t free_bytes);

}  // namespace quarvel::install
