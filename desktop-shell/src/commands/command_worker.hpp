#pragma once
// A thread that runs page commands which may wait on something outside the process (the key
// store, or files in the user's folders: one worker each, and one for the settings saves), one
// after another in the order they were handed over, so the main thread never waits and a
// `readiness` sent after a `set_key` sees the new key.
//
// Threads: post from any thread; the tasks run on the worker. The stop, in one step or two, on
// the main thread, once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessuro::shell {

class CommandWorker {
 public:
  // What the stop does with the tasks still queued.
  enum class Queued {
    Dropped,   // their responders would answer a page that is going
    Finished,  // what they write must reach the disk before the program ends
  };

  // Throws std::system_error when no thread can be started.
  CommandWorker();
  // Stops and waits for the task in hand, however long it takes.
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // Queues `task`; tasks must not throw. After the stop began nothing more is taken.
  void post(std::function<void()> task);

  // Quitting, first step, which returns at once: nothing more is taken, and the queued tasks
  // are dropped or still run, one after another.
  void begin_stop(Queued queued);
  // Second step: waits until `until` for the task in hand (and, when finished, the queued ones)
  // to end (a keychain prompt may wait for a person, a stalled mount for ever). Returns true
  // when the thread was joined; else it is left to the process's end.
  bool wait_stopped(std::chrono::steady_clock::time_point until);

  // Both steps, the queued tasks dropped, the task in hand given at most `deadline`.
  bool stop(std::chrono::milliseconds deadline);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool finish_queued_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tessuro::shell
