// The one strict JSON reader, used by every record the launcher reads.
//
// Rules, the same everywhere: one value per input and nothing but space, tab, LF or CR after it
// ("trailing characters"); no byte-order mark; at most 127 levels of arrays and objects ("recursion
// limit exceeded" at the 128th; values of skipped keys are skipped without recursion and do not
// count); strings that are read (values and keys) must be valid UTF-8, while a string inside a
// skipped value is only checked for its JSON form (escapes, control characters). Numbers follow the
// JSON grammar strictly. Every error has the kind ErrorKind::parse and ends with
// " at line {} column {}", the place where reading stopped (the column counts bytes since the last
// line feed). Error texts take these forms (what was found, then what the record expected):
//   invalid type: null, expected struct Manifest
//   invalid value: integer `-1`, expected u64
//   invalid length 2, expected struct Chunk with 3 elements
//   duplicate field `size`      missing field `sha256`      trailing characters
//
// Records are described once by a field table (see Field below) and read either from an object
// (keys matched exactly, unknown keys skipped, a repeated known key an error, the first missing
// required key in table order an error) or from an array of their field values in table order.
// Maps keyed by text keep the later value of a repeated key. Everything here is reentrant: a Reader
// belongs to one thread at a time, and the functions keep no global state.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace quarvel::json {

inline constexpr int max_depth = 127;

// A JSON number as the reader found it: a non-negative integer that fits 64 bits, a negative
// integer that fits 64 bits, or anything else (a fraction, an exponent, a larger integer, or -0) as
// a double.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

enum class ValueType { null, boolean, number, string, array, object };

// A pull reader over one input. The input must outlive the reader. Not thread-safe.
class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // The type of the next value, after white space; "EOF while parsing a value" or "expected value"
  // when none starts here. Nothing is consumed but the white space.
  Result<ValueType> peek();

  Status read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();
  // The same string as read_string, without a copy: the view is valid until the next call on this
  // reader.
  Result<std::string_view> read_string_view();

  // Consumes "[" (or "{"), counting one level; fails with "recursion limit exceeded" at the 128th.
  Status begin_array();
  // True when another element follows (its value is next); false after the closing "]", which is
  // consumed and ends the level. Handles the commas ("expected `,` or `]`", "trailing comma").
  // Call it right after begin_array() and after each element.
  Result<bool> next_element();
  Status begin_object();
  // The next key (its ":" consumed, so its value is next), or none after the closing "}". The view
  // is valid until the next call on this reader.
  Result<std::optional<std::string_view>> next_key();

  // Skips one whole value of any depth without recursion and without counting levels, in time
  // linear in its length (one bit of memory per open level).
  Status skip_value();

  // After the one value: only white space may follow ("trailing characters").
  Status finish();

  // message + " at line {} column {}" for the current place.
  Error error_here(std::string_view message) const;
  // The same for the place `offset` bytes into the input.
  Error error_at(std::size_t offset, std::string_view message) const;
  // "invalid type: {what the next value is}, expected {expected}". A scalar is read to describe
  // it (a scalar that does not read gives its own error instead); an array or object is described
  // as "sequence" or "map" without being read.
  Error type_error(std::string_view expected);
  // The error texts' description of a value already read: "integer `5`", "floating point `1.5`",
  // "string \"x\"", "boolean `true`", "null", "sequence", "map".
  static std::string describe(const Number& n);
  static std::string describe(std::string_view string_value);

  std::size_t offset() const { return pos_; }
  // The input's bytes not read yet.
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  enum class StringMode { read, skip };

  // White space skipped; the next byte, or -1 at the end.
  int skip_white_space();
  // One past the next byte (capped at the end): where errors about a byte that was looked at but
  // not consumed point.
  Error peek_error(std::string_view message) const;
  // After the opening quote: the string's content up to the closing quote, which is consumed. The
  // view points into the input when the string has no escapes, else into `buffer`.
  Result<std::string_view> scan_string(StringMode mode, std::string& buffer);
  Status scan_escape(StringMode mode, std::string& buffer);
  Result<std::uint16_t> scan_hex4();
  // A number starting at the current byte; `evaluate` false only checks its form.
  Result<Number> scan_number(bool evaluate);
  Status scan_ident(std::string_view rest);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // True between begin_array/begin_object and the next next_element/next_key call: the first
  // element needs no comma.
  bool first_ = false;
  // Where the ":" of the last key was, for errors about the key itself.
  std::size_t colon_offset_ = 0;
  std::string scratch_;

  friend class ReaderAccess;
};

// --- Field tables -----------------------------------------------------------------------------

