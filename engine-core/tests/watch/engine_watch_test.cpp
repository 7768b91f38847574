#include "watch/engine_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <tessuro/quit.hpp>

#include "core/engine_state.hpp"
#include "core/job_queue.hpp"
#include "support/stalled_mount.hpp"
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

// Records the jobs the engine reports; can hold the thread that sends the next job change.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Job> changed;
  bool hold = false;     // the next sender waits until released
  bool holding = false;  // a sender is waiting
  bool released = false;

  void operator()(EngineEvent event) {
    auto* job = std::get_if<events::JobChanged>(&event);
    if (job == nullptr) return;
    std::unique_lock g(mutex);
    changed.push_back(job->job);
    if (hold) {
      hold = false;
      holding = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
      holding = false;
    }
    cv.notify_all();
  }
  bool wait_for_jobs(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, limit, [&] { return changed.size() >= n; });
  }
  bool wait_holding(std::chrono::seconds limit) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, limit, [&] { return holding; });
  }
  void release() {
    std::lock_guard g(mutex);
    released = true;
    cv.notify_all();
  }
};

// Stands in for the platform watcher, so that a test can hand the loop a path.
struct EventDoor {
  std::mutex mutex;
  FsEventHandler handler;

  WatcherFactory factory(const std::shared_ptr<EventDoor>& self) {
    return [self](FsEventHandler handler) -> Result<std::unique_ptr<FsWatcher>> {
      struct Watcher final : FsWatcher {
        std::shared_ptr<EventDoor> door;
        ~Watcher() override {
          std::lock_guard g(door->mutex);
          door->handler = nullptr;
        }
        Status watch(const fs::path&, bool) override { return {}; }
      };
      auto watcher = std::make_unique<Watcher>();
      watcher->door = self;
      std::lock_guard g(self->mutex);
      self->handler = std::move(handler);
      return std::unique_ptr<FsWatcher>(std::move(watcher));
    };
  }
  bool send(fs::path path) {
    std::lock_guard g(mutex);
    if (!handler) return false;
    handler(FsEvent{{std::move(path)}});
    return true;
  }
};

class EngineWatchTest : public ::testing::Test {
 protected:
  TempDir home;
  DataDirs dirs = data_dirs_in_home(home.path());
  fs::path root = home / "videos";
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(
      lock_data_folder(dirs).value(), std::nullopt,
      [s = sink](EngineEvent e) { (*s)(std::move(e)); }, load_library(dirs));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void SetUp() override { fs::create_directories(root); }
  void TearDown() override {
    if (engine) restart_watch_with({});  // leaves no loop behind
  }

  Config config_watching(std::vector<fs::path> folders) {
    Config config;
    for (fs::path& f : folders) {
      WatchFolder w;
      w.path = std::move(f);
      config.watch.push_back(std::move(w));
    }
    return config;
  }

  // Each service gets a clock of its own: a replaced loop may still be ending on its old one.
  WatchOptions manual() {
    clock = std::make_shared<ManualClock>();
    WatchOptions options;
    options.clock = clock;
    return options;
  }

  void restart_watch_with(std::vector<fs::path> folders) {
    ASSERT_TRUE(apply_config(engine, config_watching(std::move(folders)), manual()));
  }

  std::shared_ptr<WatchService> service() { return lock_engine(*engine)->watch_service; }
  bool watching() {
    const std::shared_ptr<WatchService> s = service();
    return s && s->watching();
  }

  void tick(int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(5s);
      clock->wait_idle();
    }
  }
};

TEST_F(EngineWatchTest, settled_files_become_queued_jobs_marked_as_from_a_watched_folder) {
  write_file(root / "a.mp4", "video");
  restart_watch_with({root});
  clock->wait_idle();
  tick(2);
  const std::vector<Job> jobs = list_jobs(*engine);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].video_path, fs::canonical(root / "a.mp4"));
  EXPECT_TRUE(jobs[0].from_watch);
  EXPECT_FALSE(jobs[0].replace);
  EXPECT_TRUE(std::holds_alternative<job_status::Queued>(jobs[0].status));
}

