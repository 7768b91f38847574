// End to end through the engine: a queued video becomes an SRT file beside it through loopback
// fakes of the speech-to-text and chat services; a job killed mid-translation resumes without a
// second upload; a cancel during extraction or a quit leaves no ffmpeg behind, a wrapper script's
// included.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <tessuro/providers.hpp>
#include <tessuro/quit.hpp>

#include "core/engine_state.hpp"
#include "core/job_worker.hpp"
#include "core/library_store.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/pipeline_replies.hpp"
#include "fakes/service_env.hpp"
#include "formats/srt.hpp"
#include "formats/transcript_files.hpp"
#include "media/process.hpp"
#include "pipeline/event_log.hpp"
#include "pipeline/media_fixtures.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/workdir.hpp"
#include "support/odd_files.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::FakeReply;
using test::FakeServer;
using test::make_engine;
using test::ReceivedRequest;
using test::ScopedEnv;
using test::ServiceEnv;
using test::TempDir;

constexpr int kCues = 300;  // three translation batches

// The fake services, and the environment that points the providers at them.
struct Services {
  FakeServer stt;
  FakeServer chat;
  std::atomic<int> answer_limit{-1};  // chat requests beyond this many stall
  std::atomic<int> chat_seen{0};
  ServiceEnv env;

  explicit Services(const fs::path& home) : env(home, stt, chat) {
    stt.set_handler(
        [](const ReceivedRequest&) { return FakeReply::json(test::elevenlabs_reply(kCues)); });
    chat.set_handler([this](const ReceivedRequest& r) {
      const int n = ++chat_seen;
      if (answer_limit >= 0 && n > answer_limit) return FakeReply::stall();
      return test::chat_echo_reply(r);
    });
  }
};

void write_settings(const fs::path& home, std::uint64_t concurrency) {
  Config config;
  config.translate.concurrency = concurrency;
  ASSERT_TRUE(save_config(data_dirs_in_home(home), config));
}

std::vector<fs::path> work_folders(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dirs_in_home(home).cache / "jobs", ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// The work folders a later job could take for its own: those not renamed for removal.
std::vector<fs::path> live_work_folders(const fs::path& home) {
  std::vector<fs::path> out = work_folders(home);
  std::erase_if(out, [](const fs::path& p) { return p.extension() == ".removing"; });
  return out;
}

TEST(EndToEnd, queued_video_becomes_srt_beside_it) {
  TempDir home, videos;
  Services services(home.path());
  write_settings(home.path(), 8);
  const fs::path video = videos / "movie.mkv";
  fs::copy_file(test::shared_video({.seconds = 2}), video);

  EventLog log;
  auto engine = make_engine(home.path(), log);
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, video, false, false);
  ASSERT_TRUE(log.wait_for(test::is_finished)) << "no finished event";
  worker = {};  // joined: the finished job's work folder is removed by now

  const std::vector<Cue> cues = parse_srt(test::read_file(videos / "movie.srt"));
  ASSERT_EQ(cues.size(), static_cast<std::size_t>(kCues));
  EXPECT_EQ(cues[7], (Cue{14000, 15500, "EN line 7"}));
  const std::vector<LibraryItem> items = list_library(*engine);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].video_path, fs::canonical(video));
  EXPECT_EQ(items[0].srt_path, fs::canonical(videos / "movie.srt"));
  EXPECT_TRUE(items[0].transcriber.starts_with("elevenlabs:")) << items[0].transcriber;
  EXPECT_TRUE(items[0].translator.starts_with("xai:")) << items[0].translator;
  EXPECT_NEAR(items[0].duration_secs, 2.0, 0.1);
  EXPECT_TRUE(list_jobs(*engine).empty());
  EXPECT_TRUE(work_folders(home.path()).empty());
  EXPECT_EQ(services.stt.request_count(), 1u);
  EXPECT_EQ(services.chat.request_count(), 3u);
  // The upload is the extracted MP3.
  const auto parts = services.stt.request(0).form_parts();
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().filename, std::optional<std::string>("audio.mp3"));
}

// Runs one job in a process of its own until the parent kills it (see the test below).
TEST(EndToEnd, DISABLED_child_runs_one_job) {
  const char* video = std::getenv("TESSURO_E2E_VIDEO");
  ASSERT_NE(video, nullptr);
  EventLog log;
  auto engine = make_engine(std::getenv("TESSURO_HOME"), log);
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, video, false, false);
  log.wait_for(test::is_finished, std::chrono::seconds(60));
}

