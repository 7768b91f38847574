/*
 * Runs posted tasks one at a time, in order, on a thread started in the constructor. All the flags
 * and the queue are guarded by mutex_. stopping_ refuses new posts and ends the loop, either at
 * once after the task in hand or after the queue drains. run then sets finished_ and signals
 * idle_, and wait_stopped waits on that until the deadline, then joins or detaches the thread.
 */
#include "commands/command_worker.hpp"

#include <utility>

namespace tessuro::shell {

CommandWorker::CommandWorker() : thread_([this] { run(); }) {}

CommandWorker::~CommandWorker() {
  // Once wait_stopped has joined or detached the thread, there is nothing left to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CommandWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandWorker::begin_stop(Queued queued) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    finish_queued_ = queued == Queued::Finished;
  }
  wake_.notify_one();
}

bool CommandWorker::wait_stopped(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  const bool ended = idle_.wait_until(lock, until, [this] { return finished_; });
  lock.unlock();
  if (!thread_.joinable()) return ended;
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

bool CommandWorker::stop(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  begin_stop(Queued::Dropped);
  return wait_stopped(until);
}

void CommandWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // With finish_queued_ set, the loop keeps taking tasks until the queue is empty.
    if (stopping_ && (!finish_queued_ || queue_.empty())) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while a task runs, so post and begin_stop never wait behind it.
    lock.unlock();
    task();
    // The task and what it holds (a responder) go before the next one starts.
    task = nullptr;
    lock.lock();
  }
  // Dropped tasks stay where they are, with the page they would have answered.
  finished_ = true;
  idle_.notify_all();
}

}  // namespace tessuro::shell
