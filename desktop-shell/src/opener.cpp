#include "opener.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace tessuro::shell {

namespace {

std::optional<std::string> launch(const char* uri) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(context), &error);
  g_object_unref(context);
  if (ok) return std::nullopt;
  std::string text = error != nullptr ? error->message : "The system could not open it";
  g_clear_error(&error);
  return text;
}

// A path the page handed over must name exactly what it says: no NUL cutting it short.
std::optional<std::string> check_path(const std::string& path) {
  if (path.empty()) return "No path was given";
  if (path.find('\0') != std::string::npos) return "The path holds a NUL character";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GioOpener::open_uri(const std::string& uri) {
  if (uri.find('\0') != std::string::npos) return "The address holds a NUL character";
  return launch(uri.c_str());
}

std::optional<std::string> GioOpener::open_path(const std::string& path) {
  if (auto bad = check_path(path)) return bad;
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  auto result = launch(uri);
  g_free(uri);
  g_object_unref(file);
  return result;
}

namespace {

struct Reveal {
  GFile* file;
  Opener::Done done;

  ~Reveal() { g_object_unref(file); }
};

// No file manager that selects items: open the folder that holds the file.
std::optional<std::string> open_folder_of(GFile* file) {
  GFile* parent = g_file_get_parent(file);
  GFile* target = parent != nullptr ? parent : file;
  gchar* uri = g_file_get_uri(target);
  auto result = launch(uri);
  g_free(uri);
  if (parent != nullptr) g_object_unref(parent);
  return result;
}

// The file manager is there but did not answer in time: it may still be starting and show
// the file later, so opening the folder as well could give a second window.
bool still_starting(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    reveal->done(std::nullopt);
    return;
  }
  const bool waiting = still_starting(error);
  g_clear_error(&error);
  reveal->done(waiting ? std::optional<std::string>("The file manager did not answer")
                       : open_folder_of(reveal->file));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) {
    reveal->done(open_folder_of(reveal->file));
    return;
  }
  gchar* uri = g_file_get_uri(reveal->file);
  const gchar* uris[] = {uri, nullptr};
  // The default time limit: a file manager started by the bus may be slow to answer.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_shown, reveal.release());
  g_free(uri);
  g_object_unref(bus);
}

}  // namespace

void GioOpener::reveal(const std::string& path, Done done) {
  if (auto bad = check_path(path)) {
    done(std::move(bad));
    return;
  }
  // The command checked the file off the main thread; nothing here waits on it or the bus.
  auto* reveal = new Reveal{g_file_new_for_path(path.c_str()), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal);
}

}  // namespace tessuro::shell
