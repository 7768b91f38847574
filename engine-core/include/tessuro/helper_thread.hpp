#pragma once
// layer: base
// Work that may get stuck (a stalled disk, a thread that is slow to see a stop) handed to a
// helper thread and waited for only until a deadline, so that quitting never hangs on it.
// Callable from any thread.

#include <chrono>
#include <functional>
#include <memory>

namespace tessuro {

// Runs `work` (which must not throw) on a thread of its own and waits for it until `until`. True
// when it ended in time (the thread is then joined). False when it did not: the thread is detached
// and `work` goes on by itself, so it must own or share whatever it touches. False too when no
// thread could be started; `work` is then dropped unrun.
bool run_until(std::chrono::steady_clock::time_point until, std::function<void()> work);

// The same in two steps, so that several such runs can go on at once against one deadline:
// `work` starts when the run is made, and is waited for by wait_until. A run never waited for is
// left to end by itself. Made and waited for on one thread.
class HelperRun {
 public:
  explicit HelperRun(std::function<void()> work);
  ~HelperRun();
  HelperRun(HelperRun&&) noexcept;
  HelperRun& operator=(HelperRun&&) noexcept;

  // True when `work` ended by `until` (its thread is then joined); false when it did not or
  // never started (its thread, if any, is detached). Once only.
  bool wait_until(std::chrono::steady_clock::time_point until);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tessuro
