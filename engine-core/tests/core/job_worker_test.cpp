// The job worker's cycle with its two branches replaced by scripted steps: which job runs,
// which is prepared ahead, cancellation of each, and a job that throws.

#include "core/job_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include <tessuro/quit.hpp>

#include "core/engine_state.hpp"
#include "pipeline/event_log.hpp"
#include "support/temp_dir.hpp"
#include "watch/watch_service.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::TempDir;

// Records the branches' calls; a branch for a path listed in `hold` waits until stopped.
class ScriptedSteps {
 public:
  WorkerSteps steps() {
    WorkerSteps s;
    s.run_current = [this](Engine&, const Job& job, const std::stop_token& stop,
                           const ExtractionEnded& extraction_ended) -> Result<LibraryItem> {
      // As the pipeline does: the job's own extraction ends before its long wait on services.
      extraction_ended();
      record("run " + job.video_path.filename().string(), job, stop);
      if (throw_for == job.video_path.filename()) throw std::runtime_error("boom");
      if (stop.stop_requested()) return fail(errors::Cancelled{});
      LibraryItem item;
      item.id = "1";
      item.video_path = job.video_path;
      item.srt_path = job.video_path;
      return item;
    };
    s.prepare_next = [this](Engine&, const Job& job, const std::stop_token& stop,
                            const ProgressFn&) {
      record("ahead " + job.video_path.filename().string(), job, stop);
    };
    return s;
  }

  void record(const std::string& what, const Job& job, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    calls_.push_back(what);
    changed_.notify_all();
    if (hold.count(job.video_path.filename().string()) != 0) {
      changed_.wait(lock, stop, [] { return false; });
      calls_.push_back("stopped " + job.video_path.filename().string());
      changed_.notify_all();
    }
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::set<std::string> hold;  // set before the worker starts
  std::string throw_for;

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::string> calls_;
};

struct Fixture {
  TempDir home;
  EventLog log;
  std::shared_ptr<Engine> engine;
  Fixture() {
    const DataDirs dirs = data_dirs_in_home(home.path());
    engine = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, log.sink(),
                                      load_library(dirs));
  }
  std::uint64_t add(const std::string& name) { return enqueue(*engine, home / name, false, false); }
};

// What a run that succeeds gives: an item named after its video.
LibraryItem item_for(const Job& job) {
  LibraryItem item;
  item.id = job.video_path.stem().string();
  item.video_path = job.video_path;
  item.srt_path = job.video_path;
  return item;
}

// Flags that a test and the worker's steps raise and wait for, under one mutex.
struct Signals {
  std::mutex mutex;
  std::condition_variable changed;

  bool await(const bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }
  void set(bool& flag) {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }
};

TEST(JobWorker, runs_each_job_and_prepares_the_next_one_ahead) {
  Fixture f;
  ScriptedSteps s;
  f.add("a.mkv");
  f.add("b.mkv");
  f.add("c.mkv");
  {
    std::jthread worker = start_job_worker(f.engine, s.steps());
    ASSERT_TRUE(f.log.wait_count(test::is_finished, 3));
  }
  std::vector<std::string> calls = s.calls();
  // Within a cycle the two branches run at once, in any order (the scripted job ends its
  // extraction at once).
  ASSERT_EQ(calls.size(), 5u);
  std::sort(calls.begin(), calls.begin() + 2);
  std::sort(calls.begin() + 2, calls.begin() + 4);
  EXPECT_EQ(calls, (std::vector<std::string>{"ahead b.mkv", "run a.mkv", "ahead c.mkv", "run b.mkv",
                                             "run c.mkv"}));
  EXPECT_TRUE(list_jobs(*f.engine).empty());
}

TEST(JobWorker, waits_for_work_and_wakes_on_enqueue) {
  Fixture f;
  ScriptedSteps s;
  std::jthread worker = start_job_worker(f.engine, s.steps());
  f.add("late.mkv");
  ASSERT_TRUE(f.log.wait_for(test::is_finished));
  EXPECT_EQ(s.calls(), std::vector<std::string>{"run late.mkv"});
  EXPECT_FALSE(lock_engine(*f.engine)->ahead.occupied());
}

