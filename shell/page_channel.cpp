// What passes between the page and the native side: the app scheme's answers, the page's
// messages (commands and shell operations) with their replies, and the events.
#include <fmt/format.h>

#include <utility>

#include "app/context/page_request.hpp"
#include "app/startup/page_message.hpp"
#include "shell/compat.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/signals.hpp"

namespace quarvel::shell {

namespace {

// The page function that receives every event, with the name and the payload text as arguments.
constexpr std::string_view deliver_function = "__quarvelDeliver";

// A reply still owed to the page. WebKit's objects belong to the UI thread: a reply dropped on
// another thread (the loop has ended, the process is going) is left to the process's end.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* jsc)
      : reply_(webkit_script_message_reply_ref(reply)),
        jsc_(JSC_CONTEXT(g_object_ref(jsc))),
        ui_(std::this_thread::get_id()) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (std::this_thread::get_id() == ui_) {
      webkit_script_message_reply_unref(reply_);
      g_object_unref(jsc_);
    }
  }

  void answer(const startup::CommandAnswer& a) {
    if (a) {
      JSCValue* value = jsc_value_new_string(jsc_, a->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, a.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::thread::id ui_;
};

}  // namespace

bool GtkShell::shows_app_origin() const {
  if (view_ == nullptr) {
    return false;
  }
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  return uri != nullptr && signals::is_app_address(uri);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  // The whole address is read, not WebKit's path, so that escapes are decoded exactly once, here.
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!signals::is_app_address(uri)) {
    compat::refuse_scheme_request(request, "not the app origin");
    return;
  }
  auto response = context::serve_page(*context_.page_files, context::address_path(uri));
  if (!response) {
    compat::refuse_scheme_request(request, "no such page file");
    return;
  }
  compat::finish_scheme_request(request, std::move(response->body), response->content_type,
                                response->policy);
}

void GtkShell::on_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  check_thread("on_page_message");
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  if (!shows_app_origin()) {
    pending->answer(std::unexpected("refused: window main does not show the app origin"));
    return;
  }
  // The message is read once, here; a command's arguments go on as that reading found them.
  std::optional<startup::PageMessage> message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = startup::read_page_message(text);
    g_free(text);
  }
  if (!message) {
    pending->answer(std::unexpected("refused: not a message of the bridge"));
    return;
  }
  if (message->kind == "op") {
    auto done = page_operation(message->module, message->op, message->event);
    pending->answer(done ? startup::CommandAnswer(std::move(*done))
                         : std::unexpected(done.error().full_text()));
    return;
  }
  if (message->kind != "call" || !message->args) {
    pending->answer(std::unexpected("refused: not a message of the bridge"));
    return;
  }
  // The answer may come from any thread; it goes back through the FIFO, after every event posted
  // before it.
  std::weak_ptr<GtkShell> weak = weak_from_this();
  dispatcher_(message->cmd, std::move(*message->args),
              [weak, pending = std::shared_ptr<PendingReply>(std::move(pending))](
                  startup::CommandAnswer answer) mutable {
                if (auto shell = weak.lock()) {
                  shell->post([pending = std::move(pending), answer = std::move(answer)] {
                    pending->answer(answer);
                  });
                }
              });
}

Result<std::string> GtkShell::page_operation(const std::string& module, const std::string& op,
                                             const std::string& event) {
  const context::WindowConfig& config = context_.windows.front();
  if (!context_.permissions.allows(module, op, config.label, context::app_origin)) {
    return fail(ErrorKind::invalid, "{}.{} not allowed", module, op);
  }
  if (module == "event") {
    if (op == "listen") {
      listened_.insert(event);
    } else {
      listened_.erase(event);
    }
    return "null";
  }
  if (window_ == nullptr) {
    return fail(ErrorKind::invalid, "{}.{}: no window main", module, op);
  }
  GtkWindow* w = GTK_WINDOW(window_);
  if (op == "close") {
    gtk_window_close(w);
  } else if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  } else if (op == "start_dragging" && last_press_) {
    gtk_window_begin_move_drag(w, static_cast<gint>(last_press_->button),
                               static_cast<gint>(last_press_->x_root),
                               static_cast<gint>(last_press_->y_root), last_press_->time);
  }
  return "null";
}

void GtkShell::push_event(std::string_view name, std::string payload_json) {
  check_thread("push_event");
  if (!shows_app_origin() || !listened_.contains(std::string(name))) {
    return;  // nobody listens: dropped, as the page would drop it
  }
  compat::call_page_function(WEBKIT_WEB_VIEW(view_), deliver_function, name, payload_json);
}

}  // namespace quarvel::shell
