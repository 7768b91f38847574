// Whether the library can take a job's save, asked before the job pays for anything: a data
// folder moved, deleted, pointed elsewhere or made read-only under a running engine refuses its
// jobs with nothing sent, and the way out each refusal names lets them run. Through the engine
// and loopback fakes of the services.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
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
#include "formats/srt_placement.hpp"
#include "pipeline/event_log.hpp"
#include "pipeline/media_fixtures.hpp"
#include "support/file_modes_binding.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::make_engine;
using test::TempDir;

constexpr int kCues = 20;

// The services a job pays, counting what they were sent.
struct Services : test::PaidServices {
  explicit Services(const fs::path& home) : PaidServices(home, kCues) {}
};

std::string failure_of(Engine& engine, std::uint64_t id) {
  for (const Job& job : list_jobs(engine)) {
    if (job.id != id) continue;
    if (const auto* failed = std::get_if<job_status::Failed>(&job.status)) return failed->message;
    return "not failed";
  }
  return "not listed";
}

bool nothing_extracted(const DataDirs& dirs) {
  std::error_code ec;
  return !fs::exists(dirs.cache / "jobs", ec) || fs::is_empty(dirs.cache / "jobs", ec);
}

enum class Breakage { renamed, deleted, link_pointed_elsewhere, mode_0555, read_only_mount };