// Runs one job in a process of its own that kills itself (SIGKILL) at the step
// TESSURO_E2E_KILL_AT names (see the test below).
TEST(EndToEnd, DISABLED_child_killed_at_a_step) {
  const char* video = std::getenv("TESSURO_E2E_VIDEO");
  const char* at = std::getenv("TESSURO_E2E_KILL_AT");
  ASSERT_TRUE(video != nullptr && at != nullptr);
  const std::string step = at;
  const auto die = [] { ::kill(::getpid(), SIGKILL); };
  WorkerSteps steps = default_worker_steps();
  if (step == "srt saved") {
    steps.run_current = [run = steps.run_current, die](Engine& e, const Job& j, std::stop_token s,
                                                       const ExtractionEnded& ended) {
      Result<LibraryItem> item = run(e, j, std::move(s), ended);
      if (item) die();
      return item;
    };
  } else if (step == "library saved, folder not yet removed") {
    steps.tidy_finished = [die](Engine&, const Job&) { die(); };
  } else if (step == "work folder removal") {
    steps.tidy_finished = [die](Engine& e, const Job& j) {
      if (const auto retired = retire_job_dir(job_dir_of(e.dirs(), j.video_path))) {
        std::error_code ec;
        fs::remove(*retired / "transcript.json", ec);
      }
      die();
    };
  }
  EventLog log;
  auto engine = make_engine(std::getenv("TESSURO_HOME"), log);
  std::jthread worker = start_job_worker(engine, steps);
  enqueue(*engine, video, false, false);
  log.wait_for(test::is_finished, std::chrono::seconds(60));
}

TEST(EndToEnd, job_killed_after_saving_resumes_without_requests_and_is_recorded_once) {
  struct Case {
    const char* kill_at;
    bool finishes;  // otherwise it stops as already subtitled
  };
  for (const Case& c :
       {Case{"srt saved", true}, Case{"library saved, folder not yet removed", false},
        Case{"work folder removal", false}}) {
    SCOPED_TRACE(c.kill_at);
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path(), 8);
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);
    {
      ScopedEnv child_video("TESSURO_E2E_VIDEO", video.c_str());
      ScopedEnv kill_at("TESSURO_E2E_KILL_AT", c.kill_at);
      auto child = Child::spawn(
          "/proc/self/exe",
          std::vector<std::string>{"--gtest_filter=EndToEnd.DISABLED_child_killed_at_a_step",
                                   "--gtest_also_run_disabled_tests"});
      ASSERT_TRUE(child) << display(child.error());
      const auto ended = child->wait();  // its few lines of output fit in the pipes
      ASSERT_TRUE(ended);
      ASSERT_TRUE(!ended->exited && ended->signal == SIGKILL) << "the child ended otherwise";
    }
    ASSERT_TRUE(fs::exists(videos / "movie.srt"));
    const std::string srt = test::read_file(videos / "movie.srt");
    const std::size_t stt_before = services.stt.request_count();
    const std::size_t chat_before = services.chat.request_count();

    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    if (c.finishes) {
      ASSERT_TRUE(log.wait_for(test::is_finished));
      worker = {};
      EXPECT_TRUE(work_folders(home.path()).empty());
    } else {
      ASSERT_TRUE(log.wait_for([id](const EngineEvent& e) { return test::is_failed(e, id); }));
      const std::vector<Job> jobs = list_jobs(*engine);
      const auto* failed = std::get_if<job_status::Failed>(&jobs.at(0).status);
      ASSERT_NE(failed, nullptr);
      EXPECT_TRUE(failed->already_subtitled) << failed->message;
    }
    // Whatever the kill left, the work folder is gone once the video is known to be done (a
    // renamed one goes at the next removal or start-up prune).
    EXPECT_TRUE(live_work_folders(home.path()).empty());
    EXPECT_EQ(services.stt.request_count(), stt_before);
    EXPECT_EQ(services.chat.request_count(), chat_before);
    EXPECT_EQ(list_library(*engine).size(), 1u);
    EXPECT_EQ(test::read_file(videos / "movie.srt"), srt);
  }
}

TEST(EndToEnd, same_stem_pair_keeps_the_first_subtitles_and_stops_the_second) {
  TempDir home, videos;
  Services services(home.path());
  write_settings(home.path(), 8);
  for (const char* name : {"movie.mp4", "movie.mkv"}) {
    fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
  }
  EventLog log;
  auto engine = make_engine(home.path(), log);
  // Both queued first: the second one's work folder is prepared during the first one's run.
  enqueue(*engine, videos / "movie.mp4", false, false);
  const std::uint64_t second = enqueue(*engine, videos / "movie.mkv", false, false);
  std::jthread worker = start_job_worker(engine);
  ASSERT_TRUE(log.wait_for(test::is_finished));
  const std::string first_srt = test::read_file(videos / "movie.srt");
  // However the second one ends (the fake services give it the same cues, so a save would
  // even leave the same bytes), it must stop at its start, before any request.
  ASSERT_TRUE(log.wait_for([second](const EngineEvent& e) {
    return test::is_failed(e, second) || test::is_removed(e, second);
  }));

  const std::vector<Job> jobs = list_jobs(*engine);
  ASSERT_EQ(jobs.size(), 1u) << "the second job ran to its end";
  const auto* failed = std::get_if<job_status::Failed>(&jobs.at(0).status);
  ASSERT_NE(failed, nullptr);
  // The first video's recorded subtitles: named as such, and no Replace offered that could
  // never work.
  EXPECT_FALSE(failed->already_subtitled) << failed->message;
  EXPECT_EQ(failed->message, "subtitles at " + fs::canonical(videos / "movie.srt").string() +
                                 " belong to " + fs::canonical(videos / "movie.mp4").string() +
                                 "; forget that item to replace them");
  EXPECT_EQ(services.stt.request_count(), 1u) << "the second job sent its audio";
  EXPECT_EQ(test::read_file(videos / "movie.srt"), first_srt);
  const std::vector<LibraryItem> items = list_library(*engine);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].video_path, fs::canonical(videos / "movie.mp4"));
}

