// What the page is told of an outcome, for tests that assert it: none when it went through, else
// the page's code of its error (app/page_codes). Tests that use it link quarvel_page_codes.
#pragma once

#include <optional>
#include <string>

#include "app/page_codes/page_codes.hpp"
#include "core/base/error.hpp"

namespace quarvel::testing {

template <typename T>
std::optional<std::string> page_code_of(const Result<T>& outcome) {
  if (outcome)
    return std::nullopt;
  return page_codes::page_code(outcome.error());
}

}  // namespace quarvel::testing
