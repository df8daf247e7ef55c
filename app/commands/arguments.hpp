// The extraction of a command's arguments from the page's argument object, on the one JSON reader.
//
// The object's members were found when the page's message was read (startup::PageArgs); check then
// reads each argument of a command's row once, in the row's order, as its type with the reader's
// own rules, and keeps the value for the body. The first argument that fails decides the answer.
// Members the row does not name are never read. The texts may quote an argument's value (a
// password): they go to the command's answer only, never to the log.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/commands/command_table.hpp"
#include "app/startup/page_message.hpp"

namespace quarvel::commands {

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

class Arguments {
 public:
  // The page's argument object as its message's reading found it. Arguments that are no object
  // keep their reading error, which every argument from the page then answers with.
  explicit Arguments(startup::PageArgs args) : args_(std::move(args)) {}

  // Reads every argument of the row in its order: done when all are there with their types, else
  // the first that is not, as an invalid error whose text is the answer (invalid_args).
  [[nodiscard]] Status check(const CommandRow& row);

  // The values check read (a key that did not read gives the type's empty value).
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::uint64_t> news_rev(std::string_view key) const;
  // Integers keep their kind: a non-negative one is unsigned, a fraction or exponent a double.
  nlohmann::json value(std::string_view key) const;

 private:
  using Value = std::variant<std::string, bool, std::optional<std::uint64_t>, nlohmann::json>;

  // The argument's value as its type reads it from the member's text.
  static Result<Value> read_typed(ArgType type, std::string_view raw);
  template <typename T>
  const T* read_value(std::string_view key) const;

  startup::PageArgs args_;
  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace quarvel::commands
