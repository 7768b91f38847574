// Tessuro's entry: one GtkApplication, one window, the engine behind it.

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tessuro/engine.hpp>
#include <tessuro/helper_thread.hpp>

#include "app_identity.hpp"
#include "command_handler.hpp"
#include "commands/file_lines.hpp"
#include "commands/held_drops.hpp"
#include "commands/partial_copies.hpp"
#include "commands/quit_order.hpp"
#include "engine_host.hpp"
#include "main_window.hpp"
#include "opener.hpp"
#include "page_origin.hpp"
#include "web_view.hpp"

namespace {

using namespace tessuro::shell;

struct Shell {
  bool automation = false;
  WebViewHooks hooks;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<EngineHost> engine;
  std::unique_ptr<CommandWorker> key_line;
  FileLines file_lines;
  std::unique_ptr<CommandWorker> list_line;
  std::unique_ptr<CommandWorker> settings_line;
  GioOpener opener;
  HeldDrops held_drops;
};

Shell& shell() {
  static Shell* instance = new Shell();  // never destroyed: the process ends with _exit
  return *instance;
}

void on_activate(GtkApplication* app, gpointer) {
  Shell& s = shell();
  if (s.window) {
    // A second launch: its arguments are not used.
    s.window->focus();
    return;
  }
  // Without its frame guard any frame inside the page could run commands: no window then.
  const std::optional<std::string> guard = frame_guard_folder();
  if (!guard) {
    std::string places;
    for (const std::string& folder : frame_guard_places()) {
      places += (places.empty() ? "" : " and ") + folder;
    }
    (void)std::fprintf(stderr,
                       "Tessuro failed to start: libtessuro_frame_guard.so is missing from %s\n",
                       places.c_str());
    (void)std::fflush(nullptr);
    _exit(1);
  }
  WebKitWebContext* context = create_web_context(s.automation, *guard);
  WebKitWebView* view = create_web_view(context, s.automation, &s.hooks);
  s.window = std::make_unique<MainWindow>(app, view);
  s.hooks.dialog_parent = s.window->gtk();
  webkit_web_view_load_uri(view, std::string(kPageStart).c_str());

  // Setup runs here, before the main loop dispatches anything, so no page message can arrive
  // before the engine exists.
  std::string error;
  s.engine = EngineHost::start(*s.window, error);
  if (!s.engine) {
    (void)std::fprintf(stderr, "Tessuro could not start its job worker: %s\n", error.c_str());
    (void)std::fflush(nullptr);
    _exit(1);
  }
  // Each copy in progress is recorded there; what a killed run's copies left is cleared beside.
  const std::filesystem::path records = partial_copy_records_in(s.engine->engine()->dirs().data);
  keep_partial_copy_records(records);
  start_clearing_interrupted_copies(records);
  try {
    s.key_line = std::make_unique<CommandWorker>();
    s.list_line = std::make_unique<CommandWorker>();
    s.settings_line = std::make_unique<CommandWorker>();
  } catch (const std::system_error& e) {
    // Without their threads the commands that may wait run on the main thread.
    (void)std::fprintf(stderr, "Tessuro could not start its command threads: %s\n", e.what());
  }
  s.hooks.commands =
      make_command_handler(*s.engine, s.opener, *s.window, s.key_line.get(), &s.file_lines,
                           s.list_line.get(), s.settings_line.get(), &s.held_drops);
  // A drop that the last quit met unanswered goes to the queue as the page's drop would.
  if (std::vector<std::string> kept = s.engine->take_held_drops(); !kept.empty()) {
    s.hooks.commands("add", nlohmann::json{{"paths", std::move(kept)}},
                     kept_drop_responder(s.held_drops));
  }
  gtk_widget_show_all(GTK_WIDGET(s.window->gtk()));
}

// Started from a launcher nobody sees standard error: the same words in a native message.
// There is a display here (GTK is up) and no main loop yet, so the message runs its own.
void tell_already_running() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", "Tessuro is already running");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Its window is open already: switch to it there. To start Tessuro anew, quit the one "
      "that is running first.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessuro is already running");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

