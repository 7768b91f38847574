/*
 * Tests bounded_fan_out. Tasks run on helper threads, at most `limit` at once, and each outcome
 * reaches the handler on the calling thread with its index. The first error or a stop request
 * starts nothing new, yet every started task is still handed over and its thread has exited before
 * the call returns. A thrown exception becomes that task's error, and the handler can narrow the
 * limit and queue an index again through FanOutControl. Probe records what tasks and handler see
 * under one mutex, and tasks block on its condition variable until the handler has taken a set
 * number of outcomes, which fixes the order they finish in.
 */
#include "base/bounded_fan_out.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessuro {
namespace {

using namespace std::chrono_literals;

// Counts the helper threads that have fully exited: a thread_local's destructor runs as the
// thread ends, before anyone joining it returns.
std::atomic<int> exited_threads{0};
struct ExitMark {
  bool armed = false;
  ~ExitMark() {
    if (armed) ++exited_threads;
  }
};
// Only threads that ran a task arm their copy (in Probe::start), so the count leaves out the
// test's own thread.
thread_local ExitMark exit_mark;

// What the tasks and the handler of one run saw. Tasks may be told to wait until the handler
// has taken a number of outcomes, which fixes the order in which they finish.
struct Probe {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::size_t> started;
  std::vector<std::size_t> handled;
  std::set<std::thread::id> task_threads;
  // running counts tasks between start() and end(), and peak is its highest value. started_count
  // counts every start, including a second run of the same index.
  int running = 0;
  int peak = 0;
  int started_count = 0;

  void start(std::size_t index) {
    exit_mark.armed = true;
    std::lock_guard lock(mutex);
    started.push_back(index);
    task_threads.insert(std::this_thread::get_id());
    ++started_count;
    peak = std::max(peak, ++running);
    // This wakes tasks waiting for started_count to reach their wave.
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    --running;
  }
  void handle(std::size_t index) {
    std::lock_guard lock(mutex);
    handled.push_back(index);
    changed.notify_all();
  }
  // False after ten seconds without it: a test that hangs shows as a failure instead.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    // The predicate form returns the predicate's last value, so false means ten seconds passed
    // without it holding.
    return changed.wait_for(lock, 10s, pred);
  }
};

using Task = std::function<Result<int>(std::size_t, std::stop_token)>;
using Done = std::function<Status(std::size_t, Result<int>, FanOutControl&)>;

// Indices 0 to n-1 in order; first_n(3) gives 0, 1, 2. Under a limit of 1 this is the start order.
std::deque<std::size_t> first_n(std::size_t n) {
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) queue.push_back(i);
  return queue;
}

EngineError error_named(std::string text) {
  // display() of this error is exactly its text, which the tests compare.
  return errors::BadReply{std::move(text)};
}

std::string text_of(const Status& status) {
  return status ? "ok" : display(status.error());
}

struct OrderCase {
  std::vector<std::size_t> finish_order;  // every index, all running at once
};

TEST(BoundedFanOut, each_outcome_reaches_the_calling_thread_with_its_index) {
  const OrderCase cases[] = {{{0}}, {{3, 2, 1, 0}}, {{2, 0, 4, 1, 3}}, {{0, 1, 2, 3, 4, 5, 6}}};
  for (const OrderCase& c : cases) {
    const std::size_t n = c.finish_order.size();
    Probe probe;
    const auto caller = std::this_thread::get_id();
    const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
      probe.start(i);
      // A task waits until `turn` outcomes are handled. With {3, 2, 1, 0}, task 3 has turn 0 and
      // returns at once, while task 0 waits for three handled.
      const std::size_t turn = static_cast<std::size_t>(
          std::find(c.finish_order.begin(), c.finish_order.end(), i) - c.finish_order.begin());
      const bool ok = probe.wait_until([&] { return probe.handled.size() == turn; });
      probe.end();
      if (!ok) return fail(error_named("timed out"));
      return static_cast<int>(i) * 10;
    };
    std::map<std::size_t, int> values;
    bool on_caller = true;
    const Done done = [&](std::size_t i, Result<int> value, FanOutControl&) -> Status {
      on_caller = on_caller && std::this_thread::get_id() == caller;
      if (!value) return fail(value.error());
      values[i] = *value;
      probe.handle(i);
      return {};
    };
    // The limit is n, so all tasks run at once. With a lower limit, a task waiting on one not yet
    // started would only end at the timeout.
    const Status result = bounded_fan_out(first_n(n), n, task, done, {});
    EXPECT_EQ(text_of(result), "ok");
    // Outcomes arrive in the order tasks finish, not in index order.
    EXPECT_EQ(probe.handled, c.finish_order);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(values[i], static_cast<int>(i) * 10) << i;
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(probe.task_threads.count(caller), 0u);  // the tasks ran on helper threads
  }
}