// The failed job's status once it has failed `times` times.
const job_status::Failed* failed_status(EventLog& log, Engine& engine, std::uint64_t id,
                                        std::size_t times, std::vector<Job>& jobs) {
  if (!log.wait_count([id](const EngineEvent& e) { return test::is_failed(e, id); }, times)) {
    return nullptr;
  }
  jobs = list_jobs(engine);
  for (const Job& job : jobs) {
    if (job.id == id) return std::get_if<job_status::Failed>(&job.status);
  }
  return nullptr;
}

// movie.mkv is done and its movie.srt recorded. While that file is there, the job of movie.mp4
// beside it may never take it: it fails at its start, before any upload, with a text naming
// movie.mkv, replacing or not (a Replace could never work, so it is not offered as already
// subtitled), and the way out that text names works: the list shows that item, and once it is
// forgotten a Replace writes the file. With the file gone there is nothing of movie.mkv's left to
// keep (nor an item the list would show): movie.mp4 gets its subtitles at once, and movie.mkv's
// item, which would now stand for them, goes.
TEST(EndToEnd, same_stem_twin_of_recorded_subtitles_fails_at_the_start_and_names_the_twin) {
  struct Case {
    const char* name;
    bool replace;
    bool srt_there;
  };
  const Case cases[] = {
      {"not replacing, the file there", false, true},
      {"replacing, the file there", true, true},
      {"replacing, the recorded file gone", true, false},
      {"not replacing, the recorded file gone", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path(), 8);
    for (const char* name : {"movie.mkv", "movie.mp4"}) {
      fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
    }
    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    enqueue(*engine, videos / "movie.mkv", false, false);
    ASSERT_TRUE(log.wait_for(test::is_finished));
    const fs::path srt = fs::canonical(videos / "movie.srt");
    const fs::path mkv = fs::canonical(videos / "movie.mkv");
    const std::string theirs = test::read_file(srt);
    const std::size_t stt_before = services.stt.request_count();
    const std::size_t chat_before = services.chat.request_count();
    if (!c.srt_there) {
      fs::remove(srt);
      EXPECT_TRUE(list_library(*engine).empty());
    }

    const std::uint64_t id = enqueue(*engine, videos / "movie.mp4", c.replace, false);
    if (c.srt_there) {
      std::vector<Job> jobs;
      const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, "subtitles at " + srt.string() + " belong to " + mkv.string() +
                                     "; forget that item to replace them");
      EXPECT_FALSE(failed->already_subtitled);
      EXPECT_EQ(failed->key_needed, std::nullopt);
      EXPECT_EQ(services.stt.request_count(), stt_before) << "uploaded before failing";
      EXPECT_EQ(services.chat.request_count(), chat_before);
      EXPECT_EQ(test::read_file(srt), theirs);

      const std::vector<LibraryItem> listed = list_library(*engine);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].video_path, mkv);
      ASSERT_TRUE(forget_item(*engine, listed[0].id));
      retry_job(*engine, id, true);
    }
    ASSERT_TRUE(log.wait_count(test::is_finished, 2));
    const std::vector<LibraryItem> items = list_library(*engine);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].video_path, fs::canonical(videos / "movie.mp4"));
    EXPECT_EQ(items[0].srt_path, srt);
    EXPECT_EQ(lock_engine(*engine)->library.items.size(), 1u) << "movie.mkv's item is left";
    EXPECT_EQ(parse_srt(test::read_file(srt)).size(), static_cast<std::size_t>(kCues));
  }
}

