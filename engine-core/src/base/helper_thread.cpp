#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <tessuro/helper_thread.hpp>

namespace tessuro {

namespace {

// Shared with the helper, which may outlive its run.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

struct HelperRun::Parts {
  std::shared_ptr<Done> done = std::make_shared<Done>();
  std::thread helper;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  // A run never waited for is left to end by itself.
  ~Parts() {
    if (helper.joinable()) helper.detach();
  }
};

HelperRun::HelperRun(std::function<void()> work) : parts_(std::make_unique<Parts>()) {
  try {
    parts_->helper = std::thread([work = std::move(work), done = parts_->done]() mutable noexcept {
      work();
      // What the work held goes before the caller is told it ended.
      work = nullptr;
      {
        std::lock_guard hold(done->mutex);
        done->done = true;
      }
      done->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread: the run counts as never ended.
  }
}

HelperRun::~HelperRun() = default;

HelperRun::HelperRun(HelperRun&&) noexcept = default;
HelperRun& HelperRun::operator=(HelperRun&&) noexcept = default;

bool HelperRun::wait_until(std::chrono::steady_clock::time_point until) {
  if (!parts_ || !parts_->helper.joinable()) return false;
  std::unique_lock hold(parts_->done->mutex);
  const bool ended = parts_->done->cv.wait_until(hold, until, [&] { return parts_->done->done; });
  hold.unlock();
  if (ended) {
    parts_->helper.join();
  } else {
    parts_->helper.detach();
  }
  return ended;
}

bool run_until(std::chrono::steady_clock::time_point until, std::function<void()> work) {
  return HelperRun(std::move(work)).wait_until(until);
}

}  // namespace tessuro