struct LimitCase {
  std::size_t tasks;
  std::size_t limit;
};

TEST(BoundedFanOut, at_most_the_limit_run_at_once_and_the_limit_is_reached) {
  const LimitCase cases[] = {{1, 1}, {5, 1}, {5, 2}, {3, 8}, {12, 3}, {4, 0}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tasks << " tasks, limit " << c.limit);
    // With limit 0 this is still 1, and case {4, 0} expects a peak of 1. For {12, 3} the wave is
    // 3, and for {3, 8} it is 3 because only three tasks exist.
    const int wave = static_cast<int>(std::min(c.tasks, std::max<std::size_t>(c.limit, 1)));
    Probe probe;
    const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
      probe.start(i);
      // The first tasks wait for each other, so the limit is reached if it can be.
      const bool ok = probe.wait_until([&] { return probe.started_count >= wave; });
      probe.end();
      if (!ok) return fail(error_named("timed out"));
      return 0;
    };
    std::size_t most_in_flight = 0;
    const Done done = [&](std::size_t i, Result<int> value, FanOutControl& control) -> Status {
      most_in_flight = std::max(most_in_flight, control.in_flight());
      probe.handle(i);
      return value ? Status{} : fail(value.error());
    };
    EXPECT_EQ(text_of(bounded_fan_out(first_n(c.tasks), c.limit, task, done, {})), "ok");
    EXPECT_EQ(probe.peak, wave);
    // While the handler runs, in_flight() does not count the task being handled, so it stays below
    // the wave.
    EXPECT_LT(most_in_flight, static_cast<std::size_t>(wave));
    std::vector<std::size_t> handled = probe.handled;
    std::sort(handled.begin(), handled.end());
    std::vector<std::size_t> all(c.tasks);
    for (std::size_t i = 0; i < c.tasks; ++i) all[i] = i;
    EXPECT_EQ(handled, all);
  }
}

struct ErrorCase {
  const char* name;
  std::size_t tasks;
  std::size_t limit;
  std::set<std::size_t> task_fails;       // their tasks fail with "task <i>"
  std::set<std::size_t> handler_fails;    // the handler refuses them with "kept <i>"
  std::vector<std::size_t> finish_order;  // fixed order of these first ones, if any
  std::set<std::size_t> want_started;
  std::string want_error;
};

