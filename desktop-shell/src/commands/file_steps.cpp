#include "commands/file_steps.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace tessuro::shell {

struct FileSteps::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t step = 0;
  std::string path;
  std::chrono::steady_clock::time_point began;
  std::size_t unit = 0;  // of run_file_units: the one in hand
  bool ended = false;
  bool given_up = false;
};

namespace {

std::mutex watcher_mutex;
FileWaitWatcher& watcher() {
  static FileWaitWatcher instance;
  return instance;
}

void tell_watcher(const std::string& path, bool waiting) {
  FileWaitWatcher told;
  {
    std::lock_guard lock(watcher_mutex);
    told = watcher();
  }
  if (told) told(path, waiting);
}

// Starts `work` on a helper over `state` and waits for it, step by step. Nothing once it ended;
// else the path of the step that did not end within `bound`.
std::optional<std::string> run_over(const std::shared_ptr<FileSteps::State>& state,
                                    std::chrono::milliseconds bound,
                                    std::function<void(FileSteps&)> work) {
  std::thread([state, work = std::move(work)]() mutable noexcept {
    {
      FileSteps steps(state);
      work(steps);
      // What the work holds goes before the caller is told it ended.
      work = nullptr;
    }
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->changed.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // Until the first step begins only the thread's start is awaited, which takes no file.
  state->changed.wait(lock, [&] { return state->ended || state->step > 0; });
  while (!state->ended) {
    const std::uint64_t step = state->step;
    const auto moved = [&] { return state->ended || state->step != step; };
    if (bound > kSlowStep && !state->changed.wait_until(lock, state->began + kSlowStep, moved)) {
      // Slow: the watcher is told, outside the lock, what this waits for.
      const std::string path = state->path;
      lock.unlock();
      tell_watcher(path, true);
      lock.lock();
      const bool answered = state->changed.wait_until(lock, state->began + bound, moved);
      if (!answered) state->given_up = true;
      lock.unlock();
      tell_watcher(path, false);
      if (!answered) return path;
      lock.lock();
      continue;
    }
    if (!state->changed.wait_until(lock, state->began + bound, moved)) {
      state->given_up = true;
      return state->path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string no_answer_text(const std::string& path) {
  return fmt::format("{} did not answer within {} seconds", path, kFileBound.count());
}

void set_file_wait_watcher(FileWaitWatcher told) {
  std::lock_guard lock(watcher_mutex);
  watcher() = std::move(told);
}

void FileSteps::begin(const std::string& path) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->step;
    state_->path = path;
    state_->began = std::chrono::steady_clock::now();
  }
  state_->changed.notify_all();
}

bool FileSteps::wanted() const {
  std::lock_guard lock(state_->mutex);
  return !state_->given_up;
}

std::optional<std::string> run_file_steps(std::chrono::milliseconds bound,
                                          std::function<void(FileSteps&)> work) {
  return run_over(std::make_shared<FileSteps::State>(), bound, std::move(work));
}

std::vector<UnansweredUnit> run_file_units(std::chrono::milliseconds bound, std::size_t count,
                                           std::function<void(FileSteps&, std::size_t unit)> unit) {
  std::vector<UnansweredUnit> unanswered;
  // Shared with the helpers, which may outlive this call.
  auto shared_unit =
      std::make_shared<std::function<void(FileSteps&, std::size_t)>>(std::move(unit));
  for (std::size_t first = 0; first < count;) {
    auto state = std::make_shared<FileSteps::State>();
    state->unit = first;
    const std::optional<std::string> silent =
        run_over(state, bound, [state, shared_unit, first, count](FileSteps& steps) {
          for (std::size_t i = first; i < count; ++i) {
            {
              std::lock_guard lock(state->mutex);
              if (state->given_up) return;
              state->unit = i;
            }
            (*shared_unit)(steps, i);
          }
        });
    if (!silent) break;
    std::size_t stuck = 0;
    {
      // Given up under the lock, so the unit in hand is the one whose step did not answer.
      std::lock_guard lock(state->mutex);
      stuck = state->unit;
    }
    unanswered.push_back({stuck, *silent});
    first = stuck + 1;
  }
  return unanswered;
}

}  // namespace tessuro::shell
