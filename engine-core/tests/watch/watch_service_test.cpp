/*
 * Tests for the watch loop, run against a ManualClock and a fake FsWatcher so that time and
 * file-system events move only when a test says so. The fixture starts a WatchService whose
 * watcher factory stores the event handler in a shared FakeWatcherControl and whose delivery
 * callback feeds a Recorder. Tests then advance the clock in 5 s ticks or send events through the
 * stored handler, calling wait_idle after each step before checking what was queued. As the tests
 * expect it, a file is handed on only after its size has held across reads, full scans run on the
 * first tick and every twelfth after, and each path is handed on at most once per loop.
 */
#include "watch/watch_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "watch/watch_candidates.hpp"
#include "watch/watch_test_clock.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ManualClock;
using test::TempDir;
using test::write_file;

// Stands in for the platform watcher: records registrations and lets the test send events.
struct FakeWatcherControl {
  // Guards every field below, because the loop's factory and the watcher's destructor touch them
  // on other threads while the test reads them.
  std::mutex mutex;
  // Set by the factory and cleared when the watcher is destroyed, so emit after a stop finds no
  // handler instead of calling into a finished loop.
  FsEventHandler handler;
  // Each watch call in order with its recursive flag, refused ones included.
  std::vector<std::pair<fs::path, bool>> registered;
  fs::path refuse;  // a folder whose registration fails
  // Makes the factory fail, so the service has to run without a watcher.
  bool fail_creation = false;
  // Set by the destructor; tests use it to prove that stopping the service destroys the watcher.
  bool released = false;
};

// Holds the control by shared_ptr, so the control outlives the watcher and stays readable after
// the service drops it.
class FakeWatcher final : public FsWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<FakeWatcherControl> control)
      : control_(std::move(control)) {}
  ~FakeWatcher() override {
    std::lock_guard g(control_->mutex);
    control_->handler = nullptr;
    control_->released = true;
  }
  // Records the call before the refusal check, so a refused folder still appears in registered.
  Status watch(const fs::path& folder, bool recursive) override {
    std::lock_guard g(control_->mutex);
    control_->registered.emplace_back(folder, recursive);
    if (folder == control_->refuse) return fail(io_error("refused"));
    return {};
  }

 private:
  std::shared_ptr<FakeWatcherControl> control_;
};

// What the loop handed on, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<fs::path> paths;

  // Notifies after the lock is released, so a woken waiter does not block straight away on the
  // same mutex.
  void add(const fs::path& p) {
    {
      std::lock_guard g(mutex);
      paths.push_back(p);
    }
    cv.notify_all();
  }
  // Returns a copy, because the delivery thread may append while the test inspects it.
  std::vector<fs::path> snapshot() {
    std::lock_guard g(mutex);
    return paths;
  }
  // Returns false if fewer than n paths arrive within limit; the predicate also covers spurious
  // wakeups.
  bool wait_for_count(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, limit, [&] { return paths.size() >= n; });
  }
};

// Opens in append mode, so each call grows the file and its size differs at the next tick.
void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class WatchLoopTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "watched";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeWatcherControl> control = std::make_shared<FakeWatcherControl>();
  Recorder recorder;
  // Reset first in TearDown, so the loop, which calls recorder.add, ends before the recorder and
  // the temporary folder are destroyed.
  std::unique_ptr<WatchService> service;

  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { service.reset(); }

  WatchFolder folder(const fs::path& path, bool recursive = true) {
    WatchFolder f;
    f.path = path;
    f.recursive = recursive;
    return f;
  }

  // wait_idle defaults to true so the first tick and its scan are done before start returns; a
  // test whose scan blocks passes false, or start would never return.
  void start(std::vector<WatchFolder> folders, FolderScan scan = {}, bool wait_idle = true) {
    WatchOptions options;
    options.clock = clock;
    options.scan = std::move(scan);
    // Captures the control by value, not the fixture, and takes the same mutex as the fake
    // watcher.
    options.make_watcher =
        [c = control](FsEventHandler handler) -> Result<std::unique_ptr<FsWatcher>> {
      std::lock_guard g(c->mutex);
      if (c->fail_creation) return fail(io_error("no watcher here"));
      c->handler = std::move(handler);
      return std::unique_ptr<FsWatcher>(std::make_unique<FakeWatcher>(c));
    };
    service = WatchService::start(
        std::move(folders), [this](const fs::path& p) { recorder.add(p); }, std::move(options));
    if (wait_idle) clock->wait_idle();
  }

  // Copies the handler under the lock but calls it outside it, so the call cannot deadlock with
  // the watcher's destructor or a registration, both of which take that mutex.
  void emit(std::vector<fs::path> paths) {
    FsEventHandler handler;
    {
      std::lock_guard g(control->mutex);
      handler = control->handler;
    }
    // On failure this returns from emit only; the test body goes on.
    ASSERT_TRUE(handler);
    handler(FsEvent{std::move(paths)});
    clock->note_event();
    clock->wait_idle();
  }

  // One tick is 5 s, matching the grid the timing tests expect: ticks at 0 s, 5 s, 10 s.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->advance(5s);
      clock->wait_idle();
    }
  }

  std::vector<fs::path> queued() { return recorder.snapshot(); }
};

