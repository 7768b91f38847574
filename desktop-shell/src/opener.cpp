#include "shell.hpp"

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

std::optional<std::string> GioOpener::reveal(const std::string& path) {
  if (auto bad = check_path(path)) return bad;
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, &error);
  if (info == nullptr) {
    std::string text = error->message;
    g_clear_error(&error);
    g_object_unref(file);
    return text;
  }
  g_object_unref(info);

  gchar* uri = g_file_get_uri(file);
  std::optional<std::string> result;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (!shown) {
    // No file manager that selects items: open the folder that holds it.
    GFile* parent = g_file_get_parent(file);
    if (parent != nullptr) {
      gchar* parent_uri = g_file_get_uri(parent);
      result = launch(parent_uri);
      g_free(parent_uri);
      g_object_unref(parent);
    } else {
      result = launch(uri);
    }
  }
  g_free(uri);
  g_object_unref(file);
  return result;
}

}  // namespace tessuro::shell
