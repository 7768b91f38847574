#pragma once
// bounded_fan_out: runs one task per queued index, each on a helper thread of its own, with at
// most `limit` running at once, and hands every outcome back to the calling thread, which
// alone touches the caller's state (files, progress, slots). Blocking: every helper thread is
// joined before it returns, whatever happened.
//
// Tasks start in queue order. The first error (from the calling thread's handler) stops new
// starts; the tasks already running are still waited for and their outcomes handed over, so
// finished work is never dropped. A stop request also stops new starts; the tasks themselves
// are given the token and are expected to end early with Cancelled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <tessuro/result.hpp>

#include "base/completion_queue.hpp"

namespace tessuro {

// Lent to the handler for the one call it is given; the calling thread only.
class FanOutControl {
 public:
  // Tasks still running, not counting the one whose outcome is being handed over.
  std::size_t in_flight() const { return in_flight_; }
  // Queues the index again, first in line, to start once there is room.
  void retry_later(std::size_t index) { queue_->push_front(index); }
  // At most `limit` tasks at once from now on (never fewer than one).
  void set_limit(std::size_t limit) { limit_ = limit < 1 ? 1 : limit; }
  std::size_t limit() const { return limit_; }

 private:
  template <class T>
  friend Status bounded_fan_out(
      std::deque<std::size_t>, std::size_t,
      const std::function<Result<T>(std::size_t, std::stop_token)>&,
      const std::function<Status(std::size_t, Result<T>, FanOutControl&)>&, std::stop_token);
  FanOutControl(std::deque<std::size_t>& queue, std::size_t limit)
      : queue_(&queue), limit_(limit < 1 ? 1 : limit) {}

  std::deque<std::size_t>* queue_;
  std::size_t limit_;
  std::size_t in_flight_ = 0;
};

// `task(index, stop)` runs on a helper thread, several at once; whatever it throws becomes its
// error outcome. `done(index, outcome, control)` runs on the calling thread, once per finished
// task, in the order they finish; an error it returns is the first error unless one came
// before. Returns the first error; Cancelled when a stop request left queued tasks unstarted.
template <class T>
Status bounded_fan_out(
    std::deque<std::size_t> queue, std::size_t limit,
    const std::function<Result<T>(std::size_t index, std::stop_token stop)>& task,
    const std::function<Status(std::size_t index, Result<T> outcome, FanOutControl& control)>& done,
    std::stop_token stop) {
  struct Finished {
    std::uint64_t thread;
    std::size_t index;
    Result<T> outcome;
  };
  CompletionQueue<Finished> completions;
  // Declared after the queue it pushes to, so every thread is joined before that goes.
  std::map<std::uint64_t, std::jthread> running;
  std::uint64_t next_thread = 0;
  FanOutControl control(queue, limit);
  std::optional<EngineError> first_error;

  const auto start_more = [&] {
    while (!first_error && !stop.stop_requested() && running.size() < control.limit_ &&
           !queue.empty()) {
      const std::size_t index = queue.front();
      queue.pop_front();
      const std::uint64_t id = next_thread++;
      running.emplace(id, std::jthread([&, id, index] {
                        Result<T> outcome = fail(errors::Cancelled{});
                        try {
                          outcome = task(index, stop);
                        } catch (...) {
                          outcome = fail(error_from_exception(std::current_exception()));
                        }
                        completions.push({id, index, std::move(outcome)});
                      }));
    }
  };

  start_more();
  while (!running.empty()) {
    Finished finished = completions.pop();
    running.erase(finished.thread);  // joins the thread, which has only its return left
    control.in_flight_ = running.size();
    Status handled = done(finished.index, std::move(finished.outcome), control);
    if (!handled && !first_error) first_error = std::move(handled).error();
    start_more();
  }
  if (first_error) return fail(std::move(*first_error));
  if (!queue.empty()) return fail(errors::Cancelled{});
  return {};
}

}  // namespace tessuro