TEST(BoundedFanOut, the_first_error_stops_new_starts_and_those_running_are_drained) {
  // In "the first to finish wins", tasks 0, 1 and 2 all fail and finish in order 1, 0, 2, so the
  // result is "task 1". Tasks 3 to 5 never start, because the error comes before any place frees
  // up.
  const ErrorCase cases[] = {
      {"a task fails", 5, 1, {2}, {}, {}, {0, 1, 2}, "task 2"},
      {"the handler refuses an outcome", 5, 1, {}, {1}, {}, {0, 1}, "kept 1"},
      {"the first to finish wins", 6, 3, {0, 1, 2}, {}, {1, 0, 2}, {0, 1, 2}, "task 1"},
      {"a success after the error is still handed over",
       6,
       3,
       {1},
       {},
       {1, 0, 2},
       {0, 1, 2},
       "task 1"},
      {"the last task fails", 3, 2, {2}, {}, {}, {0, 1, 2}, "task 2"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    // Reset for each case, since the helper threads of earlier cases also counted.
    exited_threads = 0;
    const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
      probe.start(i);
      const auto at = std::find(c.finish_order.begin(), c.finish_order.end(), i);
      bool ok = true;
      if (at != c.finish_order.end()) {
        const auto turn = static_cast<std::size_t>(at - c.finish_order.begin());
        ok = probe.wait_until([&] { return probe.handled.size() == turn; });
      }
      probe.end();
      if (!ok) return fail(error_named("timed out"));
      if (c.task_fails.contains(i)) return fail(error_named("task " + std::to_string(i)));
      return 1;
    };
    const Done done = [&](std::size_t i, Result<int> value, FanOutControl&) -> Status {
      probe.handle(i);
      if (!value) return fail(value.error());
      if (c.handler_fails.contains(i)) return fail(error_named("kept " + std::to_string(i)));
      return {};
    };
    const Status result = bounded_fan_out(first_n(c.tasks), c.limit, task, done, {});
    EXPECT_EQ(text_of(result), c.want_error);
    EXPECT_EQ(std::set<std::size_t>(probe.started.begin(), probe.started.end()), c.want_started);
    EXPECT_EQ(probe.started.size(), c.want_started.size());
    // Every started task was handed over, and every helper thread is gone.
    EXPECT_EQ(probe.handled.size(), probe.started.size());
    // A thread_local's destructor runs before a join returns, so this holds only if every helper
    // thread was joined before bounded_fan_out returned.
    EXPECT_EQ(exited_threads.load(), static_cast<int>(probe.started.size()));
  }
}

TEST(BoundedFanOut, a_thrown_exception_is_that_task_s_error) {
  Probe probe;
  const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
    probe.start(i);
    probe.end();
    if (i == 1) throw std::runtime_error("boom");
    return 1;
  };
  std::map<std::size_t, std::string> seen;
  const Done done = [&](std::size_t i, Result<int> value, FanOutControl&) -> Status {
    seen[i] = value ? "ok" : display(value.error());
    return {};
  };
  // Under limit 1, tasks 0, 1 and 2 run one after another. The handler accepts the error from task
  // 1, so the run goes on and ends "ok".
  EXPECT_EQ(text_of(bounded_fan_out(first_n(3), 1, task, done, {})), "ok");
  EXPECT_EQ(seen, (std::map<std::size_t, std::string>{{0, "ok"}, {1, "boom"}, {2, "ok"}}));
}

struct StopCase {
  const char* name;
  std::size_t tasks;
  std::size_t limit;
  std::optional<std::size_t> stopper;  // this task requests the stop; none: before the start
  std::vector<std::size_t> want_started;
  std::string want_result;
};

TEST(BoundedFanOut, a_stop_request_starts_nothing_more) {
  const StopCase cases[] = {
      {"stopped before the start", 3, 2, std::nullopt, {}, "cancelled"},
      {"stopped by the second of four", 4, 1, 1, {0, 1}, "cancelled"},
      {"stopped by the last: nothing was left to start", 3, 1, 2, {0, 1, 2}, "ok"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    std::stop_source stop;
    if (!c.stopper) stop.request_stop();
    const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
      probe.start(i);
      probe.end();
      // Comparing an empty optional with an index is false, so in the first case no task requests
      // the stop.
      if (c.stopper == i) stop.request_stop();
      return 1;
    };
    const Done done = [&](std::size_t i, Result<int> value, FanOutControl&) -> Status {
      probe.handle(i);
      return value ? Status{} : fail(value.error());
    };
    const Status result = bounded_fan_out(first_n(c.tasks), c.limit, task, done, stop.get_token());
    EXPECT_EQ(text_of(result), c.want_result);
    EXPECT_EQ(probe.started, c.want_started);
    EXPECT_EQ(probe.handled, c.want_started);  // finished work is handed over after the stop too
  }
}

