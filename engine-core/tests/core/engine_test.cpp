/*
 * Tests the engine's job queue and library through its free functions, checking both the state
 * they leave and the events they send. RecordingSink turns each event into a short line of text so
 * a test compares whole sequences, taking them in batches; EngineTest builds one engine lazily
 * over a locked data folder in a temp home, with that sink. The worker's part is played by hand:
 * take_jobs fills the current and ahead slots, set_job_status reports progress, and finish_job
 * empties the current slot and either saves a library item or records a failure.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <tessuro/overloaded.hpp>

#include "core/engine_state.hpp"
#include "core/job_queue.hpp"
#include "core/library_store.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Working prints the stage as its number and '-' when there is no fraction, so
// Working{Transcribing, 0.25} reads "working 1 0.25"; Failed prints its message, the needed key or
// '-', and the already-subtitled flag as true or false.
std::string status_text(const JobStatus& status) {
  return std::visit(Overloaded{
                        [](const job_status::Queued&) { return std::string("queued"); },
                        [](const job_status::Working& w) {
                          return fmt::format("working {} {}", static_cast<int>(w.stage),
                                             w.fraction ? fmt::format("{}", *w.fraction) : "-");
                        },
                        [](const job_status::Failed& f) {
                          return fmt::format("failed [{}] key={} sub={}", f.message,
                                             f.key_needed.value_or("-"), f.already_subtitled);
                        },
                    },
                    status);
}

std::string event_text(const EngineEvent& event) {
  return std::visit(Overloaded{
                        [](const events::JobChanged& e) {
                          return fmt::format("changed {} {}", e.job.id, status_text(e.job.status));
                        },
                        [](const events::JobRemoved& e) { return fmt::format("removed {}", e.id); },
                        [](const events::Finished& e) { return "finished " + e.item.id; },
                        [](const events::LibraryChanged&) { return std::string("library"); },
                    },
                    event);
}

// Records every event; may run a hook inside the sink's call, as the shell's sink could.
class RecordingSink {
 public:
  // The returned function holds this, so the sink must outlive the engine.
  EventSink sink() {
    return [this](const EngineEvent& event) {
      // The hook runs without mutex_ held, so it may call back into the engine.
      if (hook_) hook_(event);
      std::lock_guard lock(mutex_);
      events_.push_back(event_text(event));
    };
  }
  // Returns and clears the lines, so each check sees only the events since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Set by a test before events flow; read without a lock.
  std::function<void(const EngineEvent&)> hook_;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Texts = std::vector<std::string>;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : dirs_(data_dirs_in_home(home_.path())) {}

  // Built on first use and reused after; the first call takes the data folder lock and loads
  // library.json. Not guarded against threads, so a threaded test calls it before starting any.
  Engine& engine() {
    if (!engine_) {
      engine_ = std::make_shared<Engine>(lock_data_folder(dirs_).value(), std::nullopt,
                                         sink_.sink(), load_library(dirs_));
    }
    return *engine_;
  }

  // Writes a real one-cue subtitle file under home, because list_library leaves out items whose
  // subtitle file is gone.
  LibraryItem item_for(const fs::path& video, const std::string& id = "18c0ffee") {
    const fs::path srt = home_ / (id + ".srt");
    write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    return LibraryItem{id, video, srt, 1700000000, 12.5, "elevenlabs:scribe_v2", ""};
  }

  // On a miss the test is marked failed and an empty Job comes back, so the test can go on.
  Job job(std::uint64_t id) {
    for (const Job& j : list_jobs(engine())) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  // Makes job `id` the worker's current one, as the worker does.
  TakenJobs take() {
    // With nothing queued, the failure is recorded and an empty TakenJobs returned.
    auto taken = take_jobs(engine());
    EXPECT_TRUE(taken);
    return taken ? std::move(*taken) : TakenJobs{};
  }

  // Order matters: dirs_ is built from home_, and sink_ must outlive engine_, which, declared
  // later, is destroyed first.
  TempDir home_;
  DataDirs dirs_;
  RecordingSink sink_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineTest, fresh_engine_lists_nothing_and_numbers_jobs_from_one) {
  EXPECT_TRUE(list_jobs(engine()).empty());
  EXPECT_TRUE(list_library(engine()).empty());
  EXPECT_EQ(enqueue(engine(), "/v/a.mp4", false, false), 1u);
  EXPECT_EQ(enqueue(engine(), "/v/b.mp4", false, true), 2u);
  cancel_job(engine(), 2);
  // Cancelling job 2 does not free its number: the next id is 3.
  EXPECT_EQ(enqueue(engine(), "/v/b.mp4", false, false), 3u);  // never reused
  EXPECT_EQ(sink_.take(),
            (Texts{"changed 1 queued", "changed 2 queued", "removed 2", "changed 3 queued"}));
  const auto jobs = list_jobs(engine());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], (Job{"/v/a.mp4", job_status::Queued{}, 1, false, false}));
  EXPECT_FALSE(jobs[1].from_watch);
}

TEST_F(EngineTest, adding_a_queued_or_working_video_again_changes_nothing) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  // Neither flag of the repeated call is taken up and no event is sent, whether the job is queued
  // or working.
  EXPECT_EQ(enqueue(engine(), "/v/a.mp4", true, true), id);
  set_job_status(engine(), id, job_status::Working{Stage::Transcribing, 0.25});
  EXPECT_EQ(enqueue(engine(), "/v/a.mp4", true, false), id);
  EXPECT_EQ(sink_.take(), (Texts{"changed 1 queued", "changed 1 working 1 0.25"}));
  EXPECT_EQ(job(id),
            (Job{"/v/a.mp4", job_status::Working{Stage::Transcribing, 0.25}, id, false, false}));
}

TEST_F(EngineTest, duplicate_test_compares_canonical_paths_by_components) {
  write_file(home_ / "videos/movie.mkv", "x");
  fs::create_symlink(home_ / "videos", home_ / "link");
  // An existing file is stored under its canonical path.
  const auto id = enqueue(engine(), home_ / "videos/movie.mkv", false, false);
  EXPECT_EQ(job(id).video_path, fs::canonical(home_ / "videos/movie.mkv"));
  const fs::path old = fs::current_path();
  // The relative paths below resolve against the current folder, which is restored after the loop;
  // EXPECT failures do not cut the loop short.
  fs::current_path(home_.path());
  for (const fs::path& same : {fs::path("videos/movie.mkv"), fs::path("./videos//movie.mkv"),
                               home_ / "videos/../videos/movie.mkv", home_ / "link/movie.mkv"}) {
    // Relative, doubled slash, '..' and a symlinked folder all canonicalize to the same file, so
    // each returns the first id.
    EXPECT_EQ(enqueue(engine(), same, false, false), id) << same;
  }
  fs::current_path(old);
  // A path that cannot be resolved is kept as given and still compared by components.
  const auto missing = enqueue(engine(), "/no/such//file.mp4", false, false);
  EXPECT_EQ(job(missing).video_path, "/no/such//file.mp4");
  // Same components despite the trailing and doubled slashes.
  EXPECT_EQ(enqueue(engine(), "/no/such/file.mp4/", false, false), missing);
  EXPECT_NE(enqueue(engine(), "/no/such/File.mp4", false, false), missing);  // case matters
  EXPECT_EQ(list_jobs(engine()).size(), 3u);
}

TEST_F(EngineTest, a_failed_job_is_queued_again_in_place_with_the_new_replace) {
  const auto first = enqueue(engine(), "/v/a.mp4", false, true);
  enqueue(engine(), "/v/b.mp4", false, false);
  finish_job(engine(), job(first), fail(errors::AlreadySubtitled{"/v/a.srt"}));
  sink_.take();
  // Queuing the failed video again reuses its id and takes the new replace flag, the second
  // argument, while the flag set by the first enqueue's last argument stays.
  EXPECT_EQ(enqueue(engine(), "/v/a.mp4", true, false), first);
  const auto jobs = list_jobs(engine());
  EXPECT_EQ(jobs[0], (Job{"/v/a.mp4", job_status::Queued{}, first, true, true}));
  EXPECT_EQ(sink_.take(), (Texts{"changed 1 queued"}));

  finish_job(engine(), job(first), fail(errors::Media{"bad"}));
  retry_job(engine(), first, false);
  EXPECT_EQ(job(first), (Job{"/v/a.mp4", job_status::Queued{}, first, true, false}));
  retry_job(engine(), first, true);  // queued: left alone
  retry_job(engine(), 999, true);    // unknown: nothing
  // Neither the call on a queued job nor the one on an unknown id changed replace or sent an
  // event.
  EXPECT_FALSE(job(first).replace);
  EXPECT_EQ(sink_.take(), (Texts{"changed 1 failed [bad] key=- sub=false", "changed 1 queued"}));
}

// A video queued before it existed keeps the path as given; once the file is there that path
// is no longer the canonical one. Retrying (also the retry after a key is set, which passes
// replace off) must put that same job back, not add a second one.
TEST_F(EngineTest, retrying_a_job_queued_under_a_path_that_is_not_canonical_requeues_it) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    TempDir videos;
    fs::create_symlink(videos.path(), videos / "link");
    const fs::path given = videos / "link" / "x.mp4";
    const auto id = enqueue(engine(), given, false, false);
    // The file does not exist yet, so the path keeps its symlink rather than being canonicalized.
    ASSERT_EQ(job(id).video_path, given);
    finish_job(engine(), job(id), fail(errors::Media{"x.mp4 can't be opened"}));
    write_file(videos / "x.mp4", "now it is there");
    sink_.take();
    job_signal(engine()).wait(std::stop_token{});  // the permit of the first enqueue

    retry_job(engine(), id, replace);

    const std::vector<Job> jobs = list_jobs(engine());
    ASSERT_EQ(jobs.size(), 1u);
    // Same id, the path still as given and one queued event: the job is requeued in place, not
    // added again.
    EXPECT_EQ(jobs[0], (Job{given, job_status::Queued{}, id, false, replace}));
    EXPECT_EQ(sink_.take(), Texts{fmt::format("changed {} queued", id)});
    std::stop_source stopped;
    stopped.request_stop();
    // A stopped token makes wait return at once, true only if a permit was pending; the first
    // enqueue's permit was taken above, so this one came from retry_job.
    EXPECT_TRUE(job_signal(engine()).wait(stopped.get_token())) << "the worker was not woken";
    cancel_job(engine(), id);
  }
}

// The signal holds at most one permit: two enqueues leave one, and a third for an already queued
// video adds none.
TEST_F(EngineTest, wake_signal_keeps_one_permit) {
  std::stop_source stopped;
  stopped.request_stop();
  JobSignal& signal = job_signal(engine());
  // With a stopped token and no permit, wait returns false instead of blocking.
  EXPECT_FALSE(signal.wait(stopped.get_token()));
  enqueue(engine(), "/v/a.mp4", false, false);
  enqueue(engine(), "/v/b.mp4", false, false);
  enqueue(engine(), "/v/a.mp4", false, false);  // no change: no signal
  EXPECT_TRUE(signal.wait(stopped.get_token()));
  EXPECT_FALSE(signal.wait(stopped.get_token()));  // the two signals collapsed into one
}

TEST_F(EngineTest, a_waiting_worker_is_woken_by_enqueue_and_by_stop) {
  std::atomic<int> woken{0};
  Engine& e = engine();
  // Counts each wait that returned with a permit; wait returns false once stop is requested,
  // ending the loop.
  std::jthread worker([&](const std::stop_token& stop) {
    while (job_signal(e).wait(stop)) ++woken;
  });
  enqueue(e, "/v/a.mp4", false, false);
  while (woken.load() == 0) std::this_thread::yield();
  worker.request_stop();  // wakes the wait without a permit
  worker.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(EngineTest, cancel_rules_for_unknown_queued_failed_current_and_ahead_jobs) {
  const auto a = enqueue(engine(), "/v/a.mp4", false, false);
  const auto b = enqueue(engine(), "/v/b.mp4", false, false);
  const auto c = enqueue(engine(), "/v/c.mp4", false, false);
  const auto d = enqueue(engine(), "/v/d.mp4", false, false);
  sink_.take();

  // An unknown id: nothing changes and nothing is sent.
  cancel_job(engine(), 999);
  EXPECT_TRUE(sink_.take().empty());

  TakenJobs taken = take();
  EXPECT_EQ(taken.current.id, a);
  ASSERT_TRUE(taken.ahead);
  EXPECT_EQ(taken.ahead->id, b);

  // The current job: cancelled, still listed, no event.
  cancel_job(engine(), a);
  // Only its stop source is triggered; the worker still has to report the job's end.
  EXPECT_TRUE(taken.current_stop_source.stop_requested());
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_EQ(list_jobs(engine()).size(), 4u);

  // The job extracted ahead: cancelled and removed at once.
  cancel_job(engine(), b);
  EXPECT_TRUE(taken.ahead_stop_source->stop_requested());
  EXPECT_EQ(sink_.take(), (Texts{"removed 2"}));

  // A queued and a failed job are removed.
  cancel_job(engine(), c);
  EXPECT_EQ(sink_.take(), (Texts{"removed 3"}));
  finish_job(engine(), job(d), fail(errors::Media{"x"}));
  sink_.take();
  cancel_job(engine(), d);
  EXPECT_EQ(sink_.take(), (Texts{"removed 4"}));

  // The cancelled working job leaves through finish_job.
  finish_job(engine(), taken.current, fail(errors::Cancelled{}));
  // A Cancelled failure removes the job instead of recording it as failed.
  EXPECT_EQ(sink_.take(), (Texts{"removed 1"}));
  EXPECT_TRUE(list_jobs(engine()).empty());
  EXPECT_FALSE(lock_engine(engine())->current.occupied());
}

TEST_F(EngineTest, worker_takes_the_first_two_queued_jobs_with_fresh_tokens) {
  EXPECT_FALSE(take_jobs(engine()));
  const auto a = enqueue(engine(), "/v/a.mp4", false, false);
  const auto b = enqueue(engine(), "/v/b.mp4", false, false);
  const auto c = enqueue(engine(), "/v/c.mp4", false, false);
  // The failed job a is skipped; the first two queued jobs, b and c, are taken.
  finish_job(engine(), job(a), fail(errors::Media{"x"}));
  TakenJobs taken = take();
  EXPECT_EQ(taken.current.id, b);
  EXPECT_EQ(taken.ahead->id, c);
  {
    LockedState state = lock_engine(engine());
    EXPECT_EQ(state->current.id, b);
    EXPECT_EQ(state->ahead.id, c);
    EXPECT_TRUE(state->ahead.occupied());
  }
  for (const Job& j : list_jobs(engine())) {
    if (j.id != a) {
      EXPECT_EQ(status_text(j.status), "queued");
    }
  }
  // Empties the ahead slot; c stays queued, so the next take makes it current.
  clear_ahead(engine());
  EXPECT_FALSE(lock_engine(engine())->ahead.occupied());
  finish_job(engine(), taken.current, fail(errors::Cancelled{}));
  TakenJobs next = take();
  EXPECT_EQ(next.current.id, c);
  // Only c was left queued, so nothing goes ahead, and its stop source is fresh, not yet stopped.
  EXPECT_FALSE(next.ahead);
  EXPECT_FALSE(next.current_stop_source.stop_requested());
}

TEST_F(EngineTest, status_changes_send_job_changed_only_for_listed_jobs) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  sink_.take();
  set_job_status(engine(), id, job_status::Working{Stage::Extracting, std::nullopt});
  // Job 42 was never queued, so no event; Extracting prints as stage 0.
  set_job_status(engine(), 42, job_status::Working{Stage::Saving, 1.0});
  EXPECT_EQ(sink_.take(), (Texts{"changed 1 working 0 -"}));
}

TEST_F(EngineTest, success_saves_the_item_removes_the_job_and_sends_three_events) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  TakenJobs taken = take();
  sink_.take();
  const LibraryItem item = item_for("/v/a.mp4");
  finish_job(engine(), taken.current, item);
  // The job's removal, the finished item, then the library change, in that order.
  EXPECT_EQ(sink_.take(), (Texts{"removed 1", "finished 18c0ffee", "library"}));
  EXPECT_TRUE(list_jobs(engine()).empty());
  EXPECT_EQ(list_library(engine()), (std::vector<LibraryItem>{item}));
  // Written to library.json, not only kept in memory.
  EXPECT_EQ(load_library(dirs_).items, (std::vector<LibraryItem>{item}));
  EXPECT_FALSE(lock_engine(engine())->current.occupied());

  // A job that was already gone still gets its removal event.
  finish_job(engine(), Job{"/v/b.mp4", job_status::Queued{}, id + 5, false, false},
             item_for("/v/b.mp4", "second"));
  // Id 1 + 5 = 6 was never listed, yet its removal is still sent ahead of the other two events.
  EXPECT_EQ(sink_.take(), (Texts{"removed 6", "finished second", "library"}));
}

TEST_F(EngineTest, failed_library_save_fails_the_job_and_keeps_the_item) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  // A folder in library.json's place: the save cannot rename over it.
  write_file(dirs_.data / "library.json" / "blocker", "x");
  sink_.take();
  const LibraryItem item = item_for("/v/a.mp4");
  finish_job(engine(), job(id), item);
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 1u);
  // Only the job's failure is reported: no removed, finished or library event.
  EXPECT_TRUE(events[0].starts_with("changed 1 failed [")) << events[0];
  EXPECT_TRUE(events[0].ends_with("key=- sub=false")) << events[0];
  const Job failed_job = job(id);
  const auto* failed = std::get_if<job_status::Failed>(&failed_job.status);
  ASSERT_NE(failed, nullptr);
  Library same_place;
  same_place.path = dirs_.data / "library.json";
  const Status expected = save_library(same_place);
  ASSERT_FALSE(expected);
  // The job's message is exactly the error save_library gives for that same place.
  EXPECT_EQ(failed->message, display(expected.error()));
  // The item stays in the in-memory library though it was not saved.
  EXPECT_EQ(list_library(engine()), (std::vector<LibraryItem>{item}));
}

TEST_F(EngineTest, a_video_path_that_is_not_utf8_fails_its_job_and_the_library_stays_writable) {
  const fs::path bad = "/v/caf\xE9.mp4";
  const auto id = enqueue(engine(), bad, false, false);
  finish_job(engine(), job(id), item_for(bad, "bad"));
  const Job failed_job = job(id);
  const auto* failed = std::get_if<job_status::Failed>(&failed_job.status);
  ASSERT_NE(failed, nullptr);
  // The message shows the path with its invalid byte replaced, and no item is added.
  EXPECT_EQ(failed->message,
            "the library can't record /v/caf\xEF\xBF\xBD.mp4: its video path is not valid UTF-8");
  EXPECT_TRUE(list_library(engine()).empty());
  const auto good = enqueue(engine(), "/v/good.mp4", false, false);
  sink_.take();
  // A later good job saves as usual, so the refusal left nothing that blocks saving.
  finish_job(engine(), job(good), item_for("/v/good.mp4", "good"));
  EXPECT_EQ(sink_.take(), (Texts{"removed 2", "finished good", "library"}));
  EXPECT_EQ(load_library(dirs_).items.size(), 1u);
}

TEST_F(EngineTest, failure_texts_and_the_provider_whose_key_is_needed) {
  struct Case {
    EngineError error;
    std::string expected;
  };
  // key_needed: NeedsKey names its provider; an Http 401 or 403, or xai's 400, names its provider
  // id, or without an id a display name matched exactly; 429 and 500 name none. Only
  // AlreadySubtitled sets sub.
  const std::vector<Case> cases = {
      {errors::NeedsKey{"deepseek"}, "failed [deepseek needs an API key] key=deepseek sub=false"},
      {errors::Http{"OpenAI", "Unauthorized", 401, "openai"},
       "failed [OpenAI returned 401: Unauthorized] key=openai sub=false"},
      {errors::Http{"xAI", "Incorrect API Key provided", 400, "xai"},
       "failed [xAI returned 400: Incorrect API Key provided] key=xai sub=false"},
      {errors::Http{"Google Gemini", "denied", 403, "gemini"},
       "failed [Google Gemini returned 403: denied] key=gemini sub=false"},
      {errors::Http{"Ollama (on this computer)", "no", 401, "ollama"},
       "failed [Ollama (on this computer) returned 401: no] key=ollama sub=false"},
      {errors::Http{"Custom (OpenAI-compatible)", "no", 403, "custom"},
       "failed [Custom (OpenAI-compatible) returned 403: no] key=custom sub=false"},
      // Without an identifier the display name decides, compared exactly.
      {errors::Http{"OpenAI", "Unauthorized", 401},
       "failed [OpenAI returned 401: Unauthorized] key=openai sub=false"},
      {errors::Http{"Google Gemini", "denied", 403},
       "failed [Google Gemini returned 403: denied] key=gemini sub=false"},
      {errors::Http{"Gemini", "API key not valid", 401},
       "failed [Gemini returned 401: API key not valid] key=- sub=false"},
      {errors::Http{"openai", "Unauthorized", 401},
       "failed [openai returned 401: Unauthorized] key=- sub=false"},
      {errors::Http{"OpenAI ", "Unauthorized", 401},
       "failed [OpenAI  returned 401: Unauthorized] key=- sub=false"},
      {errors::Http{"OpenAI", "server error", 500},
       "failed [OpenAI returned 500: server error] key=- sub=false"},
      // The identifier wins over the name.
      {errors::Http{"Gemini", "API key not valid", 401, "gemini"},
       "failed [Gemini returned 401: API key not valid] key=gemini sub=false"},
      {errors::Http{"OpenAI", "server error", 500, "openai"},
       "failed [OpenAI returned 500: server error] key=- sub=false"},
      {errors::Http{"OpenAI", "slow down", 429, "openai"},
       "failed [OpenAI returned 429: slow down] key=- sub=false"},
      {errors::AlreadySubtitled{"/v/a.srt"},
       "failed [subtitles already exist at /v/a.srt] key=- sub=true"},
      {errors::ToolMissing{"ffprobe"},
       "failed [ffprobe was not found. Install ffmpeg or set TESSURO_FFMPEG_DIR] key=- sub=false"},
      {errors::Network{"timed out"}, "failed [network: timed out] key=- sub=false"},
  };
  for (const auto& c : cases) {
    // Each round queues the same path, so the failed job of the round before is queued again in
    // place under the same id.
    const auto id = enqueue(engine(), "/v/a.mp4", false, false);
    sink_.take();
    finish_job(engine(), job(id), fail(c.error));
    EXPECT_EQ(sink_.take(), (Texts{fmt::format("changed {} {}", id, c.expected)}));
    EXPECT_EQ(status_text(job(id).status), c.expected);
  }
}

TEST_F(EngineTest, a_job_cancelled_before_its_failure_is_recorded_gets_no_event) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  // A copy taken while the job was queued, like a worker's view of it.
  const Job copy = job(id);
  cancel_job(engine(), id);
  sink_.take();
  // The job is gone, so its late failure is dropped without an event.
  finish_job(engine(), copy, fail(errors::Media{"late"}));
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_TRUE(list_jobs(engine()).empty());
}

TEST_F(EngineTest, forget_saves_even_for_an_unknown_id_and_reports_a_failed_save) {
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  finish_job(engine(), job(id), item_for("/v/a.mp4", "keep"));
  sink_.take();
  // Even an unknown id saves the library and sends a library event.
  ASSERT_TRUE(forget_item(engine(), "unknown"));
  EXPECT_EQ(sink_.take(), (Texts{"library"}));
  EXPECT_EQ(list_library(engine()).size(), 1u);
  ASSERT_TRUE(forget_item(engine(), "keep"));
  EXPECT_EQ(sink_.take(), (Texts{"library"}));
  // With the last item forgotten, the file holds an empty JSON array.
  EXPECT_EQ(test::read_file(dirs_.data / "library.json"), "[]");

  // A data folder that cannot be written: the error comes back, no event.
  fs::remove_all(dirs_.data);
  // A file where the data folder should be makes the save fail.
  write_file(dirs_.data, "blocks the folder");
  const Status forgot = forget_item(engine(), "x");
  ASSERT_FALSE(forgot);
  EXPECT_TRUE(holds<errors::Io>(forgot.error()));
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(EngineTest, library_list_leaves_out_missing_subtitles_without_forgetting_them) {
  const LibraryItem first = item_for("/v/a.mp4", "a");
  const LibraryItem second = item_for("/v/b.mp4", "b");
  finish_job(engine(), Job{"/v/a.mp4", job_status::Queued{}, 1, false, false}, first);
  finish_job(engine(), Job{"/v/b.mp4", job_status::Queued{}, 2, false, false}, second);
  // Newest first: b, finished last, comes before a.
  EXPECT_EQ(list_library(engine()), (std::vector<LibraryItem>{second, first}));
  fs::remove(first.srt_path);
  fs::remove(second.srt_path);
  // A folder in the subtitle's place counts as missing too.
  fs::create_directories(second.srt_path);
  EXPECT_TRUE(list_library(engine()).empty());
  // Both items stay in memory; only the listing hides them.
  EXPECT_EQ(lock_engine(engine())->library.items.size(), 2u);
}

TEST_F(EngineTest, a_sink_may_call_back_into_the_engine) {
  std::vector<std::size_t> seen;
  sink_.hook_ = [&](const EngineEvent&) {
    // Records jobs times 10 plus library items, as seen from inside the sink.
    seen.push_back(list_jobs(engine()).size() * 10 + list_library(engine()).size());
  };
  // Trace: enqueue sees 1 job and 0 items (10); the status change also 10; cancelling 77 sends
  // nothing; finishing sends three events, each seeing 0 jobs and 1 item (1, 1, 1); forgetting
  // sees 0.
  const auto id = enqueue(engine(), "/v/a.mp4", false, false);
  set_job_status(engine(), id, job_status::Working{Stage::Saving, 0.5});
  cancel_job(engine(), 77);
  finish_job(engine(), job(id), item_for("/v/a.mp4"));
  ASSERT_TRUE(forget_item(engine(), "18c0ffee"));
  // Each event was sent after the change it reports, with the lock released.
  EXPECT_EQ(seen, (std::vector<std::size_t>{10, 10, 1, 1, 1, 0}));
}

TEST_F(EngineTest, concurrent_callers_keep_ids_unique_and_the_queue_consistent) {
  Engine& e = engine();  // built before any thread starts
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::atomic<bool> done{false};
  std::atomic<int> finished{0};
  // A worker that takes jobs, reports progress and finishes them, as the job worker does.
  std::jthread worker([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto taken = take_jobs(e);
      if (!taken) {
        // Leaves only once the producers are done and every job has left the list.
        if (done.load() && list_jobs(e).empty()) return;
        job_signal(e).wait(stop);
        continue;
      }
      set_job_status(e, taken->current.id, job_status::Working{Stage::Extracting, 0.5});
      // Cancelled while taken: a Cancelled failure removes it.
      if (taken->current_stop_source.stop_requested()) {
        finish_job(e, taken->current, fail(errors::Cancelled{}));
      } else {
        finish_job(e, taken->current, fail(errors::Media{"no audio"}));
        cancel_job(e, taken->current.id);  // failed: removed
      }
      // Frees the ahead slot so the next take_jobs can hand that job out as current.
      clear_ahead(e);
      ++finished;
    }
  });
  std::vector<std::jthread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = enqueue(e, fmt::format("/v/{}-{}.mp4", t, i), false, t % 2 == 0);
        // Every seventh job is cancelled right away, while it may be queued, ahead or current.
        if (i % 7 == 0) cancel_job(e, id);
        (void)list_jobs(e);
      }
    });
  }
  for (auto& p : producers) p.join();
  done = true;
  // Without this permit, a worker asleep in wait might never see done and leave.
  job_signal(e).notify();
  // The worker ends once the queue is empty.
  worker.join();
  EXPECT_TRUE(list_jobs(e).empty());
  const auto events = sink_.take();
  std::set<std::string> added;
  for (const auto& e : events) {
    // Every new job sent one "changed N queued" line, and distinct ids make the lines distinct.
    if (e.ends_with(" queued")) added.insert(e);
  }
  // 4 threads times 50 gives 200 distinct lines only if no id was handed out twice.
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_GT(finished.load(), 0);
}

}  // namespace
}  // namespace tessuro
