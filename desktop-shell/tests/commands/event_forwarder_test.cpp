/*
 * Tests that EventForwarder turns each engine event into page events on a FakeWindow, whose log
 * holds "<name> <json>" and "notify <title>|<body>" lines in call order. Table cases check the
 * text of each event kind. They also check that a finished job notifies before its page event
 * unless the window is known to be focused, and that a change arriving after its job's removal is
 * dropped. The threaded test routes a real engine's events through PostingLoop, which delivers at
 * once on the main thread and queues from others, to check ordering and that a cancelled job sends
 * no late row.
 */
#include "commands/event_forwarder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <latch>

#include "core/job_queue.hpp"
#include "fakes.hpp"

namespace tessuro::shell::test {
namespace {

using Log = std::vector<std::string>;

LibraryItem item_for(std::filesystem::path video) {
  // Only the first five fields appear in kFinishedJson; the last two are not part of the finished
  // payload.
  return LibraryItem{"18c", std::move(video), "/v/a.srt", 10, 2.5, "elevenlabs:scribe_v2", ""};
}

const char* const kFinishedJson =
    R"({"id":"18c","videoPath":"/v/a.mkv","srtPath":"/v/a.srt","createdAt":10,"durationSecs":2.5})";

TEST(EventForwarder, each_engine_event_becomes_one_page_event) {
  const struct {
    const char* name;
    EngineEvent event;
    std::string line;
  } cases[] = {
      {"job changed", events::JobChanged{Job{"/v/a.mkv", job_status::Queued{}, 3, true, false}},
       R"(job-changed {"id":3,"videoPath":"/v/a.mkv","status":{"kind":"queued"},"fromWatch":true})"},
      {"job removed: the id as a number", events::JobRemoved{7}, "job-removed 7"},
      {"library changed carries null", events::LibraryChanged{}, "library-changed null"},
      {"finished while the window has the focus: no notification",
       events::Finished{item_for("/v/a.mkv")}, std::string("finished ") + kFinishedJson},
  };
  // A fresh forwarder per case, because the forwarder keeps state across deliveries, as the
  // removal test below shows.
  for (const auto& c : cases) {
    EventForwarder forwarder;
    FakeWindow window;
    forwarder.deliver(c.event, window);
    // FakeWindow's focus defaults to true, so a finished event yields one line and no
    // notification.
    EXPECT_EQ(window.log, Log{c.line}) << c.name;
  }
}

TEST(EventForwarder, finished_unseen_notifies_before_the_page_hears_of_it) {
  const struct {
    const char* name;
    // An unknown focus (nullopt) is treated like an unfocused window: the notification is still
    // sent.
    std::optional<bool> focus;
    std::filesystem::path video;
    std::string body;
  } cases[] = {
      {"not focused", false, "/v/a.mkv", "a.mkv"},
      {"no window, or the query failed", std::nullopt, "/v/a.mkv", "a.mkv"},
      {"a name that is not UTF-8", false, std::string("/v/caf\xE9.mkv"), "caf\xEF\xBF\xBD.mkv"},
      {"a path without a file name", false, "/", ""},
      {"a trailing separator", false, "/v/clip.mp4/", "clip.mp4"},
  };
  for (const auto& c : cases) {
    EventForwarder forwarder;
    FakeWindow window;
    window.focus = c.focus;
    forwarder.deliver(events::Finished{item_for(c.video)}, window);
    // Two lines, the notification first, so the person is told before the page updates.
    ASSERT_EQ(window.log.size(), 2u) << c.name;
    // The body is the video's file name: "/v/clip.mp4/" still gives "clip.mp4", and "/" gives an
    // empty body.
    EXPECT_EQ(window.log[0], "notify Subtitles ready|" + c.body) << c.name;
    EXPECT_TRUE(window.log[1].starts_with("finished {\"id\":\"18c\"")) << c.name;
  }
}

TEST(EventForwarder, a_change_after_the_removal_of_its_job_is_dropped) {
  EventForwarder forwarder;
  FakeWindow window;
  forwarder.deliver(events::JobRemoved{3}, window);
  // Job 3 was removed first, so this change is dropped while job 4's change still passes.
  forwarder.deliver(events::JobChanged{Job{"/v/a.mkv", job_status::Working{}, 3}}, window);
  forwarder.deliver(events::JobChanged{Job{"/v/b.mkv", job_status::Queued{}, 4}}, window);
  ASSERT_EQ(window.log.size(), 2u);
  EXPECT_EQ(window.log[0], "job-removed 3");
  EXPECT_TRUE(window.log[1].starts_with(R"(job-changed {"id":4,)"));
}

// The GTK side's sink as the tests stand it in: on the main thread an event is delivered at
// once; from any other thread it is queued for the main thread, never waited for.
class PostingLoop {
 public:
  explicit PostingLoop(FakeWindow& window) : window_(window) {}

