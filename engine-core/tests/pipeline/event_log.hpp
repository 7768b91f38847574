#pragma once
// Records the engine's events with the time each arrived, and lets a test or a benchmark wait
// for one. No test framework: the benchmarks record with it too.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/library.hpp>

namespace tessuro::test {

class EventLog {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::chrono::system_clock::time_point wall;
    EngineEvent event;
  };
  using Match = std::function<bool(const EngineEvent&)>;

  EventSink sink() {
    return [this](EngineEvent e) {
      std::lock_guard lock(mutex_);
      entries_.push_back(
          {std::chrono::steady_clock::now(), std::chrono::system_clock::now(), std::move(e)});
      changed_.notify_all();
    };
  }
  // Waits until `n` recorded events satisfy `match` and gives the n-th of them; nothing after
  // `timeout`.
  std::optional<Entry> wait_nth(const Match& match, std::size_t n,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Entry> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const Entry& e : entries_) {
        if (match(e.event) && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until some recorded event satisfies `match`; false after `timeout`.
  bool wait_for(const Match& match, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_nth(match, 1, timeout).has_value();
  }
  // Waits until `n` recorded events satisfy `match`.
  bool wait_count(const Match& match, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_nth(match, n, timeout).has_value();
  }
  std::vector<EngineEvent> events() {
    std::lock_guard lock(mutex_);
    std::vector<EngineEvent> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.event);
    return out;
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// An engine on the data folders of `home` whose events go to `log`.
inline std::shared_ptr<Engine> make_engine(const std::filesystem::path& home, EventLog& log) {
  const DataDirs dirs = data_dirs_in_home(home);
  return std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, log.sink(),
                                  load_library(dirs));
}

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
// The job reports extraction progress: its ffmpeg is running.
inline bool is_extracting_with_progress(const EngineEvent& e, std::uint64_t id) {
  const auto* c = std::get_if<events::JobChanged>(&e);
  if (c == nullptr || c->job.id != id) return false;
  const auto* w = std::get_if<job_status::Working>(&c->job.status);
  return w != nullptr && w->stage == Stage::Extracting && w->fraction.value_or(0) > 0;
}

}  // namespace tessuro::test