// A library with no room for one more item refuses each job at its start with the text its save
// would give: no audio extracted (ahead or in the job's turn) or sent, no SRT written, nothing
// recorded. Forgetting an item, which the list shows, makes room, and the job then runs.
TEST(EndToEnd, a_full_library_refuses_jobs_at_their_start_and_forgetting_makes_room) {
  TempDir home, videos;
  Services services(home.path());
  write_settings(home.path(), 8);
  const DataDirs dirs = data_dirs_in_home(home.path());
  for (const char* name : {"old.srt", "small.srt"}) {
    test::write_file(videos / name, "1\n00:00:00,000 --> 00:00:01,000\nold\n");
  }
  {
    // A long (made-up) video name: forgetting its item frees more than one new item needs.
    Library library = load_library(dirs);
    const fs::path long_name = "/gone/" + std::string(std::size_t{64} << 10, 'x') + ".mkv";
    ASSERT_TRUE(upsert_item(library, {"big", long_name, videos / "old.srt", 1, 2.0, "", ""}));
    ASSERT_TRUE(
        upsert_item(library, {"small", "/gone/small.mkv", videos / "small.srt", 1, 2.0, "", ""}));
  }
  const std::string library_file = test::read_file(dirs.data / "library.json");
  std::vector<fs::path> jobs_videos;
  for (const char* name : {"a.mkv", "b.mkv"}) {
    jobs_videos.push_back(videos / name);
    fs::copy_file(test::shared_video({.seconds = 2}), jobs_videos.back());
  }

  EventLog log;
  auto engine = make_engine(home.path(), log);
  std::size_t bound = 0;
  {
    // Room for some bytes, not for one more item.
    LockedState state = lock_engine(*engine);
    bound = state->library.text_bytes + 100;
    state->library.max_file_bytes = bound;
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(jobs_videos.size());
  for (const fs::path& video : jobs_videos) ids.push_back(enqueue(*engine, video, false, false));
  std::jthread worker = start_job_worker(engine);
  for (const std::uint64_t id : ids) {
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message,
              fmt::format("the library can't be saved: its file would be larger than {} bytes; "
                          "forget some subtitles to make room",
                          bound));
    EXPECT_FALSE(failed->already_subtitled);
    EXPECT_EQ(failed->key_needed, std::nullopt);
  }
  EXPECT_EQ(services.stt.request_count(), 0u) << "the audio was sent";
  EXPECT_EQ(services.chat.request_count(), 0u);
  EXPECT_FALSE(fs::exists(videos / "a.srt"));
  EXPECT_FALSE(fs::exists(videos / "b.srt"));
  EXPECT_TRUE(work_folders(home.path()).empty()) << "audio was extracted";
  EXPECT_EQ(test::read_file(dirs.data / "library.json"), library_file);
  std::vector<LibraryItem> listed = list_library(*engine);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "small");
  EXPECT_EQ(listed[1].id, "big");

  ASSERT_TRUE(forget_item(*engine, "big"));
  retry_job(*engine, ids[0], false);
  ASSERT_TRUE(log.wait_for(test::is_finished));
  EXPECT_EQ(parse_srt(test::read_file(videos / "a.srt")).size(), static_cast<std::size_t>(kCues));
  listed = list_library(*engine);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].video_path, fs::canonical(jobs_videos[0]));
  EXPECT_EQ(load_library(dirs).items, lock_engine(*engine)->library.items);
}

// Whatever sits at movie.srt that is not a plain file (a FIFO, a link to a device, a folder, a
// loop of links) is taken at the job's start, as the save would take it: the job fails as
// already subtitled before any upload, and the entry is left as it was. A Replace then writes
// the subtitles in its place.
TEST(EndToEnd, an_odd_entry_at_the_srt_path_stops_the_job_at_its_start_and_replace_writes_it) {
  std::vector<test::OddFile> odd = test::odd_files();
  odd.push_back({"a link to /dev/null", "null",
                 [](const fs::path& at) { fs::create_symlink("/dev/null", at); }});
  for (const test::OddFile& entry : odd) {
    SCOPED_TRACE(entry.what);
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path(), 8);
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);
    const fs::path srt = videos / "movie.srt";
    entry.make(srt);
    const std::string made = test::entry_shape(srt);

    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "subtitles already exist at " +
                                   (fs::canonical(videos.path()) / "movie.srt").string());
    EXPECT_TRUE(failed->already_subtitled);
    EXPECT_EQ(services.stt.request_count(), 0u) << "uploaded before failing";
    EXPECT_EQ(services.chat.request_count(), 0u);
    EXPECT_EQ(test::entry_shape(srt), made);

    retry_job(*engine, id, true);
    ASSERT_TRUE(log.wait_for(test::is_finished));
    const std::vector<LibraryItem> items = list_library(*engine);
    ASSERT_EQ(items.size(), 1u);
    // A folder in the way sends the subtitles to the data folder; anything else is replaced.
    EXPECT_EQ(parse_srt(test::read_file(items[0].srt_path)).size(),
              static_cast<std::size_t>(kCues));
    if (std::string_view(entry.name) != "folder") {
      EXPECT_EQ(items[0].srt_path, fs::canonical(srt));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(srt)));
    }
  }
}

