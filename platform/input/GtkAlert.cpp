/*
 * Shows the alert and returns at once; the answer comes later through the dialog's "response"
 * signal, whose handler takes over and deletes a heap copy of the caller's callback.
 */
#include "platform/input/GtkAlert.h"

#include <gtk/gtk.h>

namespace Quorvane::Platform {

namespace {
void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::function<void(int)>*>(data);
  // Button responses are their indices, from 0; GTK's own are negative, so closing the window
  // (GTK_RESPONSE_DELETE_EVENT, -4) becomes -1.
  int index = response >= 0 ? response : -1;
  // Moved out first, so that the copy and the dialog are both gone before the callback runs.
  auto callback = std::move(*done);
  delete done;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (callback)
    callback(index);
}
} // namespace

void ShowWarningAlert(const std::string& message, const std::string& informative,
                      const std::vector<std::string>& buttons, std::function<void(int)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  for (size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  if (!buttons.empty())
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse),
                   new std::function<void(int)>(std::move(done)));
  gtk_widget_show(dialog);
}

} // namespace Quorvane::Platform
