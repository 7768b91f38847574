#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <tessuro/helper_thread.hpp>

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunUntil, work_that_ends_in_time_has_let_go_of_what_it_held_when_the_call_returns) {
  auto held = std::make_shared<int>(0);
  std::thread::id ran_on;
  const bool ended = run_until(Clock::now() + 10s, [held, &ran_on] {
    ran_on = std::this_thread::get_id();
    *held = 1;
  });
  EXPECT_TRUE(ended);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(*held, 1);
  // What quitting relies on: a service handed over to be dropped is gone once this says so.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RunUntil, stuck_work_is_left_running_at_the_deadline_and_ends_by_itself) {
  // The work waits for a release that comes only after the call has returned: a call that
  // waited for it would never return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> work_finished = finished->get_future();
  const bool ended = run_until(Clock::now() + 50ms, [released, finished] {
    released.wait();
    finished->set_value();
  });
  EXPECT_FALSE(ended);
  release.set_value();
  EXPECT_EQ(work_finished.wait_for(10s), std::future_status::ready);
}

TEST(RunUntil, a_deadline_already_past_still_runs_the_work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  (void)run_until(Clock::now() - 1s, [done] { done->set_value(); });
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
}

TEST(HelperRun, runs_made_one_after_another_go_on_at_once_and_are_waited_for_against_one_time) {
  // The first run ends only once the second has started: waited for one by one, as run_until
  // does, the first would use up the time of both.
  auto second_started = std::make_shared<std::promise<void>>();
  std::shared_future<void> started = second_started->get_future().share();
  const auto until = Clock::now() + 10s;
  HelperRun first([started] { started.wait(); });
  HelperRun second([second_started] { second_started->set_value(); });
  EXPECT_TRUE(first.wait_until(until));
  EXPECT_TRUE(second.wait_until(until));
}

TEST(HelperRun, a_run_never_waited_for_is_left_to_end_by_itself) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  {
    HelperRun run([done] { done->set_value(); });
  }
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessuro
