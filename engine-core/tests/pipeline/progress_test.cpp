/*
 * Checks three pieces of progress plumbing. `report_progress` turns each stage report into one
 * working-status call for a fixed id. The stage adapters tag a bare fraction with its stage and
 * pass the value on unchanged. `until_cancelled` runs work under a stop token and gives Cancelled
 * when the token is already stopped or is stopped while the work runs. `Recorder` captures every
 * status call under a mutex so the assertions can read the calls back in order.
 */
#include "pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessuro {
namespace {

// One captured status call, kept whole so a test can check the id, stage and fraction of each
// report.
struct StatusCall {
  std::uint64_t id;
  Stage stage;
  std::optional<double> fraction;
};

// Collects the calls made through the setter it hands out; the setter captures `this`, so the
// recorder must outlive every callback built from it.
struct Recorder {
  std::mutex mutex;
  std::vector<StatusCall> calls;
  SetWorkingStatus setter() {
    return [this](std::uint64_t id, Stage stage, std::optional<double> fraction) {
      // The lock keeps `calls` consistent if a setter is ever called from more than one thread.
      std::lock_guard lock(mutex);
      calls.push_back({id, stage, fraction});
    };
  }
};

TEST(ReportProgress, every_report_sets_the_working_status_unfiltered) {
  Recorder recorder;
  const ProgressFn progress = report_progress(recorder.setter(), 7);
  progress({Stage::Transcribing, std::nullopt});
  progress({Stage::Translating, 0.5});
  // Four reports give four calls: `report_progress` neither drops nor merges a repeated stage and
  // fraction.
  progress({Stage::Translating, 0.5});  // a repeat is reported again
  progress({Stage::Saving, std::nullopt});
  ASSERT_EQ(recorder.calls.size(), 4u);
  for (const auto& call : recorder.calls) EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(recorder.calls[0].stage, Stage::Transcribing);
  EXPECT_EQ(recorder.calls[0].fraction, std::nullopt);
  EXPECT_EQ(recorder.calls[2].stage, Stage::Translating);
  EXPECT_EQ(recorder.calls[2].fraction, 0.5);
}

TEST(StageAdapters, pass_fractions_on_unchanged_with_their_stage) {
  Recorder recorder;
  const ProgressFn progress = report_progress(recorder.setter(), 1);
  const FractionFn translate = translate_progress(progress);
  const FractionFn extract = extract_progress(progress);
  // NaN never compares equal, so the last call is checked with `isnan` rather than `EXPECT_EQ`.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  translate(0.25);
  translate(1.5);  // out of range: not clamped here
  // Negative and NaN fractions go through the extracting adapter the same way out-of-range values
  // go through the translating one.
  extract(-0.5);
  extract(nan);
  ASSERT_EQ(recorder.calls.size(), 4u);
  EXPECT_EQ(recorder.calls[0].stage, Stage::Translating);
  EXPECT_EQ(recorder.calls[0].fraction, 0.25);
  EXPECT_EQ(recorder.calls[1].fraction, 1.5);
  EXPECT_EQ(recorder.calls[2].stage, Stage::Extracting);
  EXPECT_EQ(recorder.calls[2].fraction, -0.5);
  ASSERT_TRUE(recorder.calls[3].fraction.has_value());
  EXPECT_TRUE(std::isnan(*recorder.calls[3].fraction));
}

TEST(StageAdapters, ignoring_callbacks_report_nothing) {
  // The ignoring callbacks accept any stage and fraction without a status setter behind them.
  ignore_progress()({Stage::Extracting, 0.5});
  ignore_fraction()(0.5);
  const FractionFn extract = extract_progress(ignore_progress());
  extract(0.75);  // nothing to observe but that it is callable and harmless
}

TEST(UntilCancelled, result_of_work_that_finishes_stands) {
  std::stop_source source;
  const Result<int> ok =
      until_cancelled(source.get_token(), [](const std::stop_token&) -> Result<int> { return 42; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // An error from the work comes back as is; only cancellation replaces the work's result.
  const Result<int> err = until_cancelled(
      source.get_token(),
      [](const std::stop_token&) -> Result<int> { return fail(errors::BadReply{"nope"}); });
  ASSERT_FALSE(err);
  EXPECT_TRUE(holds<errors::BadReply>(err.error()));
  // A cancel after the guard returned changes nothing.
  source.request_stop();
  EXPECT_EQ(*ok, 42);
}

// The token is stopped before the call, so the guard must answer Cancelled and never enter the
// work.
TEST(UntilCancelled, token_already_cancelled_gives_cancelled_without_running) {
  std::stop_source source;
  source.request_stop();
  bool ran = false;
  const Status status = until_cancelled(source.get_token(), [&](const std::stop_token&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(holds<errors::Cancelled>(status.error()));
  EXPECT_FALSE(ran);
}

TEST(UntilCancelled, cancel_from_another_thread_stops_blocking_work) {
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::atomic<bool> waiting{false};
  // Work that blocks until stopped, as an HTTP request or a child process wait does, and then
  // reports its own error, which the guard replaces by Cancelled.
  auto work = [&](std::stop_token stop) -> Result<int> {
    std::unique_lock lock(mutex);
    waiting = true;
    // The predicate is always false, so only a stop request ends this wait; the stop-token
    // overload checks for a stop before it blocks.
    cv.wait(lock, std::move(stop), [] { return false; });
    // The work's own Network error must not reach the caller, because the guard reports Cancelled
    // once the token was stopped.
    return fail(errors::Network{"aborted"});
  };
  std::jthread canceller([&] {
    while (!waiting) std::this_thread::yield();
    source.request_stop();
  });
  const Result<int> result = until_cancelled(source.get_token(), work);
  ASSERT_FALSE(result);
  EXPECT_TRUE(holds<errors::Cancelled>(result.error()));
  EXPECT_EQ(display(result.error()), "cancelled");
}

TEST(UntilCancelled, concurrent_guards_on_one_token_all_end) {
  std::stop_source source;
  std::atomic<int> started{0};
  std::vector<std::jthread> threads;
  // The results are sized up front, so each thread writes only its own slot and the vector never
  // reallocates under them.
  std::vector<Status> results(3);
  threads.reserve(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[i] = until_cancelled(source.get_token(), [&](const std::stop_token& stop) -> Status {
        ++started;
        // Each guard gets its own mutex and condition variable, so the shared token is the only
        // thing that can wake all three.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        return {};
      });
    });
  }
  while (started < 3) std::this_thread::yield();
  source.request_stop();
  // The results are read only after every thread has joined, so the writes from the threads are
  // complete.
  threads.clear();  // joins
  for (const Status& s : results) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(holds<errors::Cancelled>(s.error()));
  }
}

}  // namespace
}  // namespace tessuro
