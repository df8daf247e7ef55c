// A command's answer and its reply channel, answered exactly once: the one place a command's
// failure becomes the text the page's promise is rejected with.
//
// An answer is the reply's JSON text (null or a value) or the Error the command failed with. The
// reply turns the Error into the page's text once, as the command's row says (FailureText): the
// code made from the error's kind (page_codes::page_code), or, for the few failures the page has no
// code for, the error's full text. The first answer goes to the page; a reply dropped without one
// (a task abandoned by the runtime, a body that forgot) answers dropped_reply_text, so no page
// promise waits for ever. Only restart_launcher lets go of its reply unanswered: the process ends
// instead. Move-only; one owner at a time, on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/startup/command_seam.hpp"
#include "core/base/error.hpp"
#include "core/json/writer.hpp"

namespace quarvel::commands {

// The reply's JSON text, or the failure the page is told of.
using Answer = Result<std::string>;

// How a command's failure reads to the page.
enum class FailureText {
  code,       // the code made from the error's kind
  full_text,  // the error's full text (get_state's snapshot, the folder picker's own failure, a
              // failed restart), except that a code the error carries (a refusal) stays its code
};

// The answer of a reply dropped unanswered.
inline constexpr std::string_view dropped_reply_text = "the command ended without an answer";

// null
Answer answer_null();
// The value's compact JSON text.
Answer answer_value(const json::Sorted& value);
// null when it went through, else its failure.
Answer answer(const Status& status);

// The text the page's promise is rejected with for error.
std::string page_text(const Error& error, FailureText form);

class Reply {
 public:
  explicit Reply(startup::CommandDone done, FailureText failures = FailureText::code)
      : done_(std::move(done)), failures_(failures) {}
  Reply(Reply&& other) noexcept
      : done_(std::exchange(other.done_, std::nullopt)), failures_(other.failures_) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  // The first answer goes to the page, a failure as the command's form says; later ones are
  // dropped.
  void send(Answer answer);
  // A failure of the dispatch itself (an argument the page got wrong, an exception that escaped
  // the body): its full text, whatever the command's form.
  void send_text(const Error& error);
  // Lets go of the channel without an answer (the process is about to end).
  void abandon() { done_.reset(); }
  bool answered() const { return !done_; }

 private:
  void deliver(startup::CommandAnswer answer);

  std::optional<startup::CommandDone> done_;
  FailureText failures_;
};

}  // namespace quarvel::commands
