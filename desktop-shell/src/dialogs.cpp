/*
 * Builds GTK native file choosers from the read options, shows them modal, and answers the page
 * asynchronously. show puts the Responder in a heap PendingDialog and passes it as the "response"
 * handler's data. on_response takes that object back, turns the chosen file or files into JSON
 * text (null when nothing was chosen), answers through the Responder, and releases the dialog.
 */
#include "dialogs.hpp"

#include "bridge_messages.hpp"
#include "raw_names.hpp"

namespace tessuro::shell {

namespace {

// Owned by the "response" handler from show onward; `multiple` decides whether the answer is an
// array or a single string.
struct PendingDialog {
  std::unique_ptr<Responder> responder;
  bool multiple = false;
};

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns) {
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    // Each DialogFilter becomes one GTK filter, shown under its name and matching any of its
    // patterns.
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

std::string file_name_text(const char* name) {
  return to_json_text(nlohmann::json(page_text_for_path(name)));
}

std::string chosen(GtkFileChooser* chooser, gint response, bool multiple);

// Adopting the pointer frees the PendingDialog when the handler returns. Any exception while
// reading the chooser or building JSON becomes null, so the responder is answered even then.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::string answer = "null";  // cancelled or closed
  try {
    answer = chosen(GTK_FILE_CHOOSER(dialog), response, pending->multiple);
  } catch (...) {
    answer = "null";
  }
  pending->responder->succeed(std::move(answer));
  // Releases the reference that gtk_file_chooser_native_new returned in run_open_dialog or
  // run_save_dialog.
  g_object_unref(dialog);
}

std::string chosen(GtkFileChooser* chooser, gint response, bool multiple) {
  std::string answer = "null";
  // Any other response, such as cancel or closing the window, leaves "null".
  if (response == GTK_RESPONSE_ACCEPT) {
    if (multiple) {
      std::vector<std::string> paths;
      // The list and its strings belong to the caller: they are copied, then freed with g_free.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = names; it != nullptr; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
      }
      g_slist_free_full(names, g_free);
      answer = to_json_text(nlohmann::json(page_texts_for_paths(paths)));
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = file_name_text(name);
      g_free(name);
    }
  }
  return answer;
}

void show(GtkFileChooserNative* dialog, std::unique_ptr<Responder> responder, bool multiple) {
  auto* pending = new PendingDialog{std::move(responder), multiple};
  // The handler is connected before the dialog is shown, so no response can come before it is in
  // place.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void run_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                     std::unique_ptr<Responder> responder) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // An empty title falls back to "Choose a folder" in folder mode and to "Open" otherwise.
  const char* title = !options.title.empty() ? options.title.c_str()
                      : options.directory    ? "Choose a folder"
                                             : "Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, parent, action, options.directory ? "_Select" : "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  // Local-only choosers return file names that gtk_file_chooser_get_filename can read.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  add_filters(GTK_FILE_CHOOSER(dialog), options.filters);
  show(dialog, std::move(responder), options.multiple);
}

void run_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                     std::unique_ptr<Responder> responder) {
  const char* title = options.title.empty() ? "Save" : options.title.c_str();
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // For example, "/tmp/clip.srt" whose folder exists starts the dialog in /tmp and proposes
  // "clip.srt". For "clip.srt", dirname gives ".", which is not absolute, so only the name is
  // proposed.
  if (!options.default_path.empty()) {
    gchar* base = g_path_get_basename(options.default_path.c_str());
    gchar* folder = g_path_get_dirname(options.default_path.c_str());
    // A bare name suggests only the name; a path also starts the dialog in its folder.
    if (g_path_is_absolute(options.default_path.c_str()) &&
        g_file_test(folder, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, folder);
    }
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
    g_free(folder);
  }
  add_filters(chooser, options.filters);
  // Save always answers with a single name.
  show(dialog, std::move(responder), false);
}

}  // namespace tessuro::shell