enum class Presence {
  required,   // must be present in both forms
  optional,   // may be left out of the object form; the array form still needs its element
  defaulted,  // may be left out of both forms (a missing trailing array element keeps the default)
};

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  // Writers leave the key out instead of writing null when the value is absent.
  bool omit_when_absent = false;
  // Writers leave the key out when this returns true for the value (say, an empty text or false).
  bool (*omit_if)(const M&) = nullptr;
};

template <typename T, typename M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::required};
}
template <typename T, typename M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::optional};
}
template <typename T, typename M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::defaulted};
}
// The field, written without its key when its optional value is absent.
template <typename T, typename M>
constexpr Field<T, M> omitted_when_absent(Field<T, M> field) {
  field.omit_when_absent = true;
  return field;
}
// The field, written without its key when `predicate` holds for its value (a captureless lambda):
//   json::omitted_when(json::defaulted("url", &Notes::url), [](const std::string& s) {
//     return s.empty(); })
template <typename T, typename M>
constexpr Field<T, M> omitted_when(Field<T, M> field,
                                   std::type_identity_t<bool (*)(const M&)> predicate) {
  field.omit_if = predicate;
  return field;
}

// A record's name ("Manifest", written as "struct Manifest" in errors) and its fields in declared
// order. The value fields left out keep is initial_value<T>().
template <typename T, typename... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <typename T, typename... Fs>
constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

template <typename T>
struct Tag {};

// A type is a record when `json_record(Tag<T>{})` is found by ADL; it returns a Record and must be
// constexpr:
//   constexpr auto json_record(json::Tag<Chunk>) {
//     return json::record<Chunk>("Chunk", json::required("h", &Chunk::h), ...);
//   }
template <typename T>
concept IsRecord = requires {
  json_record(Tag<T>{});
};

// The value record fields start from: T{} unless `json_initial(Tag<T>{})` is found by ADL.
template <typename T>
T initial_value() {
  if constexpr (requires { json_initial(Tag<T>{}); }) {
    return json_initial(Tag<T>{});
  } else {
    return T{};
  }
}

// Calls f(index, field) for each field in order until f returns false.
template <typename Tuple, typename F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (void)((f(index++, field)) && ...);
      },
      fields);
}

// --- Reading values ---------------------------------------------------------------------------

// Codec<T>::read(Reader&) reads one value of type T. Specialise it for a type of your own that is
// not a record.
template <typename T>
struct Codec;

namespace detail {

Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<double> read_double(Reader& r);
Result<nlohmann::json> read_generic(Reader& r);
// Opens a record's array or object; anything else is "invalid type: ..., expected struct {name}".
Status expect_array_or_object(Reader& r, std::string_view record_name, bool& is_object);
// "invalid length {position}, expected struct {name} with {fields} element(s)".
Error invalid_length(const Reader& r, std::size_t position, std::string_view record_name,
                     std::size_t fields);
// At the ":" after the repeated key.
Error duplicate_field(const Reader& r, std::string_view key);
Error missing_field(const Reader& r, std::string_view key);
// "trailing characters" at the first element the record has no field for.
Error trailing_elements(const Reader& r);

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) {
    return is_signed ? "i8" : "u8";
  } else if constexpr (sizeof(T) == 2) {
    return is_signed ? "i16" : "u16";
  } else if constexpr (sizeof(T) == 4) {
    return is_signed ? "i32" : "u32";
  } else {
    static_assert(sizeof(T) == 8, "integers up to 64 bits");
    return is_signed ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return r.read_bool(); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
};

template <std::integral T>
requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
         !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
         !std::is_same_v<T, wchar_t>) struct Codec<T> {
  static Result<T> read(Reader& r) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = detail::read_unsigned(r, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v)
        return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
      if (!v)
        return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r) { return detail::read_double(r); }
};

// A generic value (objects sorted by key, a repeated key keeping its last value); every level of it
// counts towards the depth limit.
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> read(Reader& r) { return detail::read_generic(r); }
};

// null is the absent value; anything else is read as T.
template <typename T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    auto type = r.peek();
    if (!type)
      return std::unexpected(std::move(type.error()));
    if (*type == ValueType::null) {
      if (auto s = r.read_null(); !s)
        return std::unexpected(std::move(s.error()));
      return std::optional<T>{};
    }
    auto v = Codec<T>::read(r);
    if (!v)
      return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// A sequence read into out, after what it holds: a reader that knows how much room the list will
