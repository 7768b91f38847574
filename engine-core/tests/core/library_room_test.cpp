// The library's room at a job's start, through the engine and loopback fakes of the services:
// records whose subtitle file is gone give up their room, the item a job will record is counted
// as it will be written, and a twin's subtitles are never left recorded as another video's.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "core/engine_state.hpp"
#include "core/job_worker.hpp"
#include "core/library_store.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/paid_services.hpp"
#include "fakes/pipeline_replies.hpp"
#include "fakes/service_env.hpp"
#include "formats/srt.hpp"
#include "pipeline/event_log.hpp"
#include "pipeline/media_fixtures.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EventLog;
using test::make_engine;
using test::TempDir;

constexpr int kCues = 20;

// The services a job pays, counting what they were sent.
struct Services : test::PaidServices {
  explicit Services(const fs::path& home) : PaidServices(home, kCues) {}
};

void write_settings(const fs::path& home, const Config& config = {}) {
  ASSERT_TRUE(save_config(data_dirs_in_home(home), config));
}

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

std::string full_text(std::size_t bound) {
  return fmt::format(
      "the library can't be saved: its file would be larger than {} bytes; forget some "
      "subtitles to make room",
      bound);
}

std::vector<std::string> ids(const std::vector<LibraryItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const LibraryItem& item : items) out.push_back(item.id);
  return out;
}

LibraryItem old_item(const std::string& id, const fs::path& srt) {
  return LibraryItem{id, "/gone/" + id + ".mkv", srt, 1700000000, 2.0, "elevenlabs:scribe_v2", ""};
}

// Items whose subtitle files were deleted (or whose drive is unplugged) fill the library to
// its bound: the list shows none of them, so forgetting could never make room. The job lets go
// of as few of their records as it needs, the longest first, and runs; the others, the item the
// list shows, and one whose check does not answer (its mount stalls), are kept.
TEST(LibraryRoom, a_library_full_of_items_whose_subtitles_are_gone_lets_them_go_and_the_job_runs) {
  struct Case {
    const char* name;
    bool stalled;
  };
  for (const Case c : {Case{"every check answers", false}, Case{"one mount stalls", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::StalledMount> mount;
    if (c.stalled) {
      mount.emplace();
      if (!mount->unavailable().empty()) {
        std::cout << "skipped: " << mount->unavailable() << "\n";
        continue;
      }
    }
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path());
    const DataDirs dirs = data_dirs_in_home(home.path());
    const fs::path kept_srt = videos / "kept.srt";
    test::write_file(kept_srt, "1\n00:00:00,000 --> 00:00:01,000\nkept\n");
    std::vector<std::string> kept_ids = {"kept"};
    {
      Library library = load_library(dirs);
      library.items.push_back(old_item("kept", kept_srt));
      for (int n = 0; n < 200; ++n) {
        library.items.push_back(
            old_item(fmt::format("gone{}", n), videos / fmt::format("gone{}.srt", n)));
        kept_ids.push_back(fmt::format("gone{}", n));
      }
      // The longest gone record: letting go of it alone makes room.
      fs::path long_gone = videos.path();
      for (int part = 0; part < 10; ++part) long_gone /= std::string(200, 'l');
      library.items.insert(library.items.begin() + 100,
                           old_item("long gone", long_gone / "gone.srt"));
      if (c.stalled) {
        library.items.push_back(old_item("stalled", mount->path() / "show/there.srt"));
        kept_ids.push_back("stalled");
      }
      ASSERT_TRUE(save_library(library));
    }
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);

    EventLog log;
    auto engine = make_engine(home.path(), log);
    {
      // Room for some bytes, not for one more item.
      LockedState state = lock_engine(*engine);
      state->library.max_file_bytes = state->library.text_bytes + 100;
    }
    // What the list shows: the item of the file there, and the one whose check did not answer.
    std::vector<std::string> shown = {"kept"};
    if (c.stalled) shown.push_back("stalled");
    ASSERT_EQ(ids(list_library(*engine)), shown);
    std::jthread worker = start_job_worker(engine);
    enqueue(*engine, video, false, false);
    const bool finished = log.wait_for(test::is_finished);
    if (mount) mount->release();
    ASSERT_TRUE(finished) << "the job did not run";
    worker = {};

    EXPECT_EQ(services.stt.request_count(), 1u);
    EXPECT_EQ(parse_srt(test::read_file(videos / "movie.srt")).size(),
              static_cast<std::size_t>(kCues));
    const std::vector<LibraryItem> items = lock_engine(*engine)->library.items;
    ASSERT_EQ(items.size(), kept_ids.size() + 1);
    EXPECT_EQ(items.front().video_path, fs::canonical(video));
    std::vector<std::string> left = ids(items);
    left.erase(left.begin());
    EXPECT_EQ(left, kept_ids);
    // After a restart too: the records let go of were saved gone.
    EXPECT_EQ(load_library(dirs).items, items);
  }
}

