// Argument extraction: the members of the argument object and their typed reading.
#include "app/commands/arguments.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json/reader.hpp"

namespace quarvel::commands {

// Reads a command's arguments into typed values and words the refusals. check walks the row,
// reads_typed parses one member's text into the variant, and the result is kept in values_ under
// its key. The getters go through read_value and fall back to an empty value, so they mean
// something only after check has succeeded and when asked with the type the row gives the key.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Status Arguments::check(const CommandRow& row) {
  auto refuse = [&](const ArgSpec& arg, std::string_view message) {
    return fail(Error(invalid_args(arg.key, row.name, message), ErrorKind::invalid));
  };
  for (const ArgSpec& arg : row.args) {
    // Skipped before the unreadable check, so a command that takes nothing from the page, such as
    // logout, still runs when the argument object could not be read.
    if (arg.type == ArgType::launcher || arg.type == ArgType::app)
      continue;
    if (const auto& unreadable = args_.unreadable())
      return refuse(arg, *unreadable);
    auto raw = args_.member(arg.key);
    if (!raw) {
      if (arg.type == ArgType::news_rev)
        continue;  // absent: the page holds no news
      // The two texts nest: a login without a name is answered "invalid args `name` for command
      // `login`: command login missing required key name".
      return refuse(arg, missing_key(row.name, arg.key));
    }
    auto value = read_typed(arg.type, *raw);
    if (!value)
      return refuse(arg, value.error().full_text());
    values_.insert_or_assign(std::string(arg.key), std::move(*value));
  }
  return {};
}

Result<Arguments::Value> Arguments::read_typed(ArgType type, std::string_view raw) {
  // Lifts each parser's own result type into Result<Value>, passing its error on unchanged.
  auto kept = [](auto read) -> Result<Value> {
    if (!read)
      return fail(std::move(read.error()));
    return Value(std::move(*read));
  };
  switch (type) {
    case ArgType::news_rev:
      // Parsed as an optional so that null is accepted and stored as an empty optional; news_rev
      // then returns the same nullopt for null as for an absent key.
      return kept(json::parse<std::optional<std::uint64_t>>(raw));
    case ArgType::text:
      return kept(json::parse<std::string>(raw));
    case ArgType::boolean:
      return kept(json::parse<bool>(raw));
    case ArgType::any:
      return kept(json::parse_value(raw));
    case ArgType::launcher:
    case ArgType::app:
      break;
  }
  // Reached for the two shell arguments alone, which check skips before it would call this.
  return Value();
}

// Gives null both for an unknown key and for a value held as another type, so the getters need a
// single test. The pointer is into values_ and lasts while that entry is unchanged.
template <typename T>
const T* Arguments::read_value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
}

std::string Arguments::text(std::string_view key) const {
  const auto* v = read_value<std::string>(key);
  return v ? *v : std::string();
}

bool Arguments::flag(std::string_view key) const {
  const auto* v = read_value<bool>(key);
  return v && *v;
}

std::optional<std::uint64_t> Arguments::news_rev(std::string_view key) const {
  const auto* v = read_value<std::optional<std::uint64_t>>(key);
  return v ? *v : std::nullopt;
}

nlohmann::json Arguments::value(std::string_view key) const {
  const auto* v = read_value<nlohmann::json>(key);
  return v ? *v : nlohmann::json();
}

}  // namespace quarvel::commands
