#pragma once
// A watch-loop clock for tests: it moves only when the test says so, and tells when the loop
// has nothing left to do.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "watch/watch_service.hpp"

namespace tessuro::test {

// Idle means: asleep, no tick due, and every event the test sent already seen. Drive it from one
// test thread. A loop may end at any moment (a restart stops the old one without waiting): the
// loop leaves wait_until only once no advance() still holds its condition variable, so the
// variable, which the loop owns, outlives every notify.
class ManualClock final : public WatchClock {
 public:
  time_point now() override {
    std::lock_guard g(mutex_);
    return now_;
  }

  void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  std::stop_token stop, time_point deadline,
                  const std::function<bool()>& ready) override {
    {
      std::lock_guard g(mutex_);
      loop_cv_ = &cv;
      loop_mutex_ = lock.mutex();
    }
    cv.wait(lock, stop, [&] {
      const bool go = ready() || now() >= deadline;
      {
        std::lock_guard g(mutex_);
        asleep_ = !go;
        deadline_ = deadline;
        seen_events_ = sent_events_;
      }
      idle_cv_.notify_all();
      return go;
    });
    // An advance() in hand may be waiting for the loop's mutex: let go of it meanwhile.
    lock.unlock();
    {
      std::unique_lock g(mutex_);
      asleep_ = false;
      loop_cv_ = nullptr;
      loop_mutex_ = nullptr;
      notifiers_done_.wait(g, [&] { return notifying_ == 0; });
    }
    lock.lock();
  }

  void advance(std::chrono::milliseconds by) {
    std::condition_variable_any* cv = nullptr;
    std::mutex* m = nullptr;
    {
      std::lock_guard g(mutex_);
      now_ += by;
      cv = loop_cv_;
      m = loop_mutex_;
      if (cv == nullptr) return;
      ++notifying_;  // holds the loop in wait_until until the notify is done
    }
    { std::lock_guard g(*m); }  // the loop is either before its check or asleep
    cv->notify_all();
    {
      std::lock_guard g(mutex_);
      --notifying_;
    }
    notifiers_done_.notify_all();
  }

  // Called after each event has been handed to the loop's handler. The loop may have taken
  // the event before this count moved, so it is woken to look at the count again.
  void note_event() {
    {
      std::lock_guard g(mutex_);
      ++sent_events_;
    }
    advance(std::chrono::milliseconds(0));
  }

  void wait_idle() {
    std::unique_lock g(mutex_);
    const bool idle = idle_cv_.wait_for(g, std::chrono::seconds(20), [&] {
      return asleep_ && deadline_ > now_ && seen_events_ == sent_events_;
    });
    ASSERT_TRUE(idle) << "the loop never settled";
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::condition_variable notifiers_done_;
  int notifying_ = 0;  // advance() calls between taking the loop's variable and notifying it
  time_point now_{std::chrono::hours(1)};
  time_point deadline_{};
  bool asleep_ = false;
  std::uint64_t sent_events_ = 0;
  std::uint64_t seen_events_ = 0;
  std::condition_variable_any* loop_cv_ = nullptr;
  std::mutex* loop_mutex_ = nullptr;
};

}  // namespace tessuro::test