TEST(JobWorker, cancelling_the_next_job_removes_it_at_once_and_it_is_not_taken) {
  Fixture f;
  ScriptedSteps s;
  s.hold = {"a.mkv", "b.mkv"};
  const std::uint64_t a = f.add("a.mkv");
  const std::uint64_t b = f.add("b.mkv");
  std::jthread worker = start_job_worker(f.engine, s.steps());
  ASSERT_TRUE(s.wait_calls(2));
  cancel_job(*f.engine, b);
  ASSERT_TRUE(f.log.wait_for([b](const EngineEvent& e) { return test::is_removed(e, b); }));
  EXPECT_EQ(list_jobs(*f.engine).size(), 1u);  // the current job goes on
  cancel_job(*f.engine, a);
  ASSERT_TRUE(f.log.wait_for([a](const EngineEvent& e) { return test::is_removed(e, a); }));
  worker = {};
  std::vector<std::string> calls = s.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run b.mkv"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stopped b.mkv"), 1);
  EXPECT_TRUE(list_jobs(*f.engine).empty());
}

TEST(JobWorker, cancelling_the_current_job_leaves_the_extraction_ahead_running) {
  Fixture f;
  ScriptedSteps s;
  s.hold = {"a.mkv", "b.mkv"};
  const std::uint64_t a = f.add("a.mkv");
  const std::uint64_t b = f.add("b.mkv");
  std::jthread worker = start_job_worker(f.engine, s.steps());
  ASSERT_TRUE(s.wait_calls(2));
  cancel_job(*f.engine, a);
  ASSERT_TRUE(f.log.wait_for([a](const EngineEvent& e) { return test::is_removed(e, a); }));
  // b is the working job at once, its extraction going on; its pipeline waits for that.
  ASSERT_TRUE(f.log.wait_for(
      [b](const EngineEvent& e) { return test::is_working(e, b, Stage::Extracting); }));
  const auto calls = s.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run b.mkv"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stopped b.mkv"), 0);
  cancel_job(*f.engine, b);
  ASSERT_TRUE(f.log.wait_for([b](const EngineEvent& e) { return test::is_removed(e, b); }));
  worker = {};
  const auto ended = s.calls();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "run b.mkv"), 0);
}

