// The reply channel and the answer forms.
#include "app/commands/reply.hpp"

#include <utility>

namespace quarvel::commands {

startup::CommandAnswer answer_null() {
  return std::string("null");
}

startup::CommandAnswer answer_value(const json::Sorted& value) {
  return json::write_compact(value);
}

startup::CommandAnswer answer_code(const std::optional<std::string>& code) {
  if (code)
    return std::unexpected(*code);
  return answer_null();
}

Reply::~Reply() {
  if (done_)
    (*done_)(std::unexpected(std::string(dropped_reply_text)));
}

void Reply::send(startup::CommandAnswer answer) {
  if (!done_)
    return;
  auto done = std::move(*done_);
  done_.reset();
  done(std::move(answer));
}

}  // namespace quarvel::commands
