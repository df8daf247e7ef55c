// The page's messages to the native side, read once.
//
// A message is one JSON object: {"kind": "call", "cmd": name, "args": {...}} for a command, or
// {"kind": "op", "module", "op", "event"} for an operation of the window or the event listeners.
// read_page_message walks it once with the one strict JSON reader: its text members are read (one
// that is not text reads as empty, a repeated key keeps its later value), other members are
// skipped, and the members of the argument object are found without being read, each as the place
// of its value in the message's text. A command then reads each argument its row names once, as
// its type (app/commands/arguments.hpp), so an argument's error points into its own value.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::startup {

// A command's argument object as the page sent it: the text, and where each member's value is in
// it; or, when it is no object, the reading error that every argument of the command answers.
class PageArgs {
 public:
  // An argument object on its own (the JSON text of the "args" member).
  static PageArgs read(std::string args_json);

  // The JSON text of member key's value (a repeated key keeps its later value); none when absent.
  std::optional<std::string_view> member(std::string_view key) const;
  // Why the arguments are no object ("invalid type: sequence, expected a map at line 1 column 0").
  const std::optional<std::string>& unreadable() const { return unreadable_; }
  // The arguments' JSON text, as the page sent it.
  std::string_view text() const;

 private:
  friend class PageMessageReader;
  using Places = std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>>;

  std::string message_;  // the text the places point into
  std::size_t from_ = 0;
  std::size_t to_ = 0;
  Places members_;  // [from, to) of each member's value
  std::optional<std::string> unreadable_;
};

struct PageMessage {
  std::string kind;
  std::string cmd;
  std::string module;
  std::string op;
  std::string event;
  std::optional<PageArgs> args;  // present when the message has "args"
};

// The message, or none when the text is no message of the bridge: no JSON value within
// constants::max_outside_bytes, not an object, anything after it, a member that does not read.
std::optional<PageMessage> read_page_message(std::string text);

}  // namespace quarvel::startup
