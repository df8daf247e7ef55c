// The text writers over nlohmann's serialiser: standard escapes, raw UTF-8, U+FFFD for bad bytes.
#include "core/json/writer.hpp"

namespace quarvel::json {

namespace {

template <typename J>
std::string dump(const J& value, int indent) {
  // ensure_ascii off: everything but the quotation mark, the reverse solidus and control characters
  // is written as it is; replace: ill-formed UTF-8 becomes U+FFFD instead of an exception.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string write_compact(const Ordered& value) {
  return dump(value, -1);
}
std::string write_pretty(const Ordered& value) {
  return dump(value, 2);
}
std::string write_compact(const Sorted& value) {
  return dump(value, -1);
}
std::string write_pretty(const Sorted& value) {
  return dump(value, 2);
}

}  // namespace quarvel::json