TEST(BoundedFanOut, running_tasks_see_the_stop_through_their_token) {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable_any wake;
  const Task task = [&](std::size_t i, const std::stop_token& token) -> Result<int> {
    if (i == 1) {
      stop.request_stop();
      return 1;
    }
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait ends only at the stop or after ten seconds. The token
    // check tells the two apart.
    if (!wake.wait_for(lock, token, 10s, [] { return false; }) && token.stop_requested()) {
      return fail(errors::Cancelled{});
    }
    return fail(error_named("never stopped"));
  };
  std::map<std::size_t, std::string> seen;
  const Done done = [&](std::size_t i, Result<int> value, FanOutControl&) -> Status {
    seen[i] = value ? "ok" : display(value.error());
    return value ? Status{} : fail(value.error());
  };
  EXPECT_EQ(text_of(bounded_fan_out(first_n(2), 2, task, done, stop.get_token())), "cancelled");
  // Limit 2 runs both tasks together: task 1 stops the run, and task 0 sees it through its token
  // and is handed over as "cancelled".
  EXPECT_EQ(seen, (std::map<std::size_t, std::string>{{0, "cancelled"}, {1, "ok"}}));
}

TEST(BoundedFanOut, an_outcome_can_be_queued_again_under_a_narrower_limit) {
  Probe probe;
  std::atomic<bool> narrowed{false};
  int peak_after = 0;
  std::atomic<int> first_tries{0};
  const Task task = [&](std::size_t i, const std::stop_token&) -> Result<int> {
    probe.start(i);
    if (narrowed) {
      std::lock_guard lock(probe.mutex);
      peak_after = std::max(peak_after, probe.running);
    }
    bool ok = true;
    // Index 0 is refused once while the two others are still running.
    if (i == 0 && first_tries++ == 0) {
      probe.end();
      return fail(error_named("busy"));
    }
    // Index 2 ends once the limit is narrowed; 1 holds its place until 0 is through, so the one
    // free place shows which index comes next.
    if (i == 2) ok = probe.wait_until([&] { return narrowed.load(); });
    if (i == 1) {
      ok = probe.wait_until([&] {
        return std::find(probe.handled.begin(), probe.handled.end(), 0u) != probe.handled.end();
      });
    }
    probe.end();
    if (!ok) return fail(error_named("timed out"));
    return 1;
  };
  std::vector<std::size_t> limits;
  const Done done = [&](std::size_t i, Result<int> value, FanOutControl& control) -> Status {
    if (!value && display(value.error()) == "busy") {
      EXPECT_EQ(control.in_flight(), 2u);
      // Narrowing to the two still running (1 and 2) leaves no free place until one of them ends.
      control.set_limit(control.in_flight());
      control.retry_later(i);
      std::lock_guard lock(probe.mutex);
      // Set under probe.mutex before the notify, so task 2, which checks it under that mutex,
      // cannot miss the wake-up.
      narrowed = true;
      probe.changed.notify_all();
      return {};
    }
    limits.push_back(control.limit());
    probe.handle(i);
    return value ? Status{} : fail(value.error());
  };
  EXPECT_EQ(text_of(bounded_fan_out(first_n(5), 3, task, done, {})), "ok");
  // Trace: 0, 1 and 2 start, and 0 is refused. Task 2 ends first, then 0 runs again ahead of 3 in
  // the one free place, then 1, 3 and 4 follow. That gives six starts, five outcomes, and a limit
  // of 2 seen at every handled outcome.
  EXPECT_EQ(std::count(probe.started.begin(), probe.started.end(), 0u), 2);
  EXPECT_EQ(probe.started.size(), 6u);
  ASSERT_EQ(probe.handled.size(), 5u);
  EXPECT_EQ(probe.handled[0], 2u);
  EXPECT_EQ(probe.handled[1], 0u);  // queued again first in line
  EXPECT_LE(peak_after, 2);
  EXPECT_EQ(limits, std::vector<std::size_t>(5, 2));
}

}  // namespace
}  // namespace tessuro
