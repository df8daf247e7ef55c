// quarvel-launcher-driven: the program exactly as shipped (its start-up, shell, command table,
// tasks and its own embedded page) plus a driver channel for the session tests. Built for tests
// only. The channel is a Unix socket named by QUARVEL_DRIVER_SOCKET; each request is one JSON
// line, each answer one JSON line ({"ok": value} or {"error": text}):
//   {"op": "js", "body": "..."}    runs body as an async function in the page's own world (a
//                                  returned promise is awaited) and answers its JSON value
//   {"op": "pick", "folder": "…"}  answers the open folder picker with that folder
// Both run on the UI thread. The page's own controls do the rest: the session clicks the buttons
// the player would, so the real page logic, bridge and commands run.
#include "tests/shell/launcher_driver.hpp"

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/program/program_parts.hpp"
#include "shell/run_launcher.hpp"

namespace {

using nlohmann::json;

// A request that never gets its answer ends the channel, not the program.
constexpr auto answer_limit = std::chrono::seconds(120);

struct Pending {
  json request;
  std::promise<json> answer;
};

json failure(std::string text) {
  return json{{"error", std::move(text)}};
}

// The toplevel of this process whose child is the web view, or null while there is none.
WebKitWebView* find_view() {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at != nullptr && found == nullptr; at = at->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(all);
  return found;
}

GtkWidget* find_picker() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at != nullptr && found == nullptr; at = at->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      found = GTK_WIDGET(at->data);
    }
  }
  g_list_free(all);
  return found;
}

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    pending->answer.set_value(failure(error != nullptr ? error->message : "no value"));
    g_clear_error(&error);
    return;
  }
  json out = nullptr;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_json(value, 0);
    out = text != nullptr ? json::parse(text, nullptr, false) : json("(no JSON form)");
    g_free(text);
  }
  g_object_unref(value);
  pending->answer.set_value(json{{"ok", std::move(out)}});
}

// UI thread.
gboolean run_request(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const std::string op = pending->request.value("op", "");
  if (op == "js") {
    WebKitWebView* view = find_view();
    if (view == nullptr) {
      pending->answer.set_value(failure("no web view yet"));
      delete pending;
      return G_SOURCE_REMOVE;
    }
    const std::string body = pending->request.value("body", "");
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &script_done, pending);
    return G_SOURCE_REMOVE;
  }
  if (op == "pick") {
    GtkWidget* picker = find_picker();
    if (picker == nullptr) {
      pending->answer.set_value(failure("no folder picker open"));
    } else {
      // The dialog changes folder in steps of its own: it is answered only once it shows the
      // folder (the caller asks again until then).
      const std::string folder = pending->request.value("folder", "");
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
      const bool there = current != nullptr && folder == current;
      g_free(current);
      if (there) {
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
        pending->answer.set_value(json{{"ok", folder}});
      } else {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), folder.c_str());
        pending->answer.set_value(failure("the folder picker is not there yet"));
      }
    }
    delete pending;
    return G_SOURCE_REMOVE;
  }
  pending->answer.set_value(failure("unknown op " + op));
  delete pending;
  return G_SOURCE_REMOVE;
}

bool write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One connection at a time, one request at a time, until the peer hangs up.
void serve(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      bool ok = true;
      for (std::size_t nl = buffer.find('\n'); ok && nl != std::string::npos;
           nl = buffer.find('\n')) {
        auto* pending = new Pending{json::parse(buffer.substr(0, nl), nullptr, false), {}};
        buffer.erase(0, nl + 1);
        std::future<json> answer = pending->answer.get_future();
        g_main_context_invoke(nullptr, &run_request, pending);
        json reply = answer.wait_for(answer_limit) == std::future_status::ready
                         ? answer.get()
                         : failure("no answer from the UI thread");
        ok = write_all(fd, reply.dump() + "\n");
      }
      if (!ok) {
        break;
      }
    }
    close(fd);
  }
}

void start_channel() {
  const char* path = std::getenv("QUARVEL_DRIVER_SOCKET");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    return;
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  unlink(path);  // a socket left by a killed run
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    return;
  }
  std::thread(&serve, listener).detach();
}

}  // namespace

namespace quarvel::testing {

int run_driven_launcher(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  start_channel();
  shell::run_launcher(argc, argv, program::program_parts());
}

}  // namespace quarvel::testing
