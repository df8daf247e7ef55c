// The GTK shell's life, its FIFO to the UI thread, window "main" and its operations, the monitors
// and the exit request.
#include "shell/gtk_shell.hpp"

#include <cassert>
#include <utility>

#include "shell/compat.hpp"
#include "shell/signals.hpp"

namespace quarvel::shell {

namespace {

// The idle source that drains the FIFO holds the shell weakly: a drain scheduled after the shell
// is gone does nothing.
gboolean drain_once(gpointer data) {
  if (auto shell = static_cast<std::weak_ptr<GtkShell>*>(data)->lock()) {
    shell->drain();
  }
  return G_SOURCE_REMOVE;
}

void free_weak(gpointer data) {
  delete static_cast<std::weak_ptr<GtkShell>*>(data);
}

}  // namespace

std::shared_ptr<GtkShell> GtkShell::make(const context::AppContext& context,
                                         startup::ProgramIdentity identity) {
  return std::make_shared<GtkShell>(context, std::move(identity));
}

GtkShell::GtkShell(const context::AppContext& context, startup::ProgramIdentity identity)
    : context_(context),
      dispatcher_(startup::placeholder_dispatcher()),
      identity_(std::move(identity)),
      ui_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  close_door();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  // The web context keeps the scheme handler's pointer to this shell: it is kept alive and never
  // asked again once the view is gone.
}

void GtkShell::set_dispatcher(startup::CommandDispatcher dispatcher) {
  check_thread("set_dispatcher");
  dispatcher_ = std::move(dispatcher);
}

void GtkShell::check_thread([[maybe_unused]] const char* what) const {
  assert(std::this_thread::get_id() == ui_thread_ && what);
}

void GtkShell::post(std::move_only_function<void()> closure) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!door_open_) {
      return;  // the closure is destroyed unrun
    }
    queue_.push_back(std::move(closure));
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_once, new std::weak_ptr<GtkShell>(weak_from_this()),
                    free_weak);
  }
}

void GtkShell::drain() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& closure : batch) {
    closure();
  }
}

void GtkShell::close_door() {
  std::deque<std::move_only_function<void()>> dropped;
  std::lock_guard lock(queue_mutex_);
  door_open_ = false;
  dropped.swap(queue_);
}

Result<std::vector<app::Monitor>> GtkShell::monitors() {
  check_thread("monitors");
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return fail(ErrorKind::other, "monitors: no display");
  }
  // The primary monitor, else the one at the screen origin.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr) {
    primary = gdk_display_get_monitor_at_point(display, 0, 0);
  }
  std::vector<app::Monitor> list;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);  // logical units in GTK 3
    int scale = gdk_monitor_get_scale_factor(m);
    list.push_back({static_cast<std::uint32_t>(g.width * scale),
                    static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale),
                    m == primary});
  }
  return list;
}

Status GtkShell::create_main_window(std::uint32_t width, std::uint32_t height) {
  check_thread("create_main_window");
  if (window_ != nullptr) {
    return fail(ErrorKind::invalid, "window main exists already");
  }
  const context::WindowConfig& config = context_.windows.front();
  web_context_ = webkit_web_context_new_ephemeral();
  std::string scheme(context::app_scheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), signals::scheme_request,
                                         this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context_), scheme.c_str());

  content_ = webkit_user_content_manager_new();
  std::string allow = scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string bridge(context_.bridge_script);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-with-reply-received::quarvel",
                   G_CALLBACK(signals::page_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quarvel",
                                                                              nullptr)) {
    return fail(ErrorKind::other, "register the page's message handler");
  }

  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                  "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is painted on the processor into one buffer, with no layers composited through GL.
  // Composited, each frame that moves anything is a full composite and read-back through the GL
  // driver, about 25 ms of processor without a graphics card whatever moved; under load those
  // frames fell seconds behind the page, and a view stayed on screen half drawn (a column missing,
  // or lying over the next one) for seconds.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                     config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(signals::decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(signals::refuse_context_menu), this);
  g_signal_connect(view_, "create", G_CALLBACK(signals::refuse_new_view), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(signals::button_press), this);
  gtk_drag_dest_unset(view_);  // nothing can be dropped on the page
  gtk_widget_set_size_request(view_, static_cast<gint>(width), static_cast<gint>(height));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  if (config.center) {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  signals::paint_background(window_, config.background);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  g_signal_connect(window_, "destroy", G_CALLBACK(signals::main_destroyed), this);

  std::string start = std::string(context::app_origin) + "/" + std::string(config.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), start.c_str());
  gtk_widget_show_all(window_);
  return {};
}

bool GtkShell::main_window_exists() {
  check_thread("main_window_exists");
  return window_ != nullptr;
}

Status GtkShell::set_zoom(double factor) {
  check_thread("set_zoom");
  if (view_ == nullptr) {
    return fail(ErrorKind::invalid, "zoom: no window main");
  }
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), factor);
  return {};
}

Status GtkShell::window(app::WindowOp op) {
  check_thread("window");
  if (window_ == nullptr) {
    return fail(ErrorKind::invalid, "{}: no window main", app::window_op_name(op));
  }
  GtkWindow* w = GTK_WINDOW(window_);
  switch (op) {
    case app::WindowOp::hide:
      gtk_widget_hide(window_);
      break;
    case app::WindowOp::minimize:
      gtk_window_iconify(w);
      break;
    case app::WindowOp::show:
      gtk_widget_show(window_);
      break;
    case app::WindowOp::unminimize:
      gtk_window_deiconify(w);
      break;
    case app::WindowOp::focus:
      gtk_window_present(w);
      break;
    case app::WindowOp::close:
      gtk_window_close(w);
      break;
  }
  return {};
}

void GtkShell::on_main_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  // The last window closed: the loop ends with code 0, as after an exit request.
  request_exit(0);
}

void GtkShell::request_exit(int code) {
  check_thread("request_exit");
  exit_code_ = code;
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

void GtkShell::note_press(unsigned button, double x_root, double y_root, std::uint32_t time) {
  last_press_ = Press{button, x_root, y_root, time};
}

}  // namespace quarvel::shell