// A settings file that can't be read fails every job with a text that names it.
TEST(EndToEnd, an_unreadable_settings_file_fails_the_job_naming_the_file) {
  std::vector<test::OddFile> odd = {
      {"a file over 4 MiB", "big",
       [](const fs::path& at) {
         test::write_file(at, "# " + std::string(std::size_t{4} << 20, 'x') + "\n");
       }},
  };
  for (test::OddFile& entry : test::odd_files()) {
    if (std::string_view(entry.name) == "fifo" || std::string_view(entry.name) == "zero") {
      odd.push_back(std::move(entry));
    }
  }
  odd.push_back({"a link to /dev/null", "null",
                 [](const fs::path& at) { fs::create_symlink("/dev/null", at); }});
  for (const test::OddFile& entry : odd) {
    SCOPED_TRACE(entry.what);
    TempDir home, videos;
    Services services(home.path());
    const fs::path settings = data_dirs_in_home(home.path()).config / "config.toml";
    fs::create_directories(settings.parent_path());
    entry.make(settings);
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);

    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->message.starts_with("Couldn't read " + settings.string() + ": "))
        << failed->message;
    EXPECT_FALSE(failed->already_subtitled);
    EXPECT_EQ(services.stt.request_count(), 0u);
  }
}

TEST(EndToEnd, job_killed_mid_translation_resumes_without_a_second_upload) {
  TempDir home, videos;
  Services services(home.path());
  write_settings(home.path(), 1);
  const fs::path video = videos / "movie.mkv";
  fs::copy_file(test::shared_video({.seconds = 2}), video);

  services.answer_limit = 2;  // two batches finish, the third hangs until the kill
  {
    ScopedEnv child_video("TESSURO_E2E_VIDEO", video.c_str());
    auto child =
        Child::spawn("/proc/self/exe",
                     std::vector<std::string>{"--gtest_filter=EndToEnd.DISABLED_child_runs_one_job",
                                              "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child) << display(child.error());
    ASSERT_TRUE(services.chat.wait_for_requests(3, std::chrono::seconds(60)));
    // The third request only starts once the second batch is in the checkpoint.
    const std::vector<fs::path> folders = work_folders(home.path());
    ASSERT_EQ(folders.size(), 1u);
    const auto checkpoint = read_checkpoint(folders[0] / "translation.json");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->chunks.size(), 2u);
    child->kill_and_reap();  // SIGKILL: no clean-up of any kind
  }
  EXPECT_EQ(services.stt.request_count(), 1u);
  EXPECT_FALSE(fs::exists(videos / "movie.srt"));

  services.answer_limit = -1;
  const std::size_t chat_before = services.chat.request_count();
  EventLog log;
  auto engine = make_engine(home.path(), log);
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, video, false, false);
  ASSERT_TRUE(log.wait_for(test::is_finished));
  EXPECT_EQ(services.stt.request_count(), 1u) << "the transcript was sent again";
  EXPECT_EQ(services.chat.request_count() - chat_before, 1u) << "only the missing batch";
  EXPECT_EQ(parse_srt(test::read_file(videos / "movie.srt")).size(),
            static_cast<std::size_t>(kCues));
}

// One job on a 20-second video whose ffmpeg is a script that ends in the real one reading its
// input in real time, so the extraction takes as long as the video; ffprobe is the real one.
struct RealTimeExtraction {
  TempDir home, videos, tools;
  Services services{home.path()};
  EventLog log;
  std::shared_ptr<Engine> engine;
  std::jthread worker;
  std::uint64_t id = 0;

  // Queues the job with the script `ffmpeg` and starts the worker.
  void start(const std::string& ffmpeg) {
    write_settings(home.path(), 8);
    const fs::path video = videos / "long.mkv";
    fs::copy_file(test::shared_video({.seconds = 20}), video);
    test::write_script(tools / "ffmpeg", ffmpeg);
    fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
    services.env.set("TESSURO_FFMPEG_DIR", tools.path().c_str());
    engine = make_engine(home.path(), log);
    worker = start_job_worker(engine);
    id = enqueue(*engine, video, false, false);
  }
  // Waits until the job reports extraction progress: its ffmpeg runs.
  bool wait_extracting() {
    return log.wait_for(
        [this](const EngineEvent& e) { return test::is_extracting_with_progress(e, id); });
  }
};

TEST(EndToEnd, cancel_during_extraction_removes_the_job_and_leaves_no_ffmpeg) {
  RealTimeExtraction job;
  const fs::path pids = job.tools / "pids";
  job.start(test::exec_wrapper(pids, "/usr/bin/ffmpeg -re"));
  ASSERT_TRUE(job.wait_extracting());
  cancel_job(*job.engine, job.id);
  ASSERT_TRUE(job.log.wait_for([&](const EngineEvent& e) { return test::is_removed(e, job.id); }));
  EXPECT_TRUE(list_jobs(*job.engine).empty());
  EXPECT_TRUE(test::process_gone(test::read_pid(pids))) << "ffmpeg is still there";
  EXPECT_EQ(job.services.stt.request_count(), 0u);
  EXPECT_FALSE(fs::exists(job.videos / "long.srt"));
}

