/*
 * Turns engine events into page events on the window. Ids of removed jobs are remembered, so a
 * later change to one of them is not sent. Every event that is not a job change, a removal or a
 * finish goes out as library-changed. deliver keeps any throw from leaving the forwarder.
 */
#include "commands/event_forwarder.hpp"

#include <tessuro/filters.hpp>
#include <tessuro/job.hpp>
#include <tessuro/utf8.hpp>

#include "commands/views.hpp"

namespace tessuro::shell {

std::string finished_notification_body(const std::filesystem::path& video) {
  // When final_name gives no name, the notification body is empty.
  const std::optional<std::string_view> name = final_name(video);
  return name ? utf8_lossy(*name) : std::string();
}

void EventForwarder::deliver(EngineEvent event, Window& window) noexcept {
  try {
    forward(event, window);
  } catch (...) {
    // The page misses this event; later ones go out as usual.
  }
}

void EventForwarder::forward(EngineEvent& event, Window& window) {
  if (auto* changed = std::get_if<events::JobChanged>(&event)) {
    if (removed_.contains(changed->job.id)) return;
    window.emit("job-changed", to_json(job_view(std::move(changed->job))));
  } else if (const auto* removed = std::get_if<events::JobRemoved>(&event)) {
    removed_.insert(removed->id);
    window.emit("job-removed", std::to_string(removed->id));
  } else if (auto* finished = std::get_if<events::Finished>(&event)) {
    // No window, or one that cannot say, counts as not looking.
    if (!window.focused().value_or(false)) {
      // The notification goes out before the finished event is emitted.
      window.notify(kNotificationTitle, finished_notification_body(finished->item.video_path));
    }
    window.emit("finished", to_json(subtitle_view(std::move(finished->item))));
  } else {
    window.emit("library-changed", "null");
  }
}

}  // namespace tessuro::shell
