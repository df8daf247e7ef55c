// The GTK and WebKit signal handlers of the shell. Each one only reads its arguments and hands
// them to the GtkShell it was connected with (UI thread), or answers a refusal itself.
#pragma once

#include "app/context/app_context.hpp"
#include "shell/compat.hpp"

namespace quarvel::shell::signals {

void scheme_request(WebKitURISchemeRequest* request, gpointer shell);
gboolean page_message(WebKitUserContentManager* manager, JSCValue* value,
                      WebKitScriptMessageReply* reply, gpointer shell);
// Denies every navigation of any frame off the app origin and every new window.
gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer shell);
gboolean refuse_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                             WebKitHitTestResult* hit, gpointer shell);
GtkWidget* refuse_new_view(WebKitWebView* view, WebKitNavigationAction* action, gpointer shell);
gboolean button_press(GtkWidget* widget, GdkEventButton* event, gpointer shell);
void main_destroyed(GtkWidget* window, gpointer shell);

// The window's own background colour (shown before the page paints).
void paint_background(GtkWidget* window, context::Rgba colour);

// Whether an address lies on the app origin ("quarvel://app", then the end, "/", "?" or "#").
bool is_app_address(std::string_view address);

}  // namespace quarvel::shell::signals
