#pragma once
// A transcriber for tests: answers each file from a script, records what it was sent and how
// many requests were in flight at once, and can hold requests until the test lets them go.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tessuro/transcriber.hpp>

namespace tessuro::test {

class TestTranscriber : public Transcriber {
 public:
  using Answer = std::function<Result<std::vector<Cue>>(const std::filesystem::path& audio)>;

  TestTranscriber(std::string label, std::optional<std::uint32_t> chunk, Answer answer)
      : label_(std::move(label)), chunk_(chunk), answer_(std::move(answer)) {}

  std::string describe() const override { return label_; }
  std::optional<std::uint32_t> chunk_seconds() const override { return chunk_; }
  bool accepts_original_audio() const override { return accepts_original_; }

  Result<std::vector<Cue>> transcribe(const std::filesystem::path& audio, std::string_view,
                                      std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    sent_.push_back(audio.filename().string());
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    // Held requests wait for release() or a stop, as a real request would.
    changed_.wait(lock, stop, [&] { return !hold_; });
    --in_flight_;
    changed_.notify_all();
    if (stop.stop_requested()) return tl::unexpected(EngineError(errors::Cancelled{}));
    lock.unlock();
    return answer_(audio);
  }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `n` requests are in flight at once; false after a few seconds.
  bool wait_in_flight(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight_ >= n; });
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  bool accepts_original_ = false;

 private:
  std::string label_;
  std::optional<std::uint32_t> chunk_;
  Answer answer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<std::string> sent_;
  mutable int in_flight_ = 0;
  mutable int max_in_flight_ = 0;
  bool hold_ = false;
};

}  // namespace tessuro::test