// When the current job ends, the job whose extraction is under way ahead becomes the working
// job at once, shown with that extraction's progress (held back while it was queued). Its
// pipeline starts once the extraction has ended; a cancel ends it at once, even when the
// extraction does not stop (as a call stuck in the kernel), and the queue goes on.
TEST(JobWorker, the_job_extracted_ahead_is_handed_over_as_working_with_its_extraction) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "extraction ends");
    Fixture f;
    Signals signals;
    bool reported = false, report_more = false, release = false;
    std::vector<std::string> calls;
    const auto note = [&](const std::string& what) {
      std::lock_guard lock(signals.mutex);
      calls.push_back(what);
      signals.changed.notify_all();
    };
    WorkerSteps steps;
    steps.run_current = [&](Engine&, const Job& job, const std::stop_token&,
                            const ExtractionEnded& ended) -> Result<LibraryItem> {
      ended();
      const std::string name = job.video_path.stem().string();
      note("run " + name);
      if (name == "a") {
        EXPECT_TRUE(signals.await(reported));
      }
      return item_for(job);
    };
    steps.prepare_next = [&](Engine&, const Job& job, const std::stop_token&,
                             const ProgressFn& progress) {
      if (job.video_path.stem() != "b") return;
      progress(Progress{Stage::Extracting, 0.25});
      signals.set(reported);
      EXPECT_TRUE(signals.await(report_more));
      progress(Progress{Stage::Extracting, 0.5});
      EXPECT_TRUE(signals.await(release));  // deaf to its token
      note("extracted b");
    };
    const std::uint64_t a = f.add("a.mkv");
    const std::uint64_t b = f.add("b.mkv");
    f.add("c.mkv");
    const auto working_at = [b](double fraction) {
      return [b, fraction](const EngineEvent& e) {
        const auto* changed = std::get_if<events::JobChanged>(&e);
        return changed != nullptr && changed->job.id == b &&
               changed->job.status == JobStatus(job_status::Working{Stage::Extracting, fraction});
      };
    };
    std::jthread worker = start_job_worker(f.engine, steps);
    // Let go whatever fails below, before the worker is joined.
    struct Release {
      std::function<void()> release;
      ~Release() { release(); }
    } let_go{[&] { signals.set(release); }};

    ASSERT_TRUE(f.log.wait_for(working_at(0.25)));
    const std::vector<EngineEvent> seen = f.log.events();
    const auto first_of = [&](const std::function<bool(const EngineEvent&)>& match) {
      return std::find_if(seen.begin(), seen.end(), match) - seen.begin();
    };
    EXPECT_LT(first_of([a](const EngineEvent& e) { return test::is_removed(e, a); }),
              first_of(working_at(0.25)))
        << "shown as working while still queued";
    std::vector<Job> jobs = list_jobs(*f.engine);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<job_status::Queued>(jobs[1].status)) << "c";
    signals.set(report_more);
    ASSERT_TRUE(f.log.wait_for(working_at(0.5)));

    if (cancelled) {
      cancel_job(*f.engine, b);
      ASSERT_TRUE(f.log.wait_for([b](const EngineEvent& e) { return test::is_removed(e, b); }));
      ASSERT_TRUE(f.log.wait_count(test::is_finished, 2));
      std::lock_guard lock(signals.mutex);
      EXPECT_EQ(calls, (std::vector<std::string>{"run a", "run c"}));
    } else {
      signals.set(release);
      ASSERT_TRUE(f.log.wait_count(test::is_finished, 3));
      std::lock_guard lock(signals.mutex);
      EXPECT_EQ(calls, (std::vector<std::string>{"run a", "extracted b", "run b", "run c"}));
    }
    EXPECT_TRUE(list_jobs(*f.engine).empty());
  }
}

// The job extracted ahead runs next only while its extraction still runs; once that has ended,
// a failed job above it that was retried meanwhile is taken first, as the list orders them.
TEST(JobWorker, the_job_extracted_ahead_runs_next_only_while_its_extraction_still_runs) {
  struct Case {
    bool still_extracting;  // when the current job ends
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, {"run x", "run a", "run b", "run x"}},
      {false, {"run x", "run a", "run x", "run b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.still_extracting ? "still extracting" : "extraction ended");
    Fixture f;
    Signals signals;
    bool a_running = false, b_extracting = false, retried = false, extracted = false,
         release = false;
    std::vector<std::string> calls;
    bool x_failed_once = false;
    WorkerSteps steps;
    steps.run_current = [&](Engine&, const Job& job, const std::stop_token&,
                            const ExtractionEnded& ended) -> Result<LibraryItem> {
      ended();
      const std::string name = job.video_path.stem().string();
      {
        std::lock_guard lock(signals.mutex);
        calls.push_back("run " + name);
      }
      if (name == "x" && !std::exchange(x_failed_once, true)) {
        return fail(errors::Media{"first try fails"});
      }
      if (name == "a") {
        signals.set(a_running);
        EXPECT_TRUE(signals.await(retried));
        if (!c.still_extracting) {
          EXPECT_TRUE(signals.await(extracted));
        }
      }
      return item_for(job);
    };
    steps.prepare_next = [&](Engine&, const Job& job, const std::stop_token&, const ProgressFn&) {
      if (job.video_path.stem() != "b") return;
      signals.set(b_extracting);
      if (c.still_extracting) {
        EXPECT_TRUE(signals.await(release));  // deaf to its token
      }
      signals.set(extracted);
    };
    const std::uint64_t x = f.add("x.mkv");
    const std::uint64_t a = f.add("a.mkv");
    const std::uint64_t b = f.add("b.mkv");
    std::jthread worker = start_job_worker(f.engine, steps);
    struct Release {
      std::function<void()> release;
      ~Release() { release(); }
    } let_go{[&] { signals.set(release); }};

    // x fails, a runs with b extracted ahead; x is put back above b while a runs (not before a
    // is taken and b's extraction begun, or x would simply be next or be extracted ahead).
    ASSERT_TRUE(f.log.wait_for([x](const EngineEvent& e) {
      const auto* job_changed = std::get_if<events::JobChanged>(&e);
      return job_changed != nullptr && job_changed->job.id == x &&
             std::holds_alternative<job_status::Failed>(job_changed->job.status);
    }));
    ASSERT_TRUE(signals.await(a_running));
    ASSERT_TRUE(signals.await(b_extracting));
    retry_job(*f.engine, x, false);
    signals.set(retried);
    ASSERT_TRUE(f.log.wait_for([a](const EngineEvent& e) { return test::is_removed(e, a); }));
    if (c.still_extracting) {
      // Let go only once b is handed over (shown working), so its extraction still ran then.
      EXPECT_TRUE(f.log.wait_for([b](const EngineEvent& e) {
        const auto* job_changed = std::get_if<events::JobChanged>(&e);
        return job_changed != nullptr && job_changed->job.id == b &&
               std::holds_alternative<job_status::Working>(job_changed->job.status);
      })) << "b was not handed over while its extraction ran";
    }
    signals.set(release);
    ASSERT_TRUE(f.log.wait_count(test::is_finished, 3));
    std::lock_guard lock(signals.mutex);
    EXPECT_EQ(calls, c.want);
  }
}

TEST(JobWorker, an_exception_in_a_job_fails_that_job_and_the_worker_goes_on) {
  Fixture f;
  ScriptedSteps s;
  s.throw_for = "bad.mkv";
  const std::uint64_t bad = f.add("bad.mkv");
  f.add("good.mkv");
  std::jthread worker = start_job_worker(f.engine, s.steps());
  ASSERT_TRUE(f.log.wait_for(test::is_finished));
  ASSERT_TRUE(f.log.wait_for([bad](const EngineEvent& e) { return test::is_failed(e, bad); }));
  const std::vector<Job> jobs = list_jobs(*f.engine);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<job_status::Failed>(jobs[0].status).message, "boom");
}

