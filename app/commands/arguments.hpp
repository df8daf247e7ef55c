// The extraction of a command's arguments from the page's argument object, on the one JSON reader.
//
// The object's members are found once; each argument of a command's row is then read in the row's
// order with the reader's own rules, and the first that fails decides the answer. Members the row
// does not name are skipped unread. The texts may quote an argument's value (a password): they go
// to the command's answer only, never to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_table.hpp"

namespace quarvel::commands {

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

class Arguments {
 public:
  // The page's argument object as JSON text. An input that is not an object is kept as its reading
  // error, which every argument from the page then answers with.
  static Arguments read(std::string args_json);

  // Checks every argument of the row in its order: none when all are there with their types, else
  // the answer's error text for the first that is not.
  [[nodiscard]] std::optional<std::string> check(const CommandRow& row) const;

  // The values of checked arguments (a key that did not check gives the type's empty value).
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::uint64_t> news_rev(std::string_view key) const;
  // Integers keep their kind: a non-negative one is unsigned, a fraction or exponent a double.
  nlohmann::json value(std::string_view key) const;

 private:
  std::optional<std::string_view> member(std::string_view key) const;

  std::string json_;
  std::optional<std::string> unreadable_;
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> members_;  // [from, to)
};

}  // namespace quarvel::commands
