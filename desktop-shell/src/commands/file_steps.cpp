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
  bool ended = false;
  bool given_up = false;
};

std::string no_answer_text(const std::string& path) {
  return fmt::format("{} did not answer within {} seconds", path, kFileBound.count());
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
  auto state = std::make_shared<FileSteps::State>();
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
    if (!state->changed.wait_until(lock, state->began + bound,
                                   [&] { return state->ended || state->step != step; })) {
      state->given_up = true;
      return state->path;
    }
  }
  return std::nullopt;
}

}  // namespace tessuro::shell
