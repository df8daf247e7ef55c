// The allow-list check of the page's shell operations.
#include "app/context/permissions.hpp"

#include <algorithm>

namespace quarvel::context {

// Only views are kept, so the list, the label and the origin must outlive the table.
PermissionTable::PermissionTable(std::span<const Permission> allowed, std::string_view window_label,
                                 std::string_view origin)
    : allowed_(allowed), window_label_(window_label), origin_(origin) {}

bool PermissionTable::allows(std::string_view module, std::string_view operation,
                             std::string_view window_label, std::string_view origin) const {
  if (window_label != window_label_ || origin != origin_) {
    return false;
  }
  // Relies on the list being sorted by module, then operation, the member order that Permission
  // compares in; in an unsorted list a granted pair could be missed.
  return std::binary_search(allowed_.begin(), allowed_.end(), Permission{module, operation});
}

}  // namespace quarvel::context
