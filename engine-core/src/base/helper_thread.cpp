#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <tessuro/helper_thread.hpp>

namespace tessuro {

bool run_until(std::chrono::steady_clock::time_point until, std::function<void()> work) {
  // Shared with the helper, which may outlive this call.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread helper;
  try {
    helper = std::thread([work = std::move(work), done]() mutable noexcept {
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
    return false;
  }
  std::unique_lock hold(done->mutex);
  const bool ended = done->cv.wait_until(hold, until, [&] { return done->done; });
  hold.unlock();
  if (ended) {
    helper.join();
  } else {
    helper.detach();
  }
  return ended;
}

}  // namespace tessuro