using Paths = std::vector<fs::path>;

// Tick 1 scans and finds the file, tick 2 reads its size again, tick 3 sees the same size and
// queues it; tick(30) covers the scans on ticks 13 and 25.
TEST_F(WatchLoopTest, a_file_present_at_start_is_queued_on_the_third_tick_and_never_again) {
  write_file(root / "a.mp4", "video");
  start({folder(root)});  // the first tick and its scan come at once
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
  tick(30);  // two more scans
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
}

// Each append changes the size, so the settling count starts over; it takes two quiet ticks after
// the last append.
TEST_F(WatchLoopTest, a_growing_file_is_queued_only_once_its_size_settles) {
  const fs::path video = root / "copying.mkv";
  write_file(video, "x");
  start({folder(root)});
  for (int i = 0; i < 5; ++i) {
    append(video, "more");
    tick();
    EXPECT_TRUE(queued().empty()) << "tick " << i;
  }
  tick();
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_EQ(queued(), Paths{video});
}

// Fifteen ticks include the scan on tick 13, and a zero size never counts as settled; once
// written, the file needs the usual three ticks.
TEST_F(WatchLoopTest, an_empty_file_is_never_queued_until_it_has_content) {
  const fs::path video = root / "empty.mp4";
  write_file(video, "");
  start({folder(root)});
  tick(15);
  EXPECT_TRUE(queued().empty());
  write_file(video, "now with content");
  tick(2);
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_EQ(queued(), Paths{video});
}

// The rewritten file is reported and stable, yet stays unqueued because this loop already handed
// it on; a new service starts with no such memory.
TEST_F(WatchLoopTest, a_path_is_queued_at_most_once_per_loop_and_again_after_a_restart) {
  const fs::path video = root / "a.mp4";
  write_file(video, "video");
  start({folder(root)});
  tick(2);
  ASSERT_EQ(queued(), Paths{video});

  fs::remove(video);
  write_file(video, "copied in again");
  emit({video});
  tick(15);
  EXPECT_EQ(queued(), (Paths{video}));

  service.reset();
  start({folder(root)});
  tick(2);
  EXPECT_EQ(queued(), (Paths{video, video}));
}

// Of the reported paths, only new.mp4 and the file under .hidden pass: the empty new.srt does not
// block new.mp4, and the rest are the wrong kind, below a flat folder, outside every folder,
// missing, or a folder.
TEST_F(WatchLoopTest, events_bring_in_files_between_scans_through_the_candidate_test) {
  WatchFolder flat = folder(dir / "flat", false);
  fs::create_directories(flat.path / "sub");
  start({folder(root), flat});
  EXPECT_EQ(control->registered,
            (std::vector<std::pair<fs::path, bool>>{{root, true}, {flat.path, false}}));

  write_file(root / "new.mp4", "video");
  write_file(root / ".hidden" / "inside.mp4", "video");  // scans skip dot-folders, events do not
  write_file(root / ".dot.mp4", "video");
  write_file(root / "new.srt", "");
  write_file(root / "notes.txt", "text");
  write_file(flat.path / "sub" / "deep.mp4", "video");  // below a flat folder
  write_file(dir / "outside.mp4", "video");
  emit({root / "new.mp4", root / ".hidden" / "inside.mp4", root / ".dot.mp4", root / "new.srt",
        root / "notes.txt", flat.path / "sub" / "deep.mp4", dir / "outside.mp4",
        root / "deleted.mp4", root / ".hidden"});
  tick(2);
  EXPECT_TRUE(queued().empty());
  // Reported again while pending: the counters stand.
  emit({root / "new.mp4"});
  tick();
  const Paths got = queued();
  EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()),
            (std::set<fs::path>{root / "new.mp4", root / ".hidden" / "inside.mp4"}));
  EXPECT_EQ(got.size(), 2u);
}

// After the delete the file is dropped; the rewrite has no event and the next scan is on tick 13,
// so ticks 3 to 5 queue nothing.
TEST_F(WatchLoopTest, a_file_deleted_before_it_settles_is_forgotten) {
  const fs::path video = root / "a.mp4";
  write_file(video, "video");
  start({folder(root)});
  tick();
  fs::remove(video);
  tick();
  write_file(video, "video");  // back, but nothing reports it until the next scan
  tick(3);
  EXPECT_TRUE(queued().empty());
}

