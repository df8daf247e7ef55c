// The GTK main loop of a window test or benchmark that holds the shell in its own process: runs
// until a condition holds, bounded in time and turns, and finds the shell's web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace quarvel::testing {

// Runs the main loop until done() holds, at most limit; false when the limit ended it. A tick
// wakes the loop at least every 50 ms, so the clock is read that often.
[[nodiscard]] inline bool run_loop_until(const std::function<bool()>& done,
                                         std::chrono::milliseconds limit) {
  // Only a bound on the loop's turns; the time limit is the one that counts.
  constexpr int max_turns = 10'000'000;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  for (int turn = 0; !ok && turn < max_turns && std::chrono::steady_clock::now() < deadline;
       ++turn) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// The web view of the shell's window (the only window of this process), or null.
inline WebKitWebView* main_web_view() {
  WebKitWebView* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
      found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

}  // namespace quarvel::testing
