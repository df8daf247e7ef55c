// Fuzzes the strict reader: a record hierarchy with every integer width, optional values, lists,
// maps and a generic field, and generic values. Checks that what reads is written and read back to
// the same value, and that the skip accepts whatever the generic reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace fuzz {

namespace json = quarvel::json;

struct Widths {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int16_t i16 = 0;
  std::optional<std::uint32_t> u32;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  bool operator==(const Widths&) const = default;
};

constexpr auto json_record(json::Tag<Widths>) {
  return json::record<Widths>(
      "Widths", json::required("u8", &Widths::u8), json::defaulted("i8", &Widths::i8),
      json::defaulted("u16", &Widths::u16), json::defaulted("i16", &Widths::i16),
      json::omitted_when_absent(json::optional("u32", &Widths::u32)),
      json::defaulted("i32", &Widths::i32), json::defaulted("u64", &Widths::u64),
      json::defaulted("i64", &Widths::i64));
}

struct Outer {
  std::string name;
  std::optional<Widths> widths;
  std::vector<Widths> list;
  std::map<std::string, Widths> by_name;
  double ratio = 0;
  bool flag = false;
  std::vector<std::optional<std::string>> tags;
  nlohmann::json extra;
  bool operator==(const Outer&) const = default;
};

constexpr auto json_record(json::Tag<Outer>) {
  return json::record<Outer>(
      "Outer", json::required("name", &Outer::name), json::optional("widths", &Outer::widths),
      json::required("list", &Outer::list), json::defaulted("byName", &Outer::by_name),
      json::defaulted("ratio", &Outer::ratio), json::defaulted("flag", &Outer::flag),
      json::defaulted("tags", &Outer::tags), json::defaulted("extra", &Outer::extra));
}

struct Empty {
  bool operator==(const Empty&) const = default;
};

constexpr auto json_record(json::Tag<Empty>) {
  return json::record<Empty>("Empty");
}

void check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quarvel::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto record = json::parse<fuzz::Outer>(input)) {
    const std::string compact = json::write_record_compact(*record);
    auto again = json::parse<fuzz::Outer>(compact);
    fuzz::check(again.has_value());
    fuzz::check(*again == *record);
    auto pretty = json::parse<fuzz::Outer>(json::write_record_pretty(*record));
    fuzz::check(pretty.has_value() && *pretty == *record);
  } else {
    fuzz::check(!record.error().message().empty());
  }

  auto value = json::parse_value(input);
  if (value) {
    const std::string text = json::write_compact(*value);
    auto again = json::parse_value(text);
    fuzz::check(again.has_value());
    fuzz::check(*again == *value);
    fuzz::check(json::write_compact(*again) == text);
    // The skip is at least as lenient as the generic reader (it has no depth limit).
    fuzz::check(json::parse<fuzz::Empty>("{\"x\":" + std::string(input) + "}").has_value());
  }
  return 0;
}
