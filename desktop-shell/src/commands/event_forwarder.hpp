#pragma once
// Engine events to the page. The engine's sink only posts each event to the main thread (the
// GTK side does that, never waiting for it); there the forwarder turns it into a page event,
// and for a finished video decides on the "Subtitles ready" notification, since asking the
// window for its focus is main-thread work.
//
// Threads: main thread only. Events posted one after the other by one thread arrive in that
// order, so forwarding them in arrival order keeps it.

#include <cstdint>
#include <string>
#include <unordered_set>

#include <tessuro/job.hpp>

#include "commands/platform.hpp"

namespace tessuro::shell {

inline constexpr const char* kNotificationTitle = "Subtitles ready";

// The notification body for a finished video: its file name as UTF-8 text (U+FFFD for invalid
// bytes); empty when the path has no file name.
std::string finished_notification_body(const std::filesystem::path& video);

class EventForwarder {
 public:
  // Never throws; a payload that cannot be written is dropped, like a failed emit.
  void deliver(EngineEvent event, Window& window) noexcept;

 private:
  void forward(EngineEvent& event, Window& window);

  // A worker's job-changed can be posted before the main thread's job-removed of the same job
  // and arrive after it; the row it would bring back could never be cancelled. Identifiers are
  // never reused, so a change for a removed one is stale.
  std::unordered_set<std::uint64_t> removed_;
};

}  // namespace tessuro::shell
