#include "notifier.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "app_identity.hpp"
#include "notification_text.hpp"

namespace tessuro::shell {

namespace {

struct Request {
  std::string title, body;
};

// Runs on the pool's one thread: notifications go out one at a time, in order.
void show_now(gpointer data, gpointer) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  if (!notify_is_initted() && !notify_init(kApplicationId)) return;
  std::vector<std::string> caps;
  GList* list = notify_get_server_caps();  // empty when no server answers
  for (GList* it = list; it != nullptr; it = it->next)
    caps.emplace_back(static_cast<char*>(it->data));
  g_list_free_full(list, g_free);
  const std::string body = body_for_server(request->body, server_reads_markup(caps));
  NotifyNotification* notification =
      notify_notification_new(request->title.c_str(), body.c_str(), nullptr);
  notify_notification_set_hint(notification, "desktop-entry", g_variant_new_string(kApplicationId));
  GError* error = nullptr;
  // A missing or failing server is ignored: the notification is a courtesy.
  notify_notification_show(notification, &error);
  g_clear_error(&error);
  g_object_unref(notification);
}

GThreadPool* pool() {
  static GThreadPool* shared = [] {
    return g_thread_pool_new(show_now, nullptr, 1, FALSE, nullptr);
  }();
  return shared;
}

}  // namespace

void show_notification(const std::string& title, const std::string& body) {
  auto* request = new Request{title, body};
  if (!g_thread_pool_push(pool(), request, nullptr)) delete request;
}

}  // namespace tessuro::shell