TEST_F(WatchLoopTest, ticks_stay_on_their_grid) {
  write_file(root / "a.mp4", "video");
  start({folder(root)});  // tick at 0 s
  clock->advance(7s);     // tick at 5 s, late
  clock->wait_idle();
  clock->advance(2900ms);  // 9.9 s: no tick yet; a grid restarted at 7 s would tick at 12 s
  clock->wait_idle();
  EXPECT_TRUE(queued().empty());
  clock->advance(100ms);  // tick at 10 s
  clock->wait_idle();
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
}

TEST_F(WatchLoopTest, missed_ticks_are_made_up_back_to_back) {
  write_file(root / "a.mp4", "video");
  start({folder(root)});
  clock->advance(10s);  // the ticks at 5 s and 10 s both run now
  clock->wait_idle();
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
}

// The file appears after the tick 1 scan, so only the tick 13 scan sees it: read again on 14,
// queued on 15.
TEST_F(WatchLoopTest, a_full_scan_runs_on_the_first_tick_and_every_twelfth_after) {
  start({folder(root)});
  write_file(root / "unreported.mp4", "video");  // no event: only a scan finds it
  tick(11);                                      // ticks 2 to 12
  EXPECT_TRUE(queued().empty());
  tick(2);  // tick 13 scans, tick 14 reads again
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_EQ(queued(), Paths{root / "unreported.mp4"});
}

// Both files lie under the first, jav_only folder, which governs them, so holiday.mp4 is refused
// even though the second folder alone would accept it.
TEST_F(WatchLoopTest, the_first_listed_of_overlapping_folders_decides) {
  WatchFolder codes_only = folder(root);
  codes_only.jav_only = true;
  write_file(root / "sub" / "holiday.mp4", "video");
  write_file(root / "sub" / "ABC-123.mp4", "video");
  start({codes_only, folder(root / "sub")});
  tick(14);  // two scans, each finding both files under the second folder
  EXPECT_EQ(queued(), Paths{root / "sub" / "ABC-123.mp4"});
}

// A refused registration leaves the watcher in place; a failed factory leaves none, and scans
// still find files either way.
TEST_F(WatchLoopTest, without_a_watcher_or_a_registration_the_scans_still_find_files) {
  control->refuse = root;
  write_file(root / "a.mp4", "video");
  start({folder(root), folder(dir / "other")});
  EXPECT_TRUE(service->has_watcher());
  EXPECT_EQ(control->registered.size(), 2u);  // the refusal did not stop the second one
  tick(2);
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
  service.reset();

  control->fail_creation = true;
  // The second service has fresh memory, so a.mp4 is handed on again beside b.mp4.
  write_file(root / "b.mp4", "video");
  start({folder(root)});
  EXPECT_FALSE(service->has_watcher());
  tick(2);
  const Paths got = queued();
  EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()),
            (std::set<fs::path>{root / "a.mp4", root / "b.mp4"}));
}

TEST_F(WatchLoopTest, a_folder_whose_path_holds_a_nul_is_skipped_and_the_others_are_watched) {
  // Read up to the NUL, the path names `root`: a walk of it would list root\0x/sub/sub/... without
  // end.
  fs::create_directories(root / "sub");
  write_file(root / "a.mp4", "video");
  const fs::path other = dir / "other";
  write_file(other / "b.mp4", "video");
  // The length argument keeps the NUL and the x; a plain C-string would stop at the NUL.
  const fs::path with_nul(root.native() + std::string("\0x", 2));
  start({folder(with_nul), folder(other)});
  tick(2);
  EXPECT_EQ(queued(), Paths{other / "b.mp4"});
  // registered is guarded by the control's mutex, which the loop thread may still hold.
  std::lock_guard g(control->mutex);
  EXPECT_EQ(control->registered, (std::vector<std::pair<fs::path, bool>>{{other, true}}));
}

