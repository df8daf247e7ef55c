// The answer forms, the page's text of a failure and the reply channel.
#include "app/commands/reply.hpp"

#include <utility>

#include "app/page_codes/page_codes.hpp"

namespace quarvel::commands {

// Turns a command's outcome into an answer and hands it to the page through one channel. Both send
// calls and the destructor end in deliver, which does nothing once done_ is empty, as it is after
// an answer, an abandon or a move.
Answer answer_null() {
  return std::string("null");
}

Answer answer_value(const json::Sorted& value) {
  return json::write_compact(value);
}

Answer answer(const Status& status) {
  if (!status)
    return fail(status.error());
  return answer_null();
}

std::string page_text(const Error& error, FailureText form) {
  if (form == FailureText::full_text && !page_codes::carries_code(error))
    return error.full_text();
  return page_codes::page_code(error);
}

Reply::~Reply() {
  deliver(std::unexpected(std::string(dropped_reply_text)));
}

void Reply::send(Answer answer) {
  if (answer)
    deliver(std::move(*answer));
  else
    deliver(std::unexpected(page_text(answer.error(), failures_)));
}

void Reply::send_text(const Error& error) {
  deliver(std::unexpected(error.full_text()));
}

void Reply::deliver(startup::CommandAnswer answer) {
  if (!done_)
    return;
  auto done = std::move(*done_);
  // Emptied before the call, so a callback that comes back to this reply finds it answered.
  done_.reset();
  done(std::move(answer));
}

}  // namespace quarvel::commands
