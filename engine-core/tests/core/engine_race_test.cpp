// Engine operations racing each other: what one caller does must never freeze or swallow what
// another does at the same moment.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "core/engine_state.hpp"
#include "core/job_queue.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StalledMount;
using test::TempDir;
using test::write_file;

// Long enough for any healthy machine; reached only when a call is stuck.
constexpr auto kStuck = 10s;

LibraryItem item(std::string id, const fs::path& srt) {
  return LibraryItem{std::move(id),
                     "/v/" + srt.filename().string() + ".mp4",
                     srt,
                     1700000000,
                     1.0,
                     "elevenlabs:scribe_v2",
                     ""};
}

TEST(EngineRaces, a_subtitle_file_on_a_stalled_mount_holds_up_no_other_engine_call) {
  StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  write_file(home / "here.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  Library library;
  library.path = dirs.data / "library.json";
  library.items = {item("stalled", mount.path() / "there.srt"), item("here", home / "here.srt")};
  Engine engine(lock_data_folder(dirs).value(), std::nullopt, {}, std::move(library));

  auto listed = std::async(std::launch::async, [&] { return list_library(engine); });
  // Whatever fails below, the check is let go before the test waits for it.
  struct Release {
    StalledMount& mount;
    ~Release() { mount.release(); }
  } release{mount};
  ASSERT_TRUE(mount.wait_for_lookup(kStuck)) << "the library check never reached the mount";

  // While that check waits on the mount, the engine still answers.
  auto other = std::async(std::launch::async, [&] {
    const std::uint64_t id = enqueue(engine, "/v/new.mp4", false, false);
    return list_jobs(engine).size() == 1 && list_jobs(engine).front().id == id;
  });
  const bool answered = other.wait_for(kStuck) == std::future_status::ready;
  mount.release();
  EXPECT_TRUE(answered) << "enqueue/list_jobs waited for the stalled check";
  EXPECT_TRUE(other.get());
  // The file that could not be checked is listed as it stands, and not forgotten.
  const std::vector<LibraryItem> items = listed.get();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.front().id, "stalled");
  EXPECT_EQ(items.back().id, "here");
  EXPECT_EQ(lock_engine(engine)->library.items.size(), 2u);
}

// The same race made certain: the video is queued again right after the first release of the
// lock that finds the worker's slot empty. A failure recorded in a later hold than the one that
// empties the slot would meet that request with the job still working, and drop it.
TEST(EngineRaces, a_failure_is_recorded_in_the_hold_that_empties_the_slot) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Engine engine(lock_data_folder(dirs).value(), std::nullopt, {}, load_library(dirs));
  const fs::path video = "/v/racing.mp4";
  const std::uint64_t id = enqueue(engine, video, false, false);
  const std::optional<TakenJobs> taken = take_jobs(engine);
  ASSERT_TRUE(taken);
  set_job_status(engine, id, job_status::Working{Stage::Transcribing, std::nullopt});

  bool inside = false;
  bool queued_again = false;
  engine_core(engine).after_unlock = [&] {
    if (inside || queued_again) return;
    inside = true;
    if (!lock_engine(engine)->current.occupied()) {
      queued_again = true;
      enqueue(engine, video, false, false);
    }
    inside = false;
  };
  finish_job(engine, taken->current, fail(errors::Media{"no audio stream"}));
  engine_core(engine).after_unlock = nullptr;

  ASSERT_TRUE(queued_again);
  const std::vector<Job> jobs = list_jobs(engine);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<job_status::Queued>(jobs.front().status))
      << "the request to queue it again was swallowed";
}

TEST(EngineRaces, queuing_a_video_whose_job_just_failed_is_never_swallowed) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  Engine engine(lock_data_folder(dirs).value(), std::nullopt, {}, load_library(dirs));
  const fs::path video = "/v/racing.mp4";
  constexpr int kRounds = 2000;
  int swallowed = 0;
  std::optional<TakenJobs> taken;
  // One worker for every round: a thread started per round would cost more than the race.
  std::barrier round_starts(2);
  std::jthread worker([&](const std::stop_token& stop) {
    for (;;) {
      round_starts.arrive_and_wait();
      if (stop.stop_requested()) return;
      finish_job(engine, taken->current, fail(errors::Media{"no audio stream"}));
    }
  });
  // However the rounds end, the worker is let out of its wait.
  struct Release {
    std::jthread& worker;
    std::barrier<>& round_starts;
    ~Release() {
      worker.request_stop();
      round_starts.arrive_and_wait();
    }
  } release{worker, round_starts};
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t id = enqueue(engine, video, false, false);
    taken = take_jobs(engine);
    ASSERT_TRUE(taken);
    set_job_status(engine, id, job_status::Working{Stage::Transcribing, std::nullopt});

    round_starts.arrive_and_wait();
    // The user queues the video again once the job is no longer running; that request must
    // leave it queued, whatever moment of the failure's recording it meets.
    for (bool running = true; running;) {
      running = lock_engine(engine)->current.occupied();
      if (!running) enqueue(engine, video, false, false);
    }

    std::vector<Job> jobs;
    // A failure recorded apart from emptying the slot lands later: wait for it.
    do {
      jobs = list_jobs(engine);
      ASSERT_EQ(jobs.size(), 1u);
    } while (std::holds_alternative<job_status::Working>(jobs.front().status));
    if (!std::holds_alternative<job_status::Queued>(jobs.front().status)) ++swallowed;
    cancel_job(engine, jobs.front().id);
    ASSERT_TRUE(list_jobs(engine).empty());
  }
  EXPECT_EQ(swallowed, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace tessuro