gboolean on_quit_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// Runs `act` on every window of the program (the main window, an open message or file
// dialog), each held while it runs.
template <typename Act>
void for_each_window(Act act) {
  GList* windows = gtk_window_list_toplevels();
  g_list_foreach(
      windows, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
  for (GList* w = windows; w != nullptr; w = w->next) act(GTK_WIDGET(w->data));
  g_list_free_full(windows, g_object_unref);
}

// The windows go from the screen at once, though the quit still takes its time.
void hide_windows() {
  for_each_window(gtk_widget_hide);
  gdk_display_flush(gdk_display_get_default());
}

// A thread waiting on a file of a share that stopped answering cannot be ended, not even by the
// process's end: the process lingers with it and keeps every descriptor open. So what a new
// start waits for is given back here, just before the end, instead of with the descriptors.
void give_back(GtkApplication* app) {
  Shell& s = shell();
  if (s.engine) s.engine->give_back_data_folder();
  // The bus name: a new start then owns it instead of asking this process for its window.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (bus != nullptr &&
      (g_application_get_flags(G_APPLICATION(app)) & G_APPLICATION_NON_UNIQUE) == 0) {
    GError* error = nullptr;
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    if (released != nullptr) g_variant_unref(released);
    if (error != nullptr) {
      (void)std::fprintf(stderr, "Tessuro could not give back its bus name: %s\n", error->message);
      g_error_free(error);
    }
  }
  // The windows: destroyed, and the display server waited for until it has taken them away.
  for_each_window(gtk_widget_destroy);
  gdk_display_sync(gdk_display_get_default());
}

}  // namespace

int main(int argc, char** argv) {
  Shell& s = shell();
#ifdef TESSURO_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") s.automation = true;
  }
#else
  (void)argc;  // the release program takes no arguments of its own
#endif

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    (void)std::fprintf(stderr, "Tessuro failed to start: cannot open display %s\n",
                       display != nullptr && *display != '\0' ? display : "(none set)");
    return 1;
  }

  // The main thread owns the main context for the life of the process, across
  // g_application_run and the quit after it: an engine event posted from another thread while
  // nobody owned it would run its page delivery on that thread.
  if (!g_main_context_acquire(nullptr)) {
    (void)std::fprintf(stderr,
                       "Tessuro failed to start: the main loop is taken by another thread\n");
    return 1;
  }

  // Under automation each WebDriver session starts its own instance.
  GtkApplication* app = gtk_application_new(
      kApplicationId, s.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);

  // Registered here rather than inside g_application_run, so a failure is told in our words.
  GError* registration = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &registration)) {
    (void)std::fprintf(stderr, "Tessuro failed to start: %s\n", registration->message);
    g_error_free(registration);
    return 1;
  }
  // A second launch with a session bus only asks the first to show its window (inside
  // g_application_run below). Any other launch becomes the one engine of its data folder, or
  // ends before touching it; without a bus this lock is the only guard.
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    std::string error;
    switch (EngineHost::lock_data(error)) {
      case DataLock::Held:
        break;
      case DataLock::Taken:
        (void)std::fprintf(stderr, "Tessuro is already running\n");
        tell_already_running();
        return 1;
      case DataLock::Failed:
        (void)std::fprintf(stderr, "Tessuro failed to start: %s\n", error.c_str());
        return 1;
    }
  }
  g_unix_signal_add(SIGTERM, on_quit_signal, app);
  g_unix_signal_add(SIGINT, on_quit_signal, app);

  // Only the program name: GLib ends with status 1 on any argument it does not know.
  char* program_only[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, program_only);
  hide_windows();
  // The drops not answered yet (waiting on a file, or queued behind one) are kept, as the
  // settings saves are: the next start queues them.
  std::vector<std::string> held = s.held_drops.paths();

  // Quitting takes at most 2 s in all, however long a command line or an engine thread waits.
  // Every stop begins at once; the settings saves the page sent are still written.
  std::function<void(std::chrono::steady_clock::time_point)> engine_stop;
  if (s.engine) {
    engine_stop = [engine = s.engine.get()](std::chrono::steady_clock::time_point until) {
      engine->stop(until);
    };
  }
  const QuitParts parts =
      quit_parts({s.key_line.get(), &s.file_lines, s.list_line.get(), s.settings_line.get()},
                 std::move(engine_stop));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::optional<tessuro::HelperRun> keep;
  if (s.engine) {
    // Bounded, since the data folder too may be on a mount that stopped answering.
    keep.emplace([engine = s.engine.get(), held = std::move(held)] {
      if (!engine->keep_held_drops(held)) {
        (void)std::fprintf(stderr, "Tessuro could not keep the drops it held\n");
      }
    });
  }
  (void)quit_within(parts, until);
  if (keep) (void)keep->wait_until(until);
  // A copy that has not ended is not waited for: the hidden file it had beside its target goes.
  // Bounded, since that file may be on a mount that stopped answering.
  tessuro::HelperRun partials([] { remove_partial_copies(); });
  (void)partials.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  give_back(app);
  // Engine objects are left as they are: a thread still holding one cannot block the exit.
  (void)std::fflush(nullptr);
  _exit(status);
}
