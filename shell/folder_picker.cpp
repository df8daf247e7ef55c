// The folder picker: GtkFileChooserNative in folder mode, answered through its response signal so
// that no loop runs nested inside a message handler.
#include <memory>
#include <system_error>

#include "shell/compat.hpp"
#include "shell/gtk_shell.hpp"

namespace quarvel::shell {

namespace {

void picked(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<app::PickDone*>(data);
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {  // none for a file that is not local
        folder = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  if (*done) {
    (*done)(std::move(folder));
    *done = nullptr;
  }
  g_object_unref(dialog);  // the done callable goes with it
}

}  // namespace

void GtkShell::pick_folder(std::filesystem::path start, app::PickDone done) {
  check_thread("pick_folder");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(start, ec);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!ec) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), absolute.c_str());
  }
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(picked), new app::PickDone(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<app::PickDone*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quarvel::shell
