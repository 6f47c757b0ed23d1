/*
 * Shows a dialog request as a GTK message box or a native file chooser and answers the call from
 * the dialog's response signal. show_dialog picks the path by the request's kind. Both paths
 * return while the dialog is still open, so the call moves to the heap for the signal handler,
 * while the request is read only before the return. A message answers true or false; a chooser
 * answers a path, an array of paths, or null when cancelled.
 */
#include "shell/gtk/dialogs.h"

namespace kelmo::shell::gtk {

namespace {

GtkMessageType message_type(const std::string& level) {
  if (level == "warning") return GTK_MESSAGE_WARNING;
  if (level == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void show_message(GtkWindow* parent, const DialogRequest& request, Call call) {
  // The text goes through "%s" so that a percent sign in the message is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(request.level), GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        request.ok_label.empty() ? "_OK" : request.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The connection owns the heap Call: its destroy notify frees it when the dialog goes away, even
  // if the parent's end takes the dialog down without a response.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        // Any other response, such as closing the dialog's window, answers false.
        static_cast<Call*>(data)->responder.resolve(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new Call(std::move(call)), +[](gpointer data, GClosure*) { delete static_cast<Call*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // "png" becomes "*.png", so extensions come without their dot; a lone "*" is kept and
      // matches every file.
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

void start_at(GtkFileChooser* chooser, const DialogRequest& request) {
  if (request.default_path.empty()) return;
  const char* path = request.default_path.c_str();
  if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path);
  } else if (request.kind == DialogRequest::Kind::kSave) {
    // For /home/a/report.txt this opens /home/a and proposes report.txt; the name is proposed even
    // when the folder does not exist.
    gchar* folder = g_path_get_dirname(path);
    gchar* name = g_path_get_basename(path);
    if (g_file_test(folder, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  } else {
    gtk_file_chooser_set_filename(chooser, path);
  }
}

struct Choice {
  Call call;
  bool multiple = false;
};

void on_chosen(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  ojson answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (choice->multiple) {
      answer = ojson::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item != nullptr; item = item->next) {
        // The cast makes the JSON value a string with its own copy of the text, so the list can be
        // freed afterwards.
        answer.push_back(static_cast<const char*>(item->data));
      }
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  choice->call.responder.resolve(std::move(answer));
  // Unlike the message box, this connection has no destroy notify, so the handler frees the choice
  // itself and drops the reference that show_chooser got by creating the dialog.
  delete choice;
  g_object_unref(dialog);
}

void show_chooser(GtkWindow* parent, const DialogRequest& request, Call call) {
  const bool save = request.kind == DialogRequest::Kind::kSave;
  const GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                : GTK_FILE_CHOOSER_ACTION_OPEN);
  const char* title = !request.title.empty() ? request.title.c_str()
                      : save                 ? "Save File"
                      : request.directory    ? "Open Folder"
                                             : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, !save && request.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  start_at(chooser, request);
  // Same condition as the selection mode above: a save request with multiple set still answers one
  // path, not an array.
  auto* choice = new Choice{std::move(call), !save && request.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chosen), choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_dialog(GtkWindow* parent, DialogRequest request, Call call) {
  if (request.kind == DialogRequest::Kind::kMessage) {
    show_message(parent, request, std::move(call));
  } else {
    show_chooser(parent, request, std::move(call));
  }
}

}  // namespace kelmo::shell::gtk