// An `ffmpeg` that is a wrapper script without exec: the real one is its child.
TEST(EndToEnd, cancel_and_quit_end_the_ffmpeg_a_wrapper_script_started) {
  const std::vector<
      std::pair<std::string, std::function<void(Engine&, std::jthread&, std::uint64_t)>>>
      ways = {
          {"cancel", [](Engine& e, std::jthread&, std::uint64_t id) { cancel_job(e, id); }},
          {"quit",
           [](Engine& e, std::jthread& worker, std::uint64_t) {
             EXPECT_TRUE(request_stop(e, worker, std::chrono::seconds(10)));
           }},
      };
  for (const auto& [name, end_job] : ways) {
    RealTimeExtraction job;
    const fs::path pids = job.tools / "pids";
    job.start(test::non_exec_wrapper(pids, "/usr/bin/ffmpeg -re"));
    ASSERT_TRUE(job.wait_extracting()) << name;
    end_job(*job.engine, job.worker, job.id);
    EXPECT_TRUE(test::ends_soon(test::read_pid(pids)))
        << name << ": the wrapper's ffmpeg is still there";
  }
}

// A video whose extraction ahead cannot end by itself (a FIFO nobody writes to: ffprobe waits
// on it; a link into a mount that stopped answering: the lookup waits in the kernel) must not
// hold up the queue: once the job before it ends it is the working job, a cancel ends it, and
// the job after it runs.
TEST(EndToEnd, a_stuck_extraction_ahead_becomes_the_working_job_and_its_cancel_frees_the_queue) {
  for (const bool on_mount : {false, true}) {
    SCOPED_TRACE(on_mount ? "stalled mount" : "FIFO");
    // Before any thread of this case starts: the mount is seen by threads started after it.
    std::optional<test::StalledMount> mount;
    if (on_mount) {
      mount.emplace();
      if (!mount->unavailable().empty()) {
        std::cerr << "stalled mount case skipped: " << mount->unavailable() << "\n";
        continue;
      }
    }
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path(), 8);
    for (const char* name : {"a.mkv", "c.mkv"}) {
      fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
    }
    const fs::path stuck = videos / "b.mkv";
    if (!on_mount) {
      ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
    }

    EventLog log;
    auto engine = make_engine(home.path(), log);
    enqueue(*engine, videos / "a.mkv", false, false);
    const std::uint64_t b = enqueue(*engine, stuck, false, false);
    enqueue(*engine, videos / "c.mkv", false, false);
    // Queued while it was not there yet: nothing here waits on the mount.
    if (on_mount) fs::create_symlink(mount->path() / "b.mkv", stuck);
    std::jthread worker = start_job_worker(engine);
    // Whatever fails below, the stuck lookup is let go before the worker is joined.
    struct Release {
      std::optional<test::StalledMount>& mount;
      ~Release() {
        if (mount) mount->release();
      }
    } release{mount};

    ASSERT_TRUE(log.wait_for(test::is_finished)) << "the first job did not finish";
    if (on_mount) {
      ASSERT_TRUE(mount->wait_for_lookup(std::chrono::seconds(30)));
    }
    ASSERT_TRUE(log.wait_for([b](const EngineEvent& e) {
      return test::is_working(e, b, Stage::Extracting);
    })) << "still shown as queued";
    std::vector<Job> jobs = list_jobs(*engine);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<job_status::Working>(jobs[0].status));
    EXPECT_TRUE(std::holds_alternative<job_status::Queued>(jobs[1].status));

    cancel_job(*engine, b);
    ASSERT_TRUE(log.wait_for([b](const EngineEvent& e) { return test::is_removed(e, b); }));
    ASSERT_TRUE(log.wait_count(test::is_finished, 2)) << "the last job did not run";
    EXPECT_TRUE(list_jobs(*engine).empty());
    EXPECT_TRUE(fs::exists(videos / "c.srt"));
    EXPECT_FALSE(fs::exists(videos / "b.srt"));
    EXPECT_EQ(services.stt.request_count(), 2u);
  }
}

