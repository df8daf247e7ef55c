// The size bound the readers of this module apply to input from outside before reading it, and the
// piece size of its large texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/constants.hpp"
#include "core/base/error.hpp"

namespace quarvel::records {

// A large text (installed.json, the index snapshot) is written, or compared with a file, in pieces
// of about this size, so that it is never held whole.
inline constexpr std::size_t text_piece_bytes = 1 << 20;

// too_large when a text of size bytes is above constants::max_outside_bytes.
inline Status check_input_size(std::uint64_t size) {
  if (size > constants::max_outside_bytes) {
    return fail(ErrorKind::too_large, "input of {} bytes is above the limit of {} bytes", size,
                constants::max_outside_bytes);
  }
  return {};
}

inline Status check_input_size(std::string_view bytes) {
  return check_input_size(static_cast<std::uint64_t>(bytes.size()));
}

}  // namespace quarvel::records
