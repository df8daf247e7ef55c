// The shell's thread-crossing helpers: the event sink that posts, and the bounded monitor request.
#include "app/shell/shell.hpp"

#include <future>
#include <utility>

namespace quarvel::app {

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::hide:
      return "hide";
    case WindowOp::minimize:
      return "minimize";
    case WindowOp::show:
      return "show";
    case WindowOp::unminimize:
      return "unminimize";
    case WindowOp::focus:
      return "focus";
    case WindowOp::close:
      return "close";
  }
  return "unknown";
}

namespace {

class PostingSink final : public state::EventSink {
 public:
  explicit PostingSink(ShellPtr shell) : shell_(std::move(shell)) {}

  void push(std::string_view name, std::string payload_json) override {
    shell_->post(
        [shell = shell_, name = std::string(name), payload = std::move(payload_json)]() mutable {
          shell->push_event(name, std::move(payload));
        });
  }

 private:
  ShellPtr shell_;
};

}  // namespace

std::shared_ptr<state::EventSink> event_sink(ShellPtr shell) {
  return std::make_shared<PostingSink>(std::move(shell));
}

Result<std::vector<Monitor>> request_monitors(Shell& shell, std::chrono::milliseconds timeout) {
  // Shared with the posted closure, which may run (or be dropped) after this call has given up.
  auto promise = std::make_shared<std::promise<Result<std::vector<Monitor>>>>();
  auto answer = promise->get_future();
  // The closure holds the only promise: dropped unrun, it breaks the promise at once.
  shell.post([&shell, promise = std::move(promise)]() { promise->set_value(shell.monitors()); });
  if (answer.wait_for(timeout) != std::future_status::ready)
    return fail(ErrorKind::timeout, "monitor request: no answer from the UI thread in {} ms",
                timeout.count());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(ErrorKind::other, "monitor request: dropped, the event loop has ended");
  }
}

}  // namespace quarvel::app