TEST_F(EngineWatchTest, an_empty_list_or_unreadable_settings_stop_the_running_service) {
  restart_watch_with({root});
  ASSERT_TRUE(watching());
  const std::shared_ptr<ManualClock> old_clock = clock;
  restart_watch_with({});
  EXPECT_FALSE(watching());
  // Nothing is left running that could still queue the file.
  write_file(root / "a.mp4", "video");
  old_clock->advance(120s);
  clock->advance(120s);
  EXPECT_TRUE(list_jobs(*engine).empty());

  restart_watch_with({root});
  ASSERT_TRUE(watching());
  write_file(dirs.config / "config.toml", "[[watch]\npath = ");
  restart_watch(engine, manual());
  EXPECT_FALSE(watching());

  restart_watch_with({root});
  ASSERT_TRUE(watching());
  fs::remove(dirs.config / "config.toml");  // a missing file means the defaults: nothing watched
  restart_watch(engine, manual());
  EXPECT_FALSE(watching());
}

// The quit still writes the settings saves the page sent; none may start a service that
// nothing would stop, which would scan the folders and queue jobs no worker runs.
TEST_F(EngineWatchTest, a_settings_save_after_the_quit_began_is_written_and_starts_no_service) {
  restart_watch_with({root});
  ASSERT_TRUE(watching());
  std::jthread no_worker;
  ASSERT_TRUE(request_stop(*engine, no_worker, 5s));
  ASSERT_EQ(service(), nullptr);

  const fs::path other = home / "other";
  fs::create_directories(other);
  write_file(other / "a.mp4", "video");
  auto scans = std::make_shared<std::atomic<int>>(0);
  WatchOptions options = manual();
  options.scan = [scans](const std::vector<WatchFolder>&) {
    ++*scans;
    return std::vector<fs::path>{};
  };
  ASSERT_TRUE(apply_config(engine, config_watching({other}), std::move(options)));
  const Result<Config> written = load_config(dirs);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->watch.size(), 1u);
  EXPECT_EQ(written->watch[0].path, other);
  EXPECT_EQ(service(), nullptr);
  restart_watch(engine, manual());
  EXPECT_EQ(service(), nullptr);
  EXPECT_EQ(scans->load(), 0);
  EXPECT_TRUE(list_jobs(*engine).empty());
}

TEST_F(EngineWatchTest, a_failed_save_leaves_the_running_service_as_it_was) {
  restart_watch_with({root});
  const std::shared_ptr<WatchService> running = service();
  ASSERT_NE(running, nullptr);
  // A folder in the file's place: the save cannot rename over it.
  fs::remove(dirs.config / "config.toml");
  write_file(dirs.config / "config.toml" / "blocker", "");
  const Status saved = apply_config(engine, config_watching({}), manual());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(holds<errors::Io>(saved.error()));
  EXPECT_EQ(service(), running);
  fs::remove_all(dirs.config / "config.toml");
}

TEST_F(EngineWatchTest, replacing_the_service_never_holds_the_engine_lock_while_the_old_loop_ends) {
  write_file(root / "a.mp4", "video");
  restart_watch_with({root});
  clock->wait_idle();
  sink->hold = true;
  clock->advance(10s);  // the old loop queues a.mp4 and is held inside the event it sends
  ASSERT_TRUE(sink->wait_holding(10s));

  // Replacing never waits for the old loop, nor keeps the engine lock while that loop runs.
  auto replaced = std::async(std::launch::async, [&] {
    WatchOptions options;
    options.clock = std::make_shared<ManualClock>();  // the new loop must not share the old clock
    restart_watch(engine, options);                   // the same settings: a new loop
  });
  std::this_thread::sleep_for(100ms);  // let the replacement run while the old loop is held
  auto listed = std::async(std::launch::async, [&] { return list_jobs(*engine).size(); });
  const bool lock_free = listed.wait_for(10s) == std::future_status::ready;
  sink->release();
  EXPECT_TRUE(lock_free) << "the engine lock was held while the old loop was stopped";
  replaced.wait();
  listed.wait();
}

