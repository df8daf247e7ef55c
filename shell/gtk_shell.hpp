// The desktop shell on GTK 3 and WebKitGTK 4.1: window "main" with its web view, the app scheme
// that serves the embedded page, the page's message channel, events, the folder picker, exit and
// restart.
//
// One GtkShell per process, made on the main thread after gtk_init_check; the main thread runs
// gtk_main and is the UI thread. Every member except post() belongs to it. post() is the one door
// from other threads: closures, command replies and events go through one FIFO that the UI thread
// drains in order. The page reaches the native side only through the script message handler, and
// only while window "main" shows the app origin; it receives data only (a reply's JSON text, an
// event's name and payload text as arguments of one fixed page function).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/context/app_context.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/command_seam.hpp"
#include "app/startup/program_identity.hpp"

// GTK and WebKit types, kept out of this header's users.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace quarvel::shell {

class GtkShell final : public app::Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // context must outlive the shell. The shell never ends the process by itself: when the event
  // loop ends (window "main" closed, or an exit request), gtk_main returns and exit_code() tells
  // the code.
  static std::shared_ptr<GtkShell> make(const context::AppContext& context,
                                        startup::ProgramIdentity identity);
  ~GtkShell() override;

  // app::Shell
  void post(std::move_only_function<void()> closure) override;
  Result<std::vector<app::Monitor>> monitors() override;
  Status create_main_window(std::uint32_t width, std::uint32_t height) override;
  bool main_window_exists() override;
  Status set_zoom(double factor) override;
  Status window(app::WindowOp op) override;
  void pick_folder(std::filesystem::path start, app::PickDone done) override;
  void push_event(std::string_view name, std::string payload_json) override;
  void request_exit(int code) override;
  Status restart() override;

  // The dispatcher of the page's commands (placeholder_dispatcher until set). UI thread, before
  // the page loads.
  void set_dispatcher(startup::CommandDispatcher dispatcher);

  // The code of the loop's end: 0 after window "main" closed, else the requested one.
  int exit_code() const { return exit_code_; }
  // Stops taking closures (after the loop has ended): later posts are dropped unrun.
  void close_door();

  // Called from the GTK signal trampolines (UI thread).
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_main_destroyed();
  void note_press(unsigned button, double x_root, double y_root, std::uint32_t time);
  void drain();

  GtkShell(const context::AppContext& context, startup::ProgramIdentity identity);

 private:
  bool shows_app_origin() const;
  // A shell operation asked by the page, after the allow-list: its reply's JSON text, or why it
  // was refused (the page's promise is rejected with the full text).
  Result<std::string> page_operation(const std::string& module, const std::string& op,
                                     const std::string& event);
  void check_thread(const char* what) const;

  const context::AppContext& context_;
  startup::CommandDispatcher dispatcher_;
  startup::ProgramIdentity identity_;
  std::thread::id ui_thread_;

  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::set<std::string> listened_;
  struct Press {
    unsigned button;
    double x_root, y_root;
    std::uint32_t time;
  };
  std::optional<Press> last_press_;
  int exit_code_ = 0;

  std::mutex queue_mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool door_open_ = true;
};

}  // namespace quarvel::shell
