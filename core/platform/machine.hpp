// Facts of the machine the OS reports directly: its kernel release and its processor count.
//
// Thread-safe; neither call blocks.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel::platform {

// The release of the running kernel (uname's release, "6.1.0-18-amd64"); empty when unknown.
std::string kernel_release();

// The number of processors online (at least 1).
std::uint32_t processor_count();

}  // namespace quarvel::platform