// A full library whose records' subtitles may well be there: on a mount whose every lookup
// fails (EIO), in a folder the engine may not search (EACCES), or on a drive an earlier list
// found missing that is back but hangs. The job is refused with the room's text before anything
// is paid and every record is kept, after a restart too; the list shows the ones that could not
// be told. Forgetting an item, the way out the text names, lets the job run.
TEST(LibraryRoom, a_full_library_lets_go_of_no_record_whose_check_could_not_tell) {
  enum class Place { eio, eacces, seen_missing_then_hung };
  struct Case {
    const char* name;
    Place place;
  };
  for (const Case c :
       {Case{"a mount answering EIO", Place::eio},
        Case{"a folder the engine may not search", Place::eacces},
        Case{"a drive seen missing, back but hung", Place::seen_missing_then_hung}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::StalledMount> mount;
    if (c.place == Place::seen_missing_then_hung) {
      mount.emplace();
    } else {
      mount.emplace(test::FailingLookups{c.place == Place::eio ? EIO : EACCES});
    }
    if (!mount->unavailable().empty()) GTEST_SKIP() << mount->unavailable();
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path());
    const DataDirs dirs = data_dirs_in_home(home.path());
    const fs::path drive = videos / "drive";
    if (c.place == Place::seen_missing_then_hung) {
      fs::create_directory_symlink(videos / "unplugged", drive);
    } else {
      fs::create_directory_symlink(mount->path(), drive);
    }
    // A record the list shows, long enough that forgetting it makes room.
    const fs::path big_srt = videos / "big.srt";
    test::write_file(big_srt, "1\n00:00:00,000 --> 00:00:01,000\nbig\n");
    std::vector<std::string> all_ids = {"big"};
    {
      Library library = load_library(dirs);
      LibraryItem big = old_item("big", big_srt);
      big.video_path = "/gone/" + std::string(2000, 'b') + ".mkv";
      library.items.push_back(big);
      for (int n = 0; n < 30; ++n) {
        const std::string id = fmt::format("on the drive {}", n);
        library.items.push_back(old_item(id, drive / fmt::format("show {}/e.srt", n % 3)));
        all_ids.push_back(id);
      }
      ASSERT_TRUE(save_library(library));
    }
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);
    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::size_t bound = 0;
    {
      LockedState state = lock_engine(*engine);
      bound = state->library.text_bytes + 100;
      state->library.max_file_bytes = bound;
    }
    if (c.place == Place::seen_missing_then_hung) {
      // The list finds the drive missing; then it is back, on a mount that does not answer.
      ASSERT_EQ(ids(list_library(*engine)), (std::vector<std::string>{"big"}));
      fs::remove(drive);
      fs::create_directory_symlink(mount->path(), drive);
    } else {
      EXPECT_EQ(ids(list_library(*engine)), all_ids) << "the list hid what it could not tell";
    }
    const std::string library_file = test::read_file(dirs.data / "library.json");
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, full_text(bound));
    EXPECT_EQ(services.paid(), 0u) << "paid before the refusal";
    EXPECT_EQ(ids(lock_engine(*engine)->library.items), all_ids);
    EXPECT_EQ(test::read_file(dirs.data / "library.json"), library_file);
    EXPECT_EQ(ids(load_library(dirs).items), all_ids);

    ASSERT_TRUE(forget_item(*engine, "big"));
    retry_job(*engine, id, false);
    const bool finished = log.wait_for(test::is_finished);
    mount->release();
    ASSERT_TRUE(finished) << "the job did not run once an item was forgotten";
    worker = {};
    std::vector<std::string> after = ids(load_library(dirs).items);
    ASSERT_FALSE(after.empty());
    after.erase(after.begin());
    all_ids.erase(all_ids.begin());
    EXPECT_EQ(after, all_ids);
  }
}

