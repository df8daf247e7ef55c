// The JSON writers: records in their declared field order (compact, or pretty with a two-space
// indent) and generic objects with their keys in ascending byte order.
//
// Strings are written as UTF-8 without escaping, except the quotation mark, the reverse solidus and
// control characters (short escapes \n \r \t \b \f, else "\u00XX"). Text that is not valid UTF-8 is
// written with U+FFFD in place of each bad sequence. An absent optional value is written as null,
// unless its field says the key is left out.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace quarvel::json {

// Declared order (records) and sorted order (generic objects: the get_state reply, news objects).
using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

std::string write_compact(const Ordered& value);
std::string write_pretty(const Ordered& value);
std::string write_compact(const Sorted& value);

template <typename J, typename T>
J to_json_as(const T& value);

namespace detail {

template <typename J, typename T>
struct ToJson {
  static J convert(const T& v) { return J(v); }
};

template <typename J, typename T>
struct ToJson<J, std::optional<T>> {
  static J convert(const std::optional<T>& v) {
    return v ? ToJson<J, T>::convert(*v) : J(nullptr);
  }
};

template <typename J, typename T>
struct ToJson<J, std::vector<T>> {
  static J convert(const std::vector<T>& v) {
    J out = J::array();
    for (const auto& e : v) out.push_back(ToJson<J, T>::convert(e));
    return out;
  }
};

template <typename J, typename T>
struct ToJson<J, std::map<std::string, T>> {
  static J convert(const std::map<std::string, T>& m) {
    J out = J::object();
    for (const auto& [k, e] : m) out[k] = ToJson<J, T>::convert(e);
    return out;
  }
};

template <typename M>
constexpr bool is_absent(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <typename J, IsRecord T>
struct ToJson<J, T> {
  static J convert(const T& v) {
    static constexpr auto rec = json_record(Tag<T>{});
    J out = J::object();
    for_each_field(rec.fields, [&](std::size_t, const auto& f) {
      const auto& member = v.*(f.member);
      if (f.omit_when_absent && is_absent(member)) return true;
      out[std::string(f.key)] = ToJson<J, std::remove_cvref_t<decltype(member)>>::convert(member);
      return true;
    });
    return out;
  }
};

}  // namespace detail

template <typename J, typename T>
J to_json_as(const T& value) {
  return detail::ToJson<J, T>::convert(value);
}

// A record (or a list or map of them) in declared field order.
template <typename T>
Ordered to_ordered(const T& value) {
  return to_json_as<Ordered>(value);
}
// The same value as a generic object with sorted keys.
template <typename T>
Sorted to_sorted(const T& value) {
  return to_json_as<Sorted>(value);
}

template <typename T>
std::string write_record_compact(const T& value) {
  return write_compact(to_ordered(value));
}
template <typename T>
std::string write_record_pretty(const T& value) {
  return write_pretty(to_ordered(value));
}

}  // namespace quarvel::json
