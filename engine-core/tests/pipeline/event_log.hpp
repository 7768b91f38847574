#pragma once
// Records the engine's events and lets a test wait for one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <tessuro/engine.hpp>

namespace tessuro::test {

class EventLog {
 public:
  EventSink sink() {
    return [this](EngineEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  // Waits until some recorded event satisfies `match`; false after `timeout`.
  bool wait_for(const std::function<bool(const EngineEvent&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const EngineEvent& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  // Waits until `n` recorded events satisfy `match`.
  bool wait_count(const std::function<bool(const EngineEvent&)>& match, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const EngineEvent& e : events_) seen += match(e) ? 1 : 0;
      return seen >= n;
    });
  }
  std::vector<EngineEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
};

inline bool is_finished(const EngineEvent& e) {
  return std::holds_alternative<events::Finished>(e);
}
inline bool is_removed(const EngineEvent& e, std::uint64_t id) {
  const auto* r = std::get_if<events::JobRemoved>(&e);
  return r != nullptr && r->id == id;
}
inline bool is_failed(const EngineEvent& e, std::uint64_t id) {
  const auto* c = std::get_if<events::JobChanged>(&e);
  return c != nullptr && c->job.id == id &&
         std::holds_alternative<job_status::Failed>(c->job.status);
}
inline bool is_working(const EngineEvent& e, std::uint64_t id, Stage stage) {
  const auto* c = std::get_if<events::JobChanged>(&e);
  if (c == nullptr || c->job.id != id) return false;
  const auto* w = std::get_if<job_status::Working>(&c->job.status);
  return w != nullptr && w->stage == stage;
}

}  // namespace tessuro::test