// The lines of a tool log that name `video`.
std::vector<std::string> lines_naming(const std::string& log, const std::string& video) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(video) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(EndToEnd, next_job_audio_is_extracted_ahead_after_the_first_extraction_and_reused) {
  TempDir home, videos, tools;
  Services services(home.path());
  write_settings(home.path(), 8);
  const fs::path log_file = tools / "log";
  const std::string log = "'" + log_file.native() + "'";
  // Each ffmpeg run logs its start and its end, so overlapping runs show.
  test::write_script(tools / "ffmpeg",
                     "echo \"ffmpeg start $*\" >> " + log +
                         "; /usr/bin/ffmpeg \"$@\"; rc=$?; echo \"ffmpeg end $*\" >> " + log +
                         "; exit $rc");
  test::write_script(tools / "ffprobe",
                     "echo \"ffprobe $*\" >> " + log + "; exec /usr/bin/ffprobe \"$@\"");
  services.env.set("TESSURO_FFMPEG_DIR", tools.path().c_str());
  for (const char* name : {"one.mkv", "two.mkv"}) {
    fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
  }
  EventLog log_events;
  auto engine = make_engine(home.path(), log_events);
  // What the second job finds in its work folder when its turn comes.
  std::atomic<bool> audio_was_there{false}, duration_was_there{false};
  WorkerSteps steps = default_worker_steps();
  steps.run_current = [run = steps.run_current, &audio_was_there, &duration_was_there](
                          Engine& e, const Job& j, std::stop_token s,
                          const ExtractionEnded& ended) {
    if (j.video_path.filename() == "two.mkv") {
      const fs::path dir = job_dir_of(e.dirs(), j.video_path);
      audio_was_there = fs::exists(dir / "audio.mp3");
      duration_was_there = fs::exists(dir / "duration.txt");
    }
    return run(e, j, std::move(s), ended);
  };
  // Both are queued before the worker starts, so the first cycle prepares the second.
  enqueue(*engine, videos / "one.mkv", false, false);
  enqueue(*engine, videos / "two.mkv", false, false);
  std::jthread worker = start_job_worker(engine, steps);
  ASSERT_TRUE(log_events.wait_count(test::is_finished, 2));
  worker = {};

  EXPECT_TRUE(audio_was_there) << "the second job's audio was not made ahead";
  EXPECT_TRUE(duration_was_there);
  const std::string runs = test::read_file(log_file);
  // One extraction per video, the second only once the first one's had ended.
  std::vector<std::string> ffmpeg;
  for (const std::string& line : lines_naming(runs, "ffmpeg ")) {
    ffmpeg.push_back(line.substr(0, line.find(' ', 7)) +
                     (line.find("one.mkv") != std::string::npos ? " one" : " two"));
  }
  EXPECT_EQ(ffmpeg, (std::vector<std::string>{"ffmpeg start one", "ffmpeg end one",
                                              "ffmpeg start two", "ffmpeg end two"}))
      << runs;
  // The second video is probed once, ahead; its own run takes the kept length.
  EXPECT_EQ(lines_naming(runs, "ffprobe").size(), 2u) << runs;
  EXPECT_EQ(lines_naming(runs, (videos / "two.mkv").native()).size(), 3u) << runs;
  EXPECT_TRUE(fs::exists(videos / "one.srt"));
  EXPECT_TRUE(fs::exists(videos / "two.srt"));
  const std::vector<LibraryItem> items = list_library(*engine);
  ASSERT_EQ(items.size(), 2u);
  for (const LibraryItem& item : items) EXPECT_NEAR(item.duration_secs, 2.0, 0.1);
}

// Translation off: the settings with the chat provider "none", saved where the engine reads
// them; the chat service's key is not even there.
Config untranslated_settings(const fs::path& home) {
  Config config;
  config.translate.provider = "none";
  EXPECT_TRUE(save_config(data_dirs_in_home(home), config));
  return config;
}

JobContext untranslated_context(const fs::path& home) {
  const DataDirs dirs = data_dirs_in_home(home);
  return JobContext{dirs, MediaTools{test::real_ffmpeg(), test::real_ffprobe()},
                    untranslated_settings(home), secret_store(dirs.config)};
}

TEST(ProcessVideo, translation_off_saves_the_spoken_cues_and_sends_nothing_to_chat) {
  TempDir home, videos;
  Services services(home.path());
  ScopedEnv no_chat_key("XAI_API_KEY", nullptr);
  const fs::path video = videos / "movie.mkv";
  fs::copy_file(test::shared_video({.seconds = 2}), video);
  const JobContext context = untranslated_context(home.path());
  std::vector<Stage> stages;
  int ended = 0;
  auto out = process_video(
      context, video, false,
      [&](Progress p) {
        if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
      },
      {}, [&] { ++ended; });
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(out->srt_path, videos / "movie.srt");
  EXPECT_TRUE(out->transcriber.starts_with("elevenlabs:")) << out->transcriber;
  EXPECT_EQ(out->translator, "");
  EXPECT_NEAR(out->duration_secs, 2.0, 0.1);
  const std::vector<Cue> cues = parse_srt(test::read_file(videos / "movie.srt"));
  ASSERT_EQ(cues.size(), static_cast<std::size_t>(kCues));
  EXPECT_EQ(cues[7], (Cue{14000, 15500, "line 7"}));
  EXPECT_FALSE(fs::exists(videos / "movie.ja.srt"));
  EXPECT_EQ(stages, (std::vector<Stage>{Stage::Extracting, Stage::Transcribing, Stage::Saving}));
  EXPECT_EQ(services.stt.request_count(), 1u);
  EXPECT_EQ(services.chat.request_count(), 0u);
  const fs::path dir = job_dir_of(context.dirs, video);
  EXPECT_TRUE(fs::exists(dir / "transcript.json")) << "the worker removes the folder, not the run";
  EXPECT_FALSE(fs::exists(dir / "translation.json"));
}