TEST(JobWorker, stopping_the_worker_cancels_the_job_in_hand) {
  Fixture f;
  ScriptedSteps s;
  s.hold = {"a.mkv"};
  f.add("a.mkv");
  std::jthread worker = start_job_worker(f.engine, s.steps());
  ASSERT_TRUE(s.wait_calls(1));
  worker = {};  // stop and join
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"run a.mkv", "stopped a.mkv"}));
}

// The extraction ahead starts only once the current job's own extraction has ended: when the
// job says so, or when it returns without saying; an ahead job cancelled meanwhile never starts.
TEST(JobWorker, extraction_ahead_starts_only_after_the_current_extraction_ended) {
  enum class Ends { Told, TwiceTold, OnReturn, AfterCancelOfNext };
  struct Case {
    const char* name;
    Ends ends;
    std::vector<std::string> want;  // the calls up to and including the first job's return
  };
  const std::vector<Case> cases = {
      {"told", Ends::Told, {"run a", "ended a", "ahead b", "returned a"}},
      {"told twice", Ends::TwiceTold, {"run a", "ended a", "ahead b", "returned a"}},
      {"on return", Ends::OnReturn, {"run a", "returned a", "ahead b"}},
      {"next cancelled", Ends::AfterCancelOfNext, {"run a", "ended a", "returned a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    const auto note = [&](const std::string& what) {
      std::lock_guard lock(mutex);
      calls.push_back(what);
      changed.notify_all();
    };
    // Gives the extraction ahead a moment to show up too early; true when it did.
    const auto ahead_shows_up = [&](std::chrono::milliseconds within) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, within, [&] {
        return std::find(calls.begin(), calls.end(), "ahead b") != calls.end();
      });
    };
    f.add("a.mkv");
    const std::uint64_t b = f.add("b.mkv");
    WorkerSteps steps;
    steps.run_current = [&](Engine& engine, const Job& job, const std::stop_token&,
                            const ExtractionEnded& ended) -> Result<LibraryItem> {
      const std::string name = job.video_path.stem().string();
      note("run " + name);
      if (name == "a") {
        EXPECT_FALSE(ahead_shows_up(std::chrono::milliseconds(300))) << "started beside the run";
        if (c.ends == Ends::AfterCancelOfNext) cancel_job(engine, b);
        if (c.ends != Ends::OnReturn) {
          note("ended a");
          ended();
          if (c.ends == Ends::TwiceTold) ended();
        }
        if (c.ends == Ends::Told || c.ends == Ends::TwiceTold) {
          // Started while the job goes on with its services.
          EXPECT_TRUE(ahead_shows_up(std::chrono::seconds(10)));
        }
      }
      note("returned " + name);
      return item_for(job);
    };
    steps.prepare_next = [&](Engine&, const Job& job, const std::stop_token&, const ProgressFn&) {
      note("ahead " + job.video_path.stem().string());
    };
    {
      std::jthread worker = start_job_worker(f.engine, steps);
      ASSERT_TRUE(f.log.wait_count(test::is_finished, c.ends == Ends::AfterCancelOfNext ? 1 : 2));
      if (c.ends == Ends::AfterCancelOfNext) {
        ASSERT_TRUE(f.log.wait_for([b](const EngineEvent& e) { return test::is_removed(e, b); }));
      }
    }
    std::vector<std::string> got;
    {
      std::lock_guard lock(mutex);
      got = calls;
    }
    const auto returned = std::find(got.begin(), got.end(), "returned a");
    ASSERT_NE(returned, got.end());
    std::vector<std::string> head(got.begin(), returned + 1);
    if (c.ends == Ends::OnReturn && returned + 1 != got.end()) head.push_back(*(returned + 1));
    EXPECT_EQ(head, c.want);
    EXPECT_EQ(std::count(got.begin(), got.end(), "ahead b"),
              c.ends == Ends::AfterCancelOfNext ? 0 : 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "run b"),
              c.ends == Ends::AfterCancelOfNext ? 0 : 1);
  }
}

