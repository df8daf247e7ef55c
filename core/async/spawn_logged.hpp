// Starting a coroutine nobody awaits, without losing what escapes from it.
//
// asio::detached drops an escaped exception silently; spawn_logged turns it into an Error and the
// log line "launcher: {what}: {error}" instead. The task runs on the given executor; nothing
// waits for it, and it keeps whatever it needs alive by value.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "core/async/executors.hpp"
#include "core/base/error.hpp"

namespace quarvel::async {

// Logs "launcher: {full text}" (the escaped error names its task first).
void log_escaped(const Error& error);

inline void spawn_logged(const SerialExecutor& executor, asio::awaitable<void> task,
                         std::string what) {
  asio::co_spawn(executor.get(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e)
      log_escaped(escaped_error(what, e));
  });
}

}  // namespace quarvel::async