// A full library in which nothing can be let go is decided once: the next job is refused
// without asking every record's file again. Once a record's subtitle is seen gone (deleted by
// hand, then the list shown), the next job asks again, lets that record go, and runs.
TEST(LibraryRoom, a_full_library_with_nothing_to_let_go_is_decided_once) {
  test::StalledMount mount(test::FailingLookups{EIO});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  TempDir home, videos;
  Services services(home.path());
  write_settings(home.path());
  const DataDirs dirs = data_dirs_in_home(home.path());
  const fs::path big_srt = videos / "big.srt";
  test::write_file(big_srt, "1\n00:00:00,000 --> 00:00:01,000\nbig\n");
  {
    Library library = load_library(dirs);
    LibraryItem big = old_item("big", big_srt);
    big.video_path = "/gone/" + std::string(2000, 'b') + ".mkv";
    library.items.push_back(big);
    for (int n = 0; n < 20; ++n) {
      library.items.push_back(
          old_item(fmt::format("eio {}", n), mount.path() / fmt::format("show/{}.srt", n)));
    }
    ASSERT_TRUE(save_library(library));
  }
  std::vector<fs::path> videos_made;
  for (const char* name : {"one.mkv", "two.mkv"}) {
    videos_made.push_back(videos / name);
    fs::copy_file(test::shared_video({.seconds = 2}), videos_made.back());
  }
  EventLog log;
  auto engine = make_engine(home.path(), log);
  std::size_t bound = 0;
  {
    LockedState state = lock_engine(*engine);
    bound = state->library.text_bytes + 100;
    state->library.max_file_bytes = bound;
  }
  std::jthread worker = start_job_worker(engine);
  std::vector<Job> jobs;
  const std::uint64_t first = enqueue(*engine, videos_made[0], false, false);
  const job_status::Failed* failed = failed_status(log, *engine, first, 1, jobs);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, full_text(bound));
  const std::size_t asked = mount.lookups();
  EXPECT_GT(asked, 0u) << "the first job did not ask the records' files";
  const std::uint64_t second = enqueue(*engine, videos_made[1], false, false);
  failed = failed_status(log, *engine, second, 1, jobs);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, full_text(bound));
  EXPECT_EQ(mount.lookups(), asked) << "the second job asked every record's file again";

  fs::remove(big_srt);
  EXPECT_EQ(list_library(*engine).size(), 20u);
  retry_job(*engine, second, false);
  const bool finished = log.wait_for(test::is_finished);
  mount.release();
  ASSERT_TRUE(finished) << "the job did not run once a record's subtitle was seen gone";
  worker = {};
  EXPECT_EQ(services.stt.request_count(), 1u);
  const std::vector<LibraryItem> items = load_library(dirs).items;
  ASSERT_EQ(items.size(), 21u);
  for (const LibraryItem& item : items) EXPECT_NE(item.id, "big");
}

// A model name longer than any fixed margin: the item the job would record, labels and all,
// does not fit, so the job is refused at its start with nothing sent to either service, and
// forgetting an item (the way out the text names) makes room for it.
TEST(LibraryRoom, an_item_with_long_labels_that_would_not_fit_is_refused_before_anything_is_paid) {
  struct Case {
    const char* name;
    bool long_transcriber;
  };
  for (const Case c :
       {Case{"the transcriber's model", true}, Case{"the translator's model", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home, videos;
    Services services(home.path());
    const std::string model(70000, 'm');
    Config config;
    (c.long_transcriber ? config.transcribe.model : config.translate.model) = model;
    write_settings(home.path(), config);
    const DataDirs dirs = data_dirs_in_home(home.path());
    const fs::path big_srt = videos / "big.srt";
    test::write_file(big_srt, "1\n00:00:00,000 --> 00:00:01,000\nold\n");
    {
      // An item that leaves room for far more than an item without long labels takes.
      Library library = load_library(dirs);
      LibraryItem big = old_item("big", big_srt);
      big.video_path = "/gone/" + std::string(std::size_t{64} << 10, 'x') + ".mkv";
      ASSERT_TRUE(upsert_item(library, big));
    }
    const fs::path video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);

    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::size_t bound = 0;
    {
      // 64 KiB left: the room a fixed margin would have taken for any one item.
      LockedState state = lock_engine(*engine);
      bound = state->library.text_bytes + (std::size_t{64} << 10);
      state->library.max_file_bytes = bound;
    }
    const std::string library_file = test::read_file(dirs.data / "library.json");
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message,
              fmt::format("the library can't be saved: its file would be larger than {} bytes "
                          "with the record of {}, as the {} model's name in the settings is {} "
                          "bytes long; choose a model with a shorter name, or forget some "
                          "subtitles to make room",
                          bound, fs::canonical(video).string(),
                          c.long_transcriber ? "speech-to-text" : "translation", model.size()));
    EXPECT_EQ(services.paid(), 0u) << "paid before the refusal";
    EXPECT_FALSE(fs::exists(videos / "movie.srt"));
    EXPECT_EQ(test::read_file(dirs.data / "library.json"), library_file);

    ASSERT_EQ(ids(list_library(*engine)), (std::vector<std::string>{"big"}));
    ASSERT_TRUE(forget_item(*engine, "big"));
    retry_job(*engine, id, false);
    ASSERT_TRUE(log.wait_for(test::is_finished));
    const std::vector<LibraryItem> items = load_library(dirs).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(c.long_transcriber ? items[0].transcriber : items[0].translator,
              (c.long_transcriber ? "elevenlabs:" : "xai:") + model);
  }
}