TEST(LibraryItemId, is_lower_case_hexadecimal_milliseconds) {
  using std::chrono::milliseconds;
  const auto at = [](long long ms) {
    return std::chrono::system_clock::time_point(milliseconds(ms));
  };
  EXPECT_EQ(library_item_id(at(4096)), "1000");
  EXPECT_EQ(library_item_id(at(0)), "0");
  EXPECT_EQ(library_item_id(at(-5)), "0");
  EXPECT_EQ(library_item_id(at(1765880000123)), "19b26a66e7b");
}

// Quitting: request_stop cancels the jobs in hand and ends the worker within its deadline.
TEST(JobWorker, request_stop_cancels_the_jobs_in_hand_and_joins_the_worker) {
  Fixture f;
  ScriptedSteps s;
  s.hold = {"a.mkv", "b.mkv"};
  f.add("a.mkv");
  f.add("b.mkv");
  std::jthread worker = start_job_worker(f.engine, s.steps());
  ASSERT_TRUE(s.wait_calls(2));
  EXPECT_TRUE(request_stop(*f.engine, worker, std::chrono::seconds(10)));
  EXPECT_FALSE(worker.joinable());
  std::vector<std::string> calls = s.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stopped a.mkv"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stopped b.mkv"), calls.end());
}

TEST(JobWorker, request_stop_on_an_idle_worker_returns_at_once) {
  Fixture f;
  ScriptedSteps s;
  std::jthread worker = start_job_worker(f.engine, s.steps());
  EXPECT_TRUE(request_stop(*f.engine, worker, std::chrono::seconds(10)));
  EXPECT_FALSE(worker.joinable());
  EXPECT_TRUE(s.calls().empty());
}

TEST(JobWorker, request_stop_gives_up_at_the_deadline_on_a_job_that_ignores_its_token) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  WorkerSteps steps;
  steps.run_current = [&](Engine&, const Job&, const std::stop_token&,
                          const ExtractionEnded&) -> Result<LibraryItem> {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return fail(errors::Cancelled{});
  };
  steps.prepare_next = [](Engine&, const Job&, const std::stop_token&, const ProgressFn&) {};
  f.add("stuck.mkv");
  std::jthread worker = start_job_worker(f.engine, steps);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  EXPECT_FALSE(request_stop(*f.engine, worker, std::chrono::milliseconds(50)));
  EXPECT_FALSE(worker.joinable());  // detached, still holding the engine
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The detached worker still ends; a second call sees it gone.
  EXPECT_TRUE(request_stop(*f.engine, worker, std::chrono::seconds(10)));
}

