#pragma once
// A bounded set of threads that run tasks, each task charged to a place (a mount), with at most
// `per_place` tasks of one place running at once. A thread starts when a task can run and none
// is free, and ends as soon as no queued task can run, so a burst of work on many mounts gives
// its threads back. Tasks of one place with `per_place` 1 run one after another, in the order
// they were posted.
//
// A thread blocked on a mount that stopped answering cannot be ended: charging it to its place
// keeps such threads to `per_place` for each stalled mount, while tasks of other places still
// find a thread.
//
// Threads: post and stop from any thread; move_to only from a task running on this pool. The
// destructor waits for the running tasks: destroy only a pool whose tasks end by themselves.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tessuro::shell {

class PlacePool {
 public:
  PlacePool(std::size_t threads, std::size_t per_place);
  ~PlacePool();
  PlacePool(const PlacePool&) = delete;
  PlacePool& operator=(const PlacePool&) = delete;

  // Queues `task`, which must not throw, charged to `place`. Throws std::system_error when no
  // thread runs the pool's tasks and none can start; the task is then dropped.
  void post(const std::string& place, std::function<void()> task);

  // From a task of this pool: charges it to `place` from now on, once that place has room,
  // waiting for room until `until`. False when no room came in time (the task stays charged
  // where it was).
  bool move_to(const std::string& place, std::chrono::steady_clock::time_point until);

  // Quitting: nothing more is taken and the queued tasks are dropped; then waits until `until`
  // for the running ones. True when none runs any more.
  void begin_stop();
  bool wait_stopped(std::chrono::steady_clock::time_point until);

  // When a task queued for `place` last came nearer to running: when a task of that place
  // started or ended while the place is full, else when any task of the pool did. A queued
  // task behind others that move is waiting for its turn, not on its mount.
  std::chrono::steady_clock::time_point last_move(const std::string& place) const;

  // The threads running now, and the tasks queued.
  std::size_t threads() const;
  std::size_t queued() const;

  // Internal: shared by the pool and its threads.
  struct Inner;

 private:
  // Shared with the threads, which may end after the pool is gone.
  std::shared_ptr<Inner> inner_;
};

}  // namespace tessuro::shell