// need reserves it before.
template <typename T>
Result<std::vector<T>> read_sequence(Reader& r, std::vector<T> out) {
  auto type = r.peek();
  if (!type)
    return std::unexpected(std::move(type.error()));
  if (*type != ValueType::array)
    return std::unexpected(r.type_error("a sequence"));
  if (auto s = r.begin_array(); !s)
    return std::unexpected(std::move(s.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      return out;
    auto v = Codec<T>::read(r);
    if (!v)
      return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

template <typename T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) { return read_sequence(r, std::vector<T>{}); }
};

// A map keyed by text: a repeated key keeps the later value.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(Reader& r) {
    auto type = r.peek();
    if (!type)
      return std::unexpected(std::move(type.error()));
    if (*type != ValueType::object)
      return std::unexpected(r.type_error("a map"));
    if (auto s = r.begin_object(); !s)
      return std::unexpected(std::move(s.error()));
    std::map<std::string, T> out;
    for (;;) {
      auto key = r.next_key();
      if (!key)
        return std::unexpected(std::move(key.error()));
      if (!*key)
        return out;
      std::string k(**key);
      auto v = Codec<T>::read(r);
      if (!v)
        return std::unexpected(std::move(v.error()));
      // Keys written in order (as the launcher's own maps are) go to the end at once.
      out.insert_or_assign(out.end(), std::move(k), std::move(*v));
    }
  }
};

// A record, from its object form or its array form.
//
// Array form: the elements in field order. When the array ends early, every field after the end
// must be `defaulted`; the first one that is not gives "invalid length {its index}, ...". So a
// `defaulted` field followed by a required one cannot be left out either, and the error names the
// required one's index.
template <IsRecord T>
struct Codec<T> {
  static Result<T> read(Reader& r) {
    static constexpr auto rec = json_record(Tag<T>{});
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(rec.fields)>>;
    bool is_object = false;
    if (auto s = detail::expect_array_or_object(r, rec.name, is_object); !s) {
      return std::unexpected(std::move(s.error()));
    }
    T out = initial_value<T>();
    Status status;
    if (is_object) {
      bool seen[n > 0 ? n : 1] = {};
      for (;;) {
        auto key = r.next_key();
        if (!key)
          return std::unexpected(std::move(key.error()));
        if (!*key)
          break;
        const std::string_view k = **key;
        bool matched = false;
        for_each_field(rec.fields, [&](std::size_t i, const auto& f) {
          if (f.key != k)
            return true;
          matched = true;
          if (seen[i]) {
            status = std::unexpected(detail::duplicate_field(r, k));
          } else {
            seen[i] = true;
            status = read_member(r, f, out);
          }
          return false;
        });
        if (!status)
          return std::unexpected(std::move(status.error()));
        if (!matched) {
          if (auto s = r.skip_value(); !s)
            return std::unexpected(std::move(s.error()));
        }
      }
      for_each_field(rec.fields, [&](std::size_t i, const auto& f) {
        if (seen[i] || f.presence != Presence::required)
          return true;
        status = std::unexpected(detail::missing_field(r, f.key));
        return false;
      });
      if (!status)
        return std::unexpected(std::move(status.error()));
      return out;
    }
    bool ended = false;
    for_each_field(rec.fields, [&](std::size_t i, const auto& f) {
      if (!ended) {
        auto more = r.next_element();
        if (!more) {
          status = std::unexpected(std::move(more.error()));
          return false;
        }
        ended = !*more;
      }
      if (ended) {
        if (f.presence == Presence::defaulted)
          return true;
        status = std::unexpected(detail::invalid_length(r, i, rec.name, n));
        return false;
      }
      status = read_member(r, f, out);
      return bool(status);
    });
    if (!status)
      return std::unexpected(std::move(status.error()));
    if (!ended) {
      auto more = r.next_element();
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more)
        return std::unexpected(detail::trailing_elements(r));
    }
    return out;
  }

 private:
  template <typename F>
  static Status read_member(Reader& r, const F& f, T& out) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto v = Codec<M>::read(r);
    if (!v)
      return std::unexpected(std::move(v.error()));
    out.*(f.member) = std::move(*v);
    return {};
  }
};

// Reads one whole input as T: the value, then only white space.
template <typename T>
Result<T> parse(std::string_view input) {
  Reader r(input);
  auto v = Codec<T>::read(r);
  if (!v)
    return v;
  if (auto s = r.finish(); !s)
    return std::unexpected(std::move(s.error()));
  return v;
}

// --- Generic values ---------------------------------------------------------------------------

// Reads one whole input as a generic value, with the same limits (every level counts here); a
// repeated key keeps its last value, and objects are held with their keys in ascending byte order.
// Integers keep their kind (unsigned, negative); other numbers are doubles.
Result<nlohmann::json> parse_value(std::string_view input);

// Reads a record out of a generic value with the record's own rules (through its text form, so
// the one reader decides).
template <typename T>
Result<T> from_value(const nlohmann::json& value) {
  return parse<T>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quarvel::json