// A watch loop that does not see the stop (here: its clock ignores it) holds the quit no longer
// than the deadline; the loop is left to end by itself.
TEST(JobWorker, request_stop_bounds_the_watch_loop_by_the_deadline) {
  // Blocks the loop's first wait until released, whatever the stop token says.
  class DeafClock final : public WatchClock {
   public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token,
                    time_point, const std::function<bool()>&) override {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  Fixture f;
  ScriptedSteps s;
  auto clock = std::make_shared<DeafClock>();
  WatchOptions options;
  options.clock = clock;
  options.make_watcher = [](const FsEventHandler&) -> Result<std::unique_ptr<FsWatcher>> {
    return fail(io_error(std::string("no watcher in this test")));
  };
  std::shared_ptr<WatchService> watch = WatchService::start(
      {}, [](const fs::path&) {}, std::move(options));
  const std::weak_ptr<WatchService> watch_alive = watch;
  lock_engine(*f.engine)->watch_service = std::move(watch);
  {
    std::unique_lock lock(clock->mutex);
    ASSERT_TRUE(
        clock->changed.wait_for(lock, std::chrono::seconds(10), [&] { return clock->entered; }));
  }
  std::jthread worker = start_job_worker(f.engine, s.steps());

  EXPECT_FALSE(request_stop(*f.engine, worker, std::chrono::milliseconds(50)));
  {
    std::lock_guard lock(clock->mutex);
    EXPECT_FALSE(clock->released);  // returned while the loop was still held
    clock->released = true;
  }
  clock->changed.notify_all();
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(lock_engine(*f.engine)->watch_service, nullptr);
  // Released, the loop sees the stop and the service is let go on its own.
  for (int i = 0; i < 1000 && !watch_alive.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch_alive.expired());
}

// The data folder moved or deleted under a running engine: a second engine may start on a new
// folder of that name, and a save of the first there would put its library over the second's.
TEST(JobWorker, a_data_folder_moved_or_deleted_under_the_engine_is_never_saved_in) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& data);
  };
  const Case cases[] = {
      {"renamed", [](const fs::path& data) { fs::rename(data, data.string() + ".moved"); }},
      {"deleted", [](const fs::path& data) { fs::remove_all(data); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ScriptedSteps s;
    const DataDirs dirs = f.engine->dirs();
    std::jthread worker = start_job_worker(f.engine, s.steps());
    f.add("a.mkv");
    ASSERT_TRUE(f.log.wait_count(test::is_finished, 1));

    c.change(dirs.data);
    // A second engine starts there, on a new folder of that name.
    Result<DataFolderLock> second_lock = lock_data_folder(dirs);
    ASSERT_TRUE(second_lock) << display(second_lock.error());
    Engine second(std::move(*second_lock), std::nullopt, nullptr, load_library(dirs));

    const std::string why = "the data folder " + dirs.data.string() +
                            " was moved or deleted while Tessuro ran; restart Tessuro";
    const std::uint64_t id = f.add("b.mkv");
    ASSERT_TRUE(f.log.wait_for([&](const EngineEvent& e) { return test::is_failed(e, id); }));
    const std::vector<Job> jobs = list_jobs(*f.engine);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(std::get<job_status::Failed>(jobs[0].status).message, why);
    Status forgotten = forget_item(*f.engine, "a");
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(display(forgotten.error()), why);
    // Nothing of the first engine's in the second's folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dirs.data)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"tessuro.lock"});

    // The way out: the engine started again on the folder of that name saves there.
    EXPECT_TRUE(forget_item(second, "a"));
    EXPECT_EQ(test::read_file(dirs.data / "library.json"), "[]");
  }
}

}  // namespace
}  // namespace tessuro