// movie.mkv is done, then its movie.srt deleted by hand; movie.mp4 beside it is run while the
// library cannot be saved (a folder where the save's temporary file goes). Whether the save
// fails from the start or only once movie.mp4 is paid for and its movie.srt written, no record
// on disk names movie.srt as movie.mkv's after a restart; and once the library can be saved,
// movie.mp4's record reaches the file.
TEST(LibraryRoom, a_failed_save_never_leaves_a_record_naming_a_twins_subtitles_as_the_others) {
  struct Case {
    const char* name;
    bool from_the_start;
  };
  for (const Case c : {Case{"the save fails from the start", true},
                       Case{"the save fails once the upload is paid", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home, videos;
    Services services(home.path());
    write_settings(home.path());
    const DataDirs dirs = data_dirs_in_home(home.path());
    for (const char* name : {"movie.mkv", "movie.mp4"}) {
      fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
    }
    const fs::path mkv = fs::canonical(videos / "movie.mkv");
    const fs::path mp4 = fs::canonical(videos / "movie.mp4");
    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    enqueue(*engine, mkv, false, false);
    ASSERT_TRUE(log.wait_for(test::is_finished));
    const fs::path srt = fs::canonical(videos / "movie.srt");
    fs::remove(srt);

    // write_atomic's temporary name for library.json in this process: a folder there fails
    // every save, also for root.
    const fs::path blocker = dirs.data / fmt::format("library.json.{}.tmp", ::getpid());
    const auto block = [&] { fs::create_directories(blocker / "in the way"); };
    if (c.from_the_start) {
      block();
    } else {
      services.on_upload = block;
    }
    const std::size_t paid_before = services.paid();
    const std::uint64_t id = enqueue(*engine, mp4, false, false);
    std::vector<Job> jobs;
    const job_status::Failed* failed = failed_status(log, *engine, id, 1, jobs);
    ASSERT_NE(failed, nullptr);
    Library same_place;
    same_place.path = dirs.data / "library.json";
    const Status expected = save_library(same_place);
    ASSERT_FALSE(expected);
    EXPECT_EQ(failed->message, display(expected.error()));
    if (c.from_the_start) {
      EXPECT_EQ(services.paid(), paid_before) << "paid before a save that could not be made";
      EXPECT_FALSE(fs::exists(srt));
    } else {
      EXPECT_GT(services.paid(), paid_before);
      EXPECT_EQ(parse_srt(test::read_file(srt)).size(), static_cast<std::size_t>(kCues));
    }

    // A restart reads no record that gives movie.srt to movie.mkv.
    for (const LibraryItem& item : load_library(dirs).items) {
      EXPECT_FALSE(item.srt_path == srt && fs::exists(srt) && item.video_path != mp4)
          << "movie.srt, which holds movie.mp4's subtitles, is recorded for " << item.video_path;
    }

    // Once the library can be saved again, movie.mp4's record reaches the file.
    services.on_upload = nullptr;
    fs::remove_all(blocker);
    if (c.from_the_start) {
      retry_job(*engine, id, false);
      ASSERT_TRUE(log.wait_count(test::is_finished, 2));
    } else {
      ASSERT_TRUE(forget_item(*engine, "none"));  // any save writes what memory holds
    }
    const std::vector<LibraryItem> restarted = load_library(dirs).items;
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].video_path, mp4);
    EXPECT_EQ(restarted[0].srt_path, srt);
    EXPECT_EQ(list_library(*engine), restarted);
  }
}

}  // namespace
}  // namespace tessuro
