// A command's reply channel, answered exactly once.
//
// A reply is null, a JSON value or, for a failure, one text the page's promise is rejected with.
// The first answer goes to the page; a reply dropped without one (a task abandoned by the runtime,
// a body that forgot) answers dropped_reply_text, so no page promise waits for ever. Only
// restart_launcher lets go of its reply unanswered: the process ends instead. Move-only; one owner
// at a time, on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/startup/command_seam.hpp"
#include "core/json/writer.hpp"

namespace quarvel::commands {

// The answer of a reply dropped unanswered.
inline constexpr std::string_view dropped_reply_text = "the command ended without an answer";

// null
startup::CommandAnswer answer_null();
// The value's compact JSON text.
startup::CommandAnswer answer_value(const json::Sorted& value);
// null for none, else the rejection with the code.
startup::CommandAnswer answer_code(const std::optional<std::string>& code);

class Reply {
 public:
  explicit Reply(startup::CommandDone done) : done_(std::move(done)) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, std::nullopt)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  // The first answer goes to the page; later ones are dropped.
  void send(startup::CommandAnswer answer);
  // Lets go of the channel without an answer (the process is about to end).
  void abandon() { done_.reset(); }
  bool answered() const { return !done_; }

 private:
  std::optional<startup::CommandDone> done_;
};

}  // namespace quarvel::commands
