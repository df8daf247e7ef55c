// The shell's signal handlers.
#include "shell/signals.hpp"

#include <fmt/format.h>

#include "shell/gtk_shell.hpp"

namespace quarvel::shell::signals {

namespace {

// Turns GTK and WebKit callbacks into GtkShell calls, or settles them on the spot when the answer
// is a fixed refusal. The user data is cast unchecked, so handlers that use it must be connected
// with a live GtkShell pointer. The address test here also decides which scheme requests and page
// messages GtkShell accepts, so changing it moves all those limits together.
GtkShell* of(gpointer shell) {
  return static_cast<GtkShell*>(shell);
}

}  // namespace

bool is_app_address(std::string_view address) {
  if (!address.starts_with(context::app_origin)) {
    return false;
  }
  std::string_view rest = address.substr(context::app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void scheme_request(WebKitURISchemeRequest* request, gpointer shell) {
  of(shell)->on_scheme_request(request);
}

gboolean page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer shell) {
  of(shell)->on_page_message(value, reply);
  // TRUE claims the message even if its answer comes later; on_page_message takes its own
  // reference to the reply.
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_address(uri)) {
        return FALSE;  // the default: go on
      }
      // A null address also ends here. TRUE tells WebKit that the decision has been made.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;  // no menu
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer shell) {
  // GTK reports double and triple clicks as extra event types; skipping them keeps one note per
  // real press, which start_dragging later uses.
  if (event->type == GDK_BUTTON_PRESS) {
    of(shell)->note_press(event->button, event->x_root, event->y_root, event->time);
  }
  return FALSE;  // the page gets the press too
}

void main_destroyed(GtkWidget*, gpointer shell) {
  of(shell)->on_main_destroyed();
}

void paint_background(GtkWidget* window, context::Rgba colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS wants alpha from 0 to 1, so 51 becomes 0.2; the colour channels stay as they are.
  std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", colour.red,
                                 colour.green, colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider outlives this one.
  g_object_unref(css);
}

}  // namespace quarvel::shell::signals