  void post(EngineEvent event) {
    // main_ is taken when the loop is constructed, so the loop must be built on the thread that
    // later calls run_until.
    if (std::this_thread::get_id() == main_) {
      forwarder_.deliver(std::move(event), window_);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken main thread does not block on the mutex at
    // once.
    posted_.notify_one();
  }
  // Main thread: delivers what was posted until `done` holds and nothing is left.
  void run_until(const std::atomic<bool>& done) {
    while (true) {
      std::unique_lock lock(mutex_);
      // The 20 ms limit makes the loop recheck `done` even when nothing is posted after it was
      // set.
      posted_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !queue_.empty(); });
      if (queue_.empty()) {
        if (done) return;
        continue;
      }
      EngineEvent event = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before delivery, so a worker posting meanwhile never waits on the forwarder or
      // window.
      lock.unlock();
      forwarder_.deliver(std::move(event), window_);
    }
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  FakeWindow& window_;
  EventForwarder forwarder_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<EngineEvent> queue_;
};

TEST(EventForwarderThreads, worker_events_keep_their_order_and_no_ghost_row_comes_back) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  FakeWindow window;
  window.focus = false;
  PostingLoop loop(window);
  // The sink counts down the first latch and then blocks on `cancelled` until the main thread has
  // cancelled job 1.
  std::latch worker_sent_stale_change(1);
  std::latch cancelled(1);
  std::atomic<bool> held{false};

  auto engine = std::make_shared<Engine>(
      lock_data_folder(dirs).value(), std::nullopt,
      [&](EngineEvent event) {
        // The worker is pre-empted between the engine's unlock and its post: its change of
        // job 1 is already made when the main thread cancels that job.
        const auto* changed = std::get_if<events::JobChanged>(&event);
        if (changed != nullptr && changed->job.id == 1 &&
            std::holds_alternative<job_status::Working>(changed->job.status) &&
            !held.exchange(true)) {
          worker_sent_stale_change.count_down();
          cancelled.wait();
        }
        // Posted only after the cancel, so the stale change of job 1 reaches the forwarder after
        // "job-removed 1" was already delivered.
        loop.post(std::move(event));
      },
      load_library(dirs));
  FakeOpener opener;
  FakeClock clock;
  CommandContext context{engine, opener, clock, build_update_settings(), {}, {}, {}, {},
                         {},     {},     {}};
  auto run = [&](std::string_view name, const nlohmann::json& args) {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(
        dispatch_command(context, name, args, std::make_unique<RecordingResponder>(answers)));
  };
  // The two videos become jobs 1 and 2, which the worker and the cancel refer to.
  run("add", {{"paths", {"/v/one.mkv", "/v/two.mkv"}}});  // main thread: delivered at once

  constexpr int kSteps = 200;
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    for (int i = 0; i < kSteps; ++i) {
      if (i == 10) set_job_status(*engine, 1, job_status::Working{Stage::Extracting, 0.5});
      // Fractions run 0/200, 1/200 … 199/200, which rise strictly if kept in order.
      set_job_status(*engine, 2, job_status::Working{Stage::Transcribing, i / double(kSteps)});
    }
    finish_job(*engine, Job{"/v/two.mkv", {}, 2}, item_for("/v/two.mkv"));
    done = true;
  });
  // The main thread cancels job 1 while the worker's change of it is on its way.
  worker_sent_stale_change.wait();
  run("cancel", {{"id", 1}});
  cancelled.count_down();
  loop.run_until(done);
  // The second run_until after the join delivers anything the worker posted after the first loop
  // returned.
  worker.join();
  loop.run_until(done);

  const auto removed_1 = std::find(window.log.begin(), window.log.end(), "job-removed 1");
  ASSERT_NE(removed_1, window.log.end());
  for (auto it = removed_1; it != window.log.end(); ++it) {
    EXPECT_FALSE(it->starts_with(R"(job-changed {"id":1,)")) << *it;
  }
  // Job 2's changes in the order the worker made them, then its end in the engine's order.
  std::vector<double> fractions;
  std::vector<std::string> tail;
  for (const std::string& line : window.log) {
    if (line.starts_with(R"(job-changed {"id":2,)") && line.find("working") != std::string::npos) {
      // substr(12) skips "job-changed " (11 letters and a space) to reach the JSON.
      fractions.push_back(nlohmann::json::parse(line.substr(12))["status"]["fraction"]);
    } else if (!line.starts_with("job-changed") && line != "job-removed 1") {
      tail.push_back(line.substr(0, line.find(' ')));
    }
  }
  ASSERT_EQ(fractions.size(), std::size_t(kSteps));
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // Job 2's removal, a notification because focus is false, its finished event, then the library
  // change.
  EXPECT_EQ(tail, (Log{"job-removed", "notify", "finished", "library-changed"}));
}

}  // namespace
}  // namespace tessuro::shell::test