TEST_F(EngineWatchTest, a_restart_never_waits_for_an_old_loop_held_by_a_stalled_mount) {
  test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  write_file(root / "a.mp4", "video");
  auto door = std::make_shared<EventDoor>();
  WatchOptions options = manual();
  options.make_watcher = door->factory(door);
  // The walks leave the mount alone: only the event below takes the loop there.
  options.scan = [root = root](const std::vector<WatchFolder>&) {
    WatchFolder folder;
    folder.path = root;
    return scan_folder(folder);
  };
  ASSERT_TRUE(apply_config(engine, config_watching({root, mount.path()}), options));
  const std::shared_ptr<ManualClock> old_clock = clock;
  // Not held here: a restart that let go of the last reference would join the stalled loop.
  const std::weak_ptr<WatchService> old = service();
  const auto old_ended = [&old] {
    const std::shared_ptr<WatchService> still = old.lock();
    return still == nullptr || still->ended();
  };
  old_clock->wait_idle();
  old_clock->advance(5s);  // a.mp4 has read the same size twice: the next tick would queue it
  old_clock->wait_idle();
  ASSERT_TRUE(door->send(mount.path() / "x.mp4"));
  ASSERT_TRUE(mount.wait_for_lookup(10s));  // the old loop is held in a stat() under the mount

  WatchOptions next_options = manual();
  auto restarted = std::async(std::launch::async, [&, o = std::move(next_options)]() mutable {
    return apply_config(engine, config_watching({root}), std::move(o));
  });
  const bool returned = restarted.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the restart waited for the loop held by the stalled mount";
  mount.release();  // the stat fails, and the old loop goes on to see its stop
  ASSERT_TRUE(restarted.get());
  for (int i = 0; i < 1000 && !old_ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(old_ended());
  old_clock->advance(10s);  // the tick that would have queued a.mp4
  EXPECT_TRUE(list_jobs(*engine).empty()) << "the old service queued after the restart";

  // The new service queues it on its own ticks, once.
  clock->wait_idle();
  tick(3);
  const std::vector<Job> jobs = list_jobs(*engine);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].video_path, fs::canonical(root / "a.mp4"));
}

TEST_F(EngineWatchTest, the_loop_may_let_go_of_the_last_reference_to_the_engine) {
  write_file(root / "a.mp4", "video");
  restart_watch_with({root});
  clock->wait_idle();
  sink->hold = true;
  clock->advance(10s);
  ASSERT_TRUE(sink->wait_holding(10s));
  // The loop now holds the only strong reference, inside enqueue.
  std::weak_ptr<Engine> weak = engine;
  engine.reset();
  sink->release();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

// Real inotify and real time, with short ticks and no rescans after the first, so only events
// can bring the files in.
TEST_F(EngineWatchTest, a_file_dropped_into_a_new_watched_subfolder_becomes_a_queued_job) {
  Config config = config_watching({root});
  WatchOptions options;
  options.period = 20ms;
  options.scan_every = 1'000'000;
  ASSERT_TRUE(apply_config(engine, config, options));
  ASSERT_TRUE(service()->has_watcher());
  std::this_thread::sleep_for(100ms);  // past the first scan

  fs::create_directories(root / "new" / "deeper");
  write_file(root / "new" / "deeper" / "dropped.mp4", "video bytes");
  ASSERT_TRUE(sink->wait_for_jobs(1, 10s));
  // Moved in from elsewhere: nothing is created or written inside the folder.
  write_file(home / "elsewhere.mkv", "more video bytes");
  fs::rename(home / "elsewhere.mkv", root / "new" / "moved.mkv");
  ASSERT_TRUE(sink->wait_for_jobs(2, 10s));

  const std::vector<Job> jobs = list_jobs(*engine);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].video_path, fs::canonical(root / "new" / "deeper" / "dropped.mp4"));
  EXPECT_EQ(jobs[1].video_path, fs::canonical(root / "new" / "moved.mkv"));
  EXPECT_TRUE(jobs[0].from_watch && jobs[1].from_watch);
}

}  // namespace
}  // namespace tessuro
