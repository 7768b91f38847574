#pragma once
// A thread that runs page commands which may wait on something outside the process (the key
// store, or files in the user's folders: one worker each), one after another in the order they
// were handed over, so the main thread never waits and a `readiness` sent after a `set_key`
// sees the new key.
//
// Threads: post from any thread; the tasks run on the worker. stop on the main thread, once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessuro::shell {

class CommandWorker {
 public:
  // Throws std::system_error when no thread can be started.
  CommandWorker();
  // Stops and waits for the task in hand, however long it takes.
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // Queues `task`; tasks must not throw. After stop nothing more runs.
  void post(std::function<void()> task);

  // Quitting: no queued task starts any more, and the task in hand gets at most `deadline`
  // to end (a keychain prompt may wait for a person, a stalled mount for ever). Returns true
  // when the thread was joined; else it is left to the process's end.
  bool stop(std::chrono::milliseconds deadline);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tessuro::shell
