// Dialogs and the clipboard, on the UI thread.
#include <gtk/gtk.h>

#include "desktop/desktop.h"

namespace velora::desktop {

void errorDialog(const std::string& caption, const std::string& text) {
  // GTK reads this argument as a printf format, so text goes in through "%s"; a percent sign in it
  // would otherwise be taken for a conversion.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(d), "velora-monitor");
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // Runs a main loop of its own, so other UI-thread callbacks can still run while the box is open.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

std::optional<std::filesystem::path> saveReportDialog(const std::string& suggestedName) {
  std::optional<std::filesystem::path> answer;
  GtkWidget* d = gtk_file_chooser_dialog_new(
      "Save network report", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  // The two forms the report comes in, PDF first.
  for (const auto& [label, pattern] :
       {std::pair{"PDF report", "*.pdf"}, {"HTML report", "*.html"}}) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, label);
    gtk_file_filter_add_pattern(f, pattern);
    gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the filter over
  }
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Fills in the name field only; the file need not exist yet.
  gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  // The window is another process: the dialog keeps itself above it.
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // Cancel, Escape and closing the dialog give other responses and leave answer empty.
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      // The path is the name as it stands in the dialog: choosing the HTML filter adds no ".html".
      // It is copied before the chooser's string is freed.
      answer = std::filesystem::path(name);
      g_free(name);
    }
  }
  // gtk_dialog_run leaves the dialog in place, so it is destroyed here on either outcome, after
  // the name has been read from it.
  gtk_widget_destroy(d);
  return answer;
}

bool setClipboard(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return false;
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  // Asks a clipboard manager, where one runs, to keep the text beyond this process.
  gtk_clipboard_store(cb);
  return true;
}

}  // namespace velora::desktop