// The data folder broken under a running engine, each way: every job queued then is refused
// before its audio is extracted or sent, names the folder, and runs once the way out its text
// names is taken (the folder made writable again, or Tessuro restarted).
TEST(DataFolderSave, a_data_folder_that_cannot_take_the_save_refuses_jobs_before_anything_is_paid) {
  struct Case {
    const char* name;
    Breakage breakage;
  };
  const Case cases[] = {
      {"renamed", Breakage::renamed},
      {"deleted", Breakage::deleted},
      {"its link pointed elsewhere", Breakage::link_pointed_elsewhere},
      {"made read-only (mode 0555) after a run, its lock file writable", Breakage::mode_0555},
      {"a read-only mount put over it", Breakage::read_only_mount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, videos;
    const DataDirs dirs = data_dirs_in_home(home.path());
    std::vector<fs::path> queued;
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv"}) {
      fs::copy_file(test::shared_video({.seconds = 2}), videos / name);
      queued.push_back(fs::canonical(videos / name));
    }
    Services services(home.path());
    ASSERT_TRUE(save_config(dirs, Config{}));
    if (c.breakage == Breakage::link_pointed_elsewhere) {
      fs::create_directories(home / "first");
      fs::create_directories(home / "second");
      fs::create_symlink(home / "first", dirs.data);
    }
    std::optional<test::FileModesBinding> modes_bind;
    if (c.breakage == Breakage::mode_0555) {
      // An earlier run left its lock file; the folder was made read-only since.
      ASSERT_TRUE(lock_data_folder(dirs));
      fs::permissions(dirs.data, fs::perms(0555));
      modes_bind.emplace();
      if (!modes_bind->unavailable().empty()) {
        fs::permissions(dirs.data, fs::perms(0755));
        std::cout << "skipped: " << modes_bind->unavailable() << "\n";
        continue;
      }
    }
    if (c.breakage == Breakage::read_only_mount) {
      // Before the engine's threads start, so they see the mount.
      if (const std::string why = test::enter_private_mounts(); !why.empty()) {
        std::cout << "skipped: " << why << "\n";
        continue;
      }
    }

    EventLog log;
    auto engine = make_engine(home.path(), log);
    std::jthread worker = start_job_worker(engine);
    bool mounted = false;
    switch (c.breakage) {
      case Breakage::renamed:
        fs::rename(dirs.data, home / "data.moved");
        break;
      case Breakage::deleted:
        fs::remove_all(dirs.data);
        break;
      case Breakage::link_pointed_elsewhere:
        fs::remove(dirs.data);
        fs::create_symlink(home / "second", dirs.data);
        break;
      case Breakage::mode_0555:
        break;
      case Breakage::read_only_mount:
        ASSERT_EQ(::mount(dirs.data.c_str(), dirs.data.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        mounted = true;
        ASSERT_EQ(
            ::mount(nullptr, dirs.data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0)
            << std::strerror(errno);
        break;
    }
    const auto unmount = [&] {
      if (mounted && ::umount2(dirs.data.c_str(), MNT_DETACH) == 0) mounted = false;
    };

    std::vector<std::uint64_t> ids;
    ids.reserve(queued.size());
    for (const fs::path& video : queued) ids.push_back(enqueue(*engine, video, false, false));
    for (const std::uint64_t id : ids) {
      ASSERT_TRUE(log.wait_for([&](const EngineEvent& e) { return test::is_failed(e, id); }));
    }
    const bool moved = c.breakage == Breakage::renamed || c.breakage == Breakage::deleted ||
                       c.breakage == Breakage::link_pointed_elsewhere;
    const std::string why =
        moved ? "the data folder " + dirs.data.string() +
                    " was moved or deleted while Tessuro ran; restart Tessuro"
              : "the library can't be saved in the data folder " + dirs.data.string() + ": " +
                    (c.breakage == Breakage::mode_0555 ? "Permission denied"
                                                       : "Read-only file system") +
                    "; make the folder writable, then retry";
    for (const std::uint64_t id : ids) EXPECT_EQ(failure_of(*engine, id), why) << "job " << id;
    EXPECT_EQ(services.paid(), 0u) << "paid before the refusal";
    for (const fs::path& video : queued) {
      EXPECT_FALSE(fs::exists(path_with_extension(video, "srt"))) << video;
    }
    EXPECT_TRUE(nothing_extracted(dirs));

    // The way out.
    std::shared_ptr<Engine> running = engine;
    std::optional<EventLog> restarted_log;
    if (moved) {
      worker = {};
      running.reset();
      engine.reset();
      restarted_log.emplace();
      running = make_engine(home.path(), *restarted_log);
      worker = start_job_worker(running);
      for (const fs::path& video : queued) enqueue(*running, video, false, false);
    } else {
      if (c.breakage == Breakage::mode_0555) fs::permissions(dirs.data, fs::perms(0755));
      unmount();
      ASSERT_FALSE(mounted);
      for (const std::uint64_t id : ids) retry_job(*running, id, false);
    }
    EventLog& after = restarted_log ? *restarted_log : log;
    EXPECT_TRUE(after.wait_count(test::is_finished, queued.size()));
    worker = {};
    const std::vector<LibraryItem> items = load_library(dirs).items;
    EXPECT_EQ(items.size(), queued.size());
    for (const fs::path& video : queued) {
      EXPECT_EQ(parse_srt(test::read_file(path_with_extension(video, "srt"))).size(),
                static_cast<std::size_t>(kCues));
    }
    unmount();
    if (c.breakage == Breakage::mode_0555) fs::permissions(dirs.data, fs::perms(0755));
  }
}

// The data folder made read-only while a job is paid for: its save fails, and the text names
// the file that could not be saved; made writable again, the next save records the job.
TEST(DataFolderSave, a_save_that_fails_after_the_job_was_paid_names_the_file) {
  TempDir home, videos;
  const DataDirs dirs = data_dirs_in_home(home.path());
  fs::copy_file(test::shared_video({.seconds = 2}), videos / "movie.mkv");
  const fs::path video = fs::canonical(videos / "movie.mkv");
  Services services(home.path());
  ASSERT_TRUE(save_config(dirs, Config{}));
  test::FileModesBinding modes_bind;
  if (!modes_bind.unavailable().empty()) GTEST_SKIP() << modes_bind.unavailable();

  EventLog log;
  auto engine = make_engine(home.path(), log);
  std::jthread worker = start_job_worker(engine);
  services.on_upload = [&] { fs::permissions(dirs.data, fs::perms(0555)); };
  const std::uint64_t id = enqueue(*engine, video, false, false);
  ASSERT_TRUE(log.wait_for([&](const EngineEvent& e) { return test::is_failed(e, id); }));
  EXPECT_EQ(failure_of(*engine, id), "Couldn't save " + (dirs.data / "library.json").string() +
                                         ": Permission denied (os error 13)");
  EXPECT_EQ(parse_srt(test::read_file(videos / "movie.srt")).size(),
            static_cast<std::size_t>(kCues));

  fs::permissions(dirs.data, fs::perms(0755));
  ASSERT_TRUE(forget_item(*engine, "none"));  // any save writes what memory holds
  const std::vector<LibraryItem> items = load_library(dirs).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].video_path, video);
}

// A model name so long that the job's record would not fit even in an empty library: the
// refusal says so (forgetting could never make room), before anything is paid; a model with a
// shorter name, the way out it names, lets the job run.
TEST(DataFolderSave, a_record_too_large_alone_for_its_model_name_says_so_before_anything_is_paid) {
  struct Case {
    const char* name;
    bool transcriber;
  };
  for (const Case c :
       {Case{"the speech-to-text model", true}, Case{"the translation model", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home, videos;
    const DataDirs dirs = data_dirs_in_home(home.path());
    fs::copy_file(test::shared_video({.seconds = 2}), videos / "movie.mkv");
    const fs::path video = fs::canonical(videos / "movie.mkv");
    Services services(home.path());
    Config config;
    (c.transcriber ? config.transcribe.model : config.translate.model) = std::string(70000, 'm');
    ASSERT_TRUE(save_config(dirs, config));

    EventLog log;
    auto engine = make_engine(home.path(), log);
    const std::size_t bound = std::size_t{64} << 10;
    lock_engine(*engine)->library.max_file_bytes = bound;
    std::jthread worker = start_job_worker(engine);
    const std::uint64_t id = enqueue(*engine, video, false, false);
    ASSERT_TRUE(log.wait_for([&](const EngineEvent& e) { return test::is_failed(e, id); }));
    EXPECT_EQ(failure_of(*engine, id),
              fmt::format("the library can't record {}: its record alone would be larger than "
                          "{} bytes, as the {} model's name in the settings is 70000 bytes long; "
                          "choose a model with a shorter name",
                          video.string(), bound, c.transcriber ? "speech-to-text" : "translation"));
    EXPECT_EQ(services.paid(), 0u) << "paid before the refusal";
    EXPECT_FALSE(fs::exists(videos / "movie.srt"));

    ASSERT_TRUE(save_config(dirs, Config{}));
    retry_job(*engine, id, false);
    ASSERT_TRUE(log.wait_for(test::is_finished));
    EXPECT_EQ(load_library(dirs).items.size(), 1u);
  }
}

}  // namespace
}  // namespace tessuro