TEST(ExtractAhead, makes_the_audio_and_its_length_and_nothing_more) {
  struct Case {
    const char* name;
    std::function<void(const JobContext&, const fs::path& video)> setup;
    bool stopped;
    std::optional<std::string> error;  // none: succeeds
    bool extracts;
  };
  const auto cached_transcript = [](const JobContext& context, const fs::path& video) {
    ASSERT_TRUE(prepare_job_dir(context.dirs, context.config.transcribe.language, video, false));
    const auto transcriber = make_transcriber(context.config.transcribe, context.secrets);
    ASSERT_TRUE(transcriber);
    ASSERT_TRUE(write_transcript(job_dir_of(context.dirs, video) / "transcript.json",
                                 {(*transcriber)->describe(), {{0, 900, "cached"}}}));
  };
  const std::vector<Case> cases = {
      {"fresh", [](const JobContext&, const fs::path&) {}, false, std::nullopt, true},
      {"cached transcript", cached_transcript, false, std::nullopt, false},
      {"subtitles beside",
       [](const JobContext&, const fs::path& video) {
         test::write_file(fs::path(video).replace_extension("srt"), "1\n");
       },
       false, "subtitles already exist at", false},
      {"stopped", [](const JobContext&, const fs::path&) {}, true, "cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, videos, tools;
    Services services(home.path());
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);
    JobContext context = untranslated_context(home.path());
    const fs::path log = tools / "log";
    test::write_script(tools / "ffmpeg",
                       "echo ffmpeg >> '" + log.native() + "'; exec /usr/bin/ffmpeg \"$@\"");
    context.tools.ffmpeg = tools / "ffmpeg";
    c.setup(context, video);
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    const Status got = extract_ahead(context, video, false, ignore_progress(), stop.get_token());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(display(got.error()).starts_with(*c.error)) << display(got.error());
    } else {
      EXPECT_TRUE(got) << display(got.error());
    }
    const fs::path dir = job_dir_of(context.dirs, video);
    EXPECT_EQ(fs::exists(log), c.extracts);
    EXPECT_EQ(fs::exists(dir / "audio.mp3"), c.extracts);
    EXPECT_EQ(kept_duration(dir).has_value(), c.extracts);
    if (c.extracts) {
      EXPECT_NEAR(kept_duration(dir).value_or(0), 2.0, 0.1);
    }
    EXPECT_EQ(services.stt.request_count(), 0u) << "ahead of its turn a job sends nothing";
  }
}

TEST(RunJob, translation_off_gives_the_library_item_and_a_recorded_video_stops_before_work) {
  TempDir home, videos;
  Services services(home.path());
  ScopedEnv no_chat_key("XAI_API_KEY", nullptr);
  untranslated_settings(home.path());
  const fs::path video = videos / "movie.mkv";
  fs::copy_file(test::shared_video({.seconds = 2}), video);
  EventLog log;
  auto engine = make_engine(home.path(), log);
  Job job;
  job.id = 7;
  job.video_path = fs::canonical(video);
  int ended = 0;
  auto item = run_job(*engine, job, {}, [&] { ++ended; });
  ASSERT_TRUE(item) << display(item.error());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(item->video_path, job.video_path);
  EXPECT_EQ(item->srt_path, fs::canonical(videos / "movie.srt"));
  EXPECT_TRUE(item->transcriber.starts_with("elevenlabs:")) << item->transcriber;
  EXPECT_EQ(item->translator, "");
  EXPECT_NEAR(item->duration_secs, 2.0, 0.1);
  EXPECT_FALSE(item->id.empty());
  EXPECT_EQ(parse_srt(test::read_file(videos / "movie.srt")).size(),
            static_cast<std::size_t>(kCues));
  EXPECT_EQ(services.stt.request_count(), 1u);
  EXPECT_EQ(services.chat.request_count(), 0u);

  // Recorded with its SRT beside it: the same job stops before any work, even with the work
  // folder's cache still there. An SRT edited since is no longer the one the folder's job
  // saved: the folder stays.
  lock_engine(*engine)->library.items.push_back(*item);
  const fs::path dir = job_dir_of(engine->dirs(), video);
  test::write_file(videos / "movie.srt", test::read_file(videos / "movie.srt") + "\n");
  ended = 0;
  auto again = run_job(*engine, job, {}, [&] { ++ended; });
  ASSERT_FALSE(again);
  EXPECT_TRUE(holds<errors::AlreadySubtitled>(again.error())) << display(again.error());
  EXPECT_EQ(ended, 0) << "never reached the pipeline";
  EXPECT_EQ(services.stt.request_count(), 1u);
  EXPECT_TRUE(fs::exists(dir / "transcript.json"));
  // Replace redoes it from the work folder's cached transcript: no new request.
  job.replace = true;
  auto replaced = run_job(*engine, job, {});
  ASSERT_TRUE(replaced) << display(replaced.error());
  EXPECT_EQ(services.stt.request_count(), 1u);
  // Its own SRT again: the stop also removes the folder it no longer needs.
  job.replace = false;
  auto done = run_job(*engine, job, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(holds<errors::AlreadySubtitled>(done.error())) << display(done.error());
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tessuro
