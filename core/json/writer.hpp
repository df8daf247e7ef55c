// The JSON writers: records in their declared field order (compact, or pretty with a two-space
// indent) and generic objects with their keys in ascending byte order.
//
// Strings are written as UTF-8 without escaping, except the quotation mark, the reverse solidus and
// control characters (short escapes \n \r \t \b \f, else "\u00xx" in lower-case hex). Text that is
// not valid UTF-8 is written with U+FFFD in place of each bad sequence. An absent optional value is
// written as null, unless its field says the key is left out.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"

namespace quarvel::json {

// Declared order (records) and sorted order (generic objects: the get_state reply, news objects).
using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// Compact: no white space at all. Pretty: a line break after each "{", "[" and member, two spaces
// of indent per level, "[]" and "{}" when empty, no line break at the end.
std::string write_compact(const Ordered& value);
std::string write_pretty(const Ordered& value);
std::string write_compact(const Sorted& value);
std::string write_pretty(const Sorted& value);

// Appends text as one JSON string (quotes included), escaped as the writers above escape it. For
// writers that build a large text directly instead of through a generic value.
void append_string(std::string& out, std::string_view text);
// Appends key as one JSON string and the colon after it: the start of an object's member.
void append_key(std::string& out, std::string_view key);
// Appends the decimal digits of n.
void append_unsigned(std::string& out, std::uint64_t n);

template <typename J, typename T>
J to_json_as(const T& value);

namespace detail {

template <typename J, typename T>
struct ToJson {
  static J convert(const T& v) { return J(v); }
};

// A generic value inside a record, kept as it is (converted when written in declared order).
template <typename J>
struct ToJson<J, nlohmann::json> {
  static J convert(const nlohmann::json& v) {
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      return v;
    } else {
      if (v.is_object()) {
        J out = J::object();
        for (const auto& [k, e] : v.items())
          out[k] = convert(e);
        return out;
      }
      if (v.is_array()) {
        J out = J::array();
        for (const auto& e : v)
          out.push_back(convert(e));
        return out;
      }
      switch (v.type()) {
        case nlohmann::json::value_t::boolean:
          return J(v.get<bool>());
        case nlohmann::json::value_t::number_integer:
          return J(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
          return J(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
          return J(v.get<double>());
        case nlohmann::json::value_t::string:
          return J(v.get_ref<const std::string&>());
        default:
          return J(nullptr);  // null (binary values never come from the reader)
      }
    }
  }
};

template <typename J, typename T>
struct ToJson<J, std::optional<T>> {
  static J convert(const std::optional<T>& v) { return v ? ToJson<J, T>::convert(*v) : J(nullptr); }
};

template <typename J, typename T>
struct ToJson<J, std::vector<T>> {
  static J convert(const std::vector<T>& v) {
    J out = J::array();
    for (const auto& e : v)
      out.push_back(ToJson<J, T>::convert(e));
    return out;
  }
};

// Adds a member whose key the object does not hold yet. An ordered object would search its keys
// on every insertion (quadratic for a large map), so it is appended to directly.
template <typename J>
void add_new_member(J& object, std::string key, J value) {
  auto& members = object.template get_ref<typename J::object_t&>();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    using Base =
        std::vector<typename J::object_t::value_type, typename J::object_t::allocator_type>;
    static_cast<Base&>(members).emplace_back(std::move(key), std::move(value));
  } else {
    members.insert_or_assign(std::move(key), std::move(value));
  }
}

template <typename J, typename T>
struct ToJson<J, std::map<std::string, T>> {
  static J convert(const std::map<std::string, T>& m) {
    J out = J::object();
    for (const auto& [k, e] : m)
      add_new_member(out, k, ToJson<J, T>::convert(e));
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
      if (f.omit_when_absent && is_absent(member))
        return true;
      if (f.omit_if != nullptr && f.omit_if(member))
        return true;
      add_new_member(out, std::string(f.key),
                     ToJson<J, std::remove_cvref_t<decltype(member)>>::convert(member));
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
