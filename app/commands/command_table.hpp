// The page's 20 commands: their names, their kind, their arguments in extraction order and their
// bodies.
//
// The table is the one list the dispatcher matches names against (exactly, byte for byte) and the
// one place that says which argument each command extracts, in which order and of which type. The
// bodies are declared in command_bodies.hpp; the table holds no state.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "app/commands/reply.hpp"

namespace quarvel::commands {

// sync: runs on the UI thread and answers before the dispatcher returns. async: its own task on
// the serial runtime, answering when it ends.
enum class CommandKind { sync, async };

// What an argument is. The shared Launcher ("l") and the application handle ("app") come from the
// shell and are always there; the others are members of the page's argument object.
enum class ArgType {
  launcher,  // "l"
  app,       // "app"
  news_rev,  // a non-negative integer that fits 64 bits, null, or absent
  text,      // a string
  boolean,   // true or false
  any,       // any JSON value, but present
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandEnv;
class Arguments;

// A synchronous body: answers on the reply before it returns (restart_launcher alone lets go of
// it). An asynchronous body: the command's task, once its arguments checked; its answer goes to the
// reply when it ends.
using SyncBody = void (*)(const CommandEnv& env, const Arguments& args, Reply& reply);
using AsyncBody = asio::awaitable<Answer> (*)(CommandEnv env, Arguments args);

// One command: exactly one of the two bodies is set, and it says the kind. failures says how the
// command's failure reads to the page: its code, or (get_state, pick_install_dir,
// restart_launcher) the full text of a failure the page has no code for.
struct CommandRow {
  std::string_view name;
  std::span<const ArgSpec> args;
  SyncBody sync_body = nullptr;
  AsyncBody async_body = nullptr;
  FailureText failures = FailureText::code;

  CommandKind kind() const { return sync_body ? CommandKind::sync : CommandKind::async; }
};

inline constexpr std::size_t command_count = 20;

// Every command in the table's order.
std::span<const CommandRow, command_count> command_table();

// The row whose name equals name exactly, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace quarvel::commands
