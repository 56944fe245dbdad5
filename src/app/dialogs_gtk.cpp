// The folder picker and the message box through GTK 3.
//
// GTK is initialised on first use only, so a launcher that never opens a
// dialog never connects GTK to the display. GTK must not change the process
// locale (number formatting of the logs and the settings file stays "C"), so
// gtk_disable_setlocale() comes before gtk_init_check(). After a dialog closes
// its remaining events (unmap, destroy) are handled at once, so the dialog
// disappears before the caller goes back to drawing.
#include "app/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "core/log.hpp"

namespace tervane::app::dialogs {

namespace {

// True once GTK has a display; false when there is none (tried once).
bool gtk_ready() {
  static const bool ready = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

void pump_events() {
  while (gtk_events_pending() != FALSE) gtk_main_iteration_do(FALSE);
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start) {
  if (!gtk_ready()) {
    log::warn(log::Target::app, "cannot open the folder picker: no display");
    return std::nullopt;
  }
  const std::string title_text(title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title_text.c_str(), nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  gtk_file_chooser_set_create_folders(as_chooser, TRUE);
  if (!start.empty()) {
    const std::filesystem::path folder = nearest_existing_folder(start);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(as_chooser, folder.c_str());
  }

  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(as_chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
  pump_events();
  return chosen;
}

namespace {

// A modal message dialog with one OK button, centred and above other windows;
// returns once it is dismissed.
void run_message_dialog(GtkMessageType type, const std::string& title, const std::string& body) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  pump_events();
}

}  // namespace

void message_box(std::string_view title, std::string_view text) {
  const std::string title_text(title);
  const std::string body(text);
  if (!gtk_ready()) {
    std::fprintf(stderr, "%s: %s\n", title_text.c_str(), body.c_str());
    std::fflush(stderr);
    return;
  }
  run_message_dialog(GTK_MESSAGE_INFO, title_text, body);
}

void error_box(std::string_view title, std::string_view text) {
  if (!gtk_ready()) return;  // standard error has the text already
  run_message_dialog(GTK_MESSAGE_ERROR, std::string(title), std::string(text));
}

}  // namespace tervane::app::dialogs
