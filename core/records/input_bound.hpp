// The size bound the readers of this module apply to input from outside before reading it.
#pragma once

#include <string_view>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"

namespace quarvel::records {

// too_large when bytes are above constants::max_outside_bytes.
inline Status check_input_size(std::string_view bytes) {
  if (bytes.size() > constants::max_outside_bytes) {
    return fail(ErrorKind::too_large, "input of {} bytes is above the limit of {} bytes",
                bytes.size(), constants::max_outside_bytes);
  }
  return {};
}

}  // namespace quarvel::records