// The old service's delivery blocks until released; the service built by take_over must deliver
// nothing until that one returns, and the old one must end.
TEST_F(WatchLoopTest, a_service_taken_over_from_starts_no_delivery_and_its_last_one_goes_first) {
  write_file(root / "a.mp4", "video");
  write_file(root / "b.mp4", "video");
  struct Held {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  WatchOptions old_options;
  old_options.clock = clock;
  // The old service's first delivery is held until released.
  std::shared_ptr<WatchService> old = WatchService::take_over(
      nullptr, {folder(root)},
      [this, held](const fs::path& p) {
        recorder.add("old " + p.filename().string());
        std::unique_lock g(held->mutex);
        held->entered = true;
        held->cv.notify_all();
        held->cv.wait(g, [&] { return held->released; });
      },
      std::move(old_options));
  clock->wait_idle();
  // Ten seconds brings the old loop to a file's third tick, and its first delivery blocks inside
  // the callback.
  clock->advance(10s);
  {
    std::unique_lock g(held->mutex);
    ASSERT_TRUE(held->cv.wait_for(g, 10s, [&] { return held->entered; }));
  }

  auto next_clock = std::make_shared<ManualClock>();
  WatchOptions next_options;
  next_options.clock = next_clock;
  std::shared_ptr<WatchService> next = WatchService::take_over(
      old, {folder(root)},
      [this](const fs::path& p) { recorder.add("new " + p.filename().string()); },
      std::move(next_options));
  next_clock->wait_idle();
  next_clock->advance(10s);  // both files are due; the new loop waits for the old delivery
  // Gives the new loop time to deliver early if it would; only the old delivery may be recorded by
  // now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queued().size(), 1u);
  {
    std::lock_guard g(held->mutex);
    held->released = true;
  }
  held->cv.notify_all();
  ASSERT_TRUE(recorder.wait_for_count(3, 10s));
  // Polls for up to about 10 s, since the old loop ends on its own thread after its delivery
  // returns.
  for (int i = 0; i < 1000 && !old->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(old->ended());
  const Paths got = queued();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].native().starts_with("old "));
  EXPECT_EQ(std::set<fs::path>(got.begin() + 1, got.end()),
            (std::set<fs::path>{"new a.mp4", "new b.mp4"}));
  old.reset();
  next.reset();
}

TEST_F(WatchLoopTest, stopping_the_service_ends_the_loop_and_releases_the_watcher) {
  start({folder(root)});
  service.reset();
  EXPECT_TRUE(control->released);
  write_file(root / "a.mp4", "video");
  clock->advance(60s);
  EXPECT_TRUE(queued().empty());
}

// The scan blocks until the gate opens, so reset must return while the walk is still running.
TEST_F(WatchLoopTest, stopping_never_waits_for_a_running_scan) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  start(
      {folder(root)},
      [gate](const std::vector<WatchFolder>& folders) {
        std::unique_lock g(gate->mutex);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(g, [&] { return gate->open; });
        return scan_watch_folders(folders);
      },
      /*wait_idle=*/false);
  {
    std::unique_lock g(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(g, 10s, [&] { return gate->entered; }));
  }
  // Runs reset on another thread, so a stop that waits for the scan shows up as a 10 s timeout
  // instead of hanging the test.
  auto stopped = std::async(std::launch::async, [&] { service.reset(); });
  const bool stopped_while_scanning = stopped.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard g(gate->mutex);
    // Opening the gate lets the blocked walk finish so the test can end.
    gate->open = true;  // the walk ends by itself, unobserved
  }
  gate->cv.notify_all();
  stopped.wait();
  EXPECT_TRUE(stopped_while_scanning);
  EXPECT_TRUE(control->released);
}

TEST_F(WatchLoopTest, a_scan_that_fails_counts_as_finding_nothing) {
  write_file(root / "a.mp4", "video");
  auto calls = std::make_shared<std::atomic<int>>(0);
  start({folder(root)}, [calls](const std::vector<WatchFolder>& folders) {
    // Only the first call, on tick 1, throws; later calls scan normally.
    if ((*calls)++ == 0) throw std::runtime_error("walk failed");
    return scan_watch_folders(folders);
  });
  // The failed scan found nothing, so the file is first seen by the tick 13 scan, read on 14 and
  // queued on 15.
  tick(13);  // the next scan, on tick 13, finds the file
  EXPECT_TRUE(queued().empty());
  tick();
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
  EXPECT_EQ(calls->load(), 2);
}

// Batches of missing paths keep the handler busy; each is refused by the candidate test, and the
// ticks must still reach a.mp4.
TEST_F(WatchLoopTest, a_flood_of_events_does_not_hold_back_the_ticks) {
  write_file(root / "a.mp4", "video");
  start({folder(root)});
  std::atomic<bool> flooding = true;
  FsEventHandler handler = control->handler;
  std::jthread flood([&] {
    Paths batch;
    for (int i = 0; i < 500; ++i) batch.push_back(root / ("missing-" + std::to_string(i) + ".mp4"));
    while (flooding) {
      handler(FsEvent{batch});
      std::this_thread::sleep_for(1ms);  // keeps the backlog bounded if the loop falls behind
    }
  });
  clock->advance(10s);
  EXPECT_TRUE(recorder.wait_for_count(1, 15s)) << "the ticks never ran";
  flooding = false;
  flood.join();
  EXPECT_EQ(queued(), Paths{root / "a.mp4"});
}

}  // namespace
}  // namespace tessuro
