#pragma once
// layer: base
// Work that may get stuck (a stalled disk, a thread that is slow to see a stop) handed to a
// helper thread and waited for only until a deadline, so that quitting never hangs on it.
// Callable from any thread.

#include <chrono>
#include <functional>

namespace tessuro {

// Runs `work` (which must not throw) on a thread of its own and waits for it until `until`. True
// when it ended in time (the thread is then joined). False when it did not: the thread is detached
// and `work` goes on by itself, so it must own or share whatever it touches. False too when no
// thread could be started; `work` is then dropped unrun.
bool run_until(std::chrono::steady_clock::time_point until, std::function<void()> work);

}  // namespace tessuro
