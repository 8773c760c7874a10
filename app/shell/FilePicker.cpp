/*
 * Shows GTK's native chooser and turns its response signal into one callback with the chosen
 * paths, with the kiosk rule applied before any picker opens.
 */
#include "app/shell/FilePicker.h"

#include <gtk/gtk.h>

#include <memory>

namespace Quorvane::Shell {

void GtkFilePicker::Pick(GtkWidget* parent, bool multiple, Done done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent ? GTK_WINDOW(parent) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The signal carries a single pointer, so `done` waits on the heap. The handler deletes it, so
  // it must run no more than once.
  auto* held = new Done(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<Done> answer(static_cast<Done*>(data));
                     std::vector<std::string> files;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and each name in it belong to the caller, so both are freed
                       // after copying.
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n; n = n->next) {
                         files.emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     (*answer)(std::move(files));
                     // Drops the reference from gtk_file_chooser_native_new; until then nothing
                     // else here keeps the chooser.
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void PickFilesFor(FilePicker& picker, KioskServices* kiosk, GtkWidget* window, bool multiple,
                  FilePicker::Done done) {
  // The refusal looks like a cancel to the page: `done` gets an empty list, before this function
  // returns.
  if (!window || (kiosk && kiosk->LockdownOn())) {
    done({});
    return;
  }
  picker.Pick(window, multiple, std::move(done));
}

} // namespace Quorvane::Shell
