// The public face on its own: every header under include/tessuro/ compiles without the engine's
// src/ folder on the include path, and a front end's start-up and quit work through it alone.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tessuro/catalog.hpp>
#include <tessuro/config.hpp>
#include <tessuro/cue.hpp>
#include <tessuro/dirs.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/engine_watch.hpp>
#include <tessuro/errors.hpp>
#include <tessuro/filters.hpp>
#include <tessuro/held_drops.hpp>
#include <tessuro/helper_thread.hpp>
#include <tessuro/job.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/job_worker.hpp>
#include <tessuro/json_text.hpp>
#include <tessuro/library.hpp>
#include <tessuro/mounts.hpp>
#include <tessuro/overloaded.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/providers.hpp>
#include <tessuro/prune_jobs.hpp>
#include <tessuro/quit.hpp>
#include <tessuro/result.hpp>
#include <tessuro/secrets.hpp>
#include <tessuro/stage.hpp>
#include <tessuro/strict_json.hpp>
#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>
#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>
#include <tessuro/version.hpp>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

TEST(PublicFace, start_up_and_quit_through_the_public_headers_alone) {
  test::TempDir temp;
  const DataDirs dirs{temp.path() / "config", temp.path() / "data", temp.path() / "cache"};
  Result<DataFolderLock> lock = lock_data_folder(dirs);
  ASSERT_TRUE(lock);
  prune_jobs(dirs, kJobDirMaxAge);
  auto engine =
      std::make_shared<Engine>(std::move(*lock), std::nullopt, nullptr, load_library(dirs));
  std::jthread worker = start_job_worker(engine);
  restart_watch(engine);
  EXPECT_TRUE(list_jobs(*engine).empty());
  EXPECT_TRUE(list_library(*engine).empty());
  EXPECT_TRUE(request_stop(*engine, worker, std::chrono::seconds(10)));
  EXPECT_FALSE(worker.joinable());
  EXPECT_FALSE(kVersion.empty());
}

TEST(PublicFace, a_worker_started_before_its_engine_takes_jobs_once_handed_it) {
  test::TempDir temp;
  const DataDirs dirs{temp.path() / "config", temp.path() / "data", temp.path() / "cache"};
  std::promise<std::shared_ptr<Engine>> handed;
  std::jthread worker = start_job_worker(handed.get_future().share());
  auto engine = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, nullptr,
                                         load_library(dirs));
  handed.set_value(engine);
  enqueue(*engine, temp.path() / "gone.mp4", false, false);
  // The worker takes the job: a video that does not exist fails rather than staying queued.
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    const std::vector<Job> jobs = list_jobs(*engine);
    failed = !jobs.empty() && std::holds_alternative<job_status::Failed>(jobs[0].status);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(request_stop(*engine, worker, std::chrono::seconds(10)));
  EXPECT_FALSE(worker.joinable());
}

// Two engines on one data folder would each save their own library over the other's.
TEST(PublicFace, a_second_engine_on_the_same_data_folder_is_refused_until_the_first_ends) {
  test::TempDir temp;
  const DataDirs dirs = data_dirs_in_home(temp.path());
  auto first = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, nullptr,
                                        load_library(dirs));

  // Refused also from another process: the locks are the folder's and its lock file's, not
  // this process's.
  for (const std::filesystem::path& locked : {dirs.data, dirs.data / "tessuro.lock"}) {
    const std::string other =
        "flock --nonblock --conflict-exit-code 7 '" + locked.string() + "' true; exit $?";
    const int status = std::system(other.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << locked;
  }

  Result<DataFolderLock> second = lock_data_folder(dirs);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_data_folder_in_use(second.error()));
  EXPECT_EQ(display(second.error()),
            "another Tessuro is using the data folder " + dirs.data.string());
  // Another data folder is another engine's.
  test::TempDir elsewhere;
  EXPECT_TRUE(lock_data_folder(data_dirs_in_home(elsewhere.path())));

  first.reset();
  EXPECT_TRUE(lock_data_folder(dirs));
}

// A quit whose process lingers (a thread stuck on a stalled file keeps every descriptor open)
// gives the lock back first: a new engine starts, in another process or this one, while the
// old one is still held, and the old one saves nothing more there.
TEST(PublicFace, a_data_folder_given_back_at_quit_lets_a_new_engine_in_while_the_old_lives) {
  test::TempDir temp;
  const DataDirs dirs = data_dirs_in_home(temp.path());
  auto old = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, nullptr,
                                      load_library(dirs));
  old->give_back_data_folder();
  for (const std::filesystem::path& locked : {dirs.data, dirs.data / "tessuro.lock"}) {
    const std::string other =
        "flock --nonblock --conflict-exit-code 7 '" + locked.string() + "' true; exit $?";
    const int status = std::system(other.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << locked;
  }
  auto fresh = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, nullptr,
                                        load_library(dirs));
  ASSERT_TRUE(forget_item(*fresh, "x"));
  std::filesystem::remove(dirs.data / "library.json");
  const Status late = forget_item(*old, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(display(late.error()), "the data folder " + dirs.data.string() +
                                       " was let go of as Tessuro quit; nothing more is saved "
                                       "there");
  EXPECT_FALSE(std::filesystem::exists(dirs.data / "library.json"));
  // The new engine holds the folder as the old one did.
  Result<DataFolderLock> third = lock_data_folder(dirs);
  ASSERT_FALSE(third);
  EXPECT_TRUE(is_data_folder_in_use(third.error()));
}

TEST(PublicFace, drops_kept_at_quit_come_back_once_in_their_order) {
  test::TempDir temp;
  const DataDirs dirs = data_dirs_in_home(temp.path());
  std::filesystem::create_directories(dirs.data);
  EXPECT_TRUE(take_held_drops(dirs).empty());
  const std::vector<std::string> paths = {"/share/a.mp4", "/share/new\nline/b c.mkv",
                                          "/share/raw\xff\xfe.mp4", "relative/d.mp4"};
  ASSERT_TRUE(keep_held_drops(dirs, paths));
  EXPECT_EQ(take_held_drops(dirs), paths);
  EXPECT_TRUE(take_held_drops(dirs).empty());
  // A quit that holds nothing leaves nothing for the next start.
  ASSERT_TRUE(keep_held_drops(dirs, paths));
  ASSERT_TRUE(keep_held_drops(dirs, {}));
  EXPECT_TRUE(take_held_drops(dirs).empty());
  // Something else in the file's place is neither read nor kept.
  std::filesystem::create_directories(dirs.data / "held-drops");
  EXPECT_TRUE(take_held_drops(dirs).empty());
  EXPECT_FALSE(std::filesystem::exists(dirs.data / "held-drops"));
}

// The folder's own lock guards its lock file: what becomes of the file named tessuro.lock in it
// (a cleaner of temporary files deletes it, or a link stands there) lets no second engine in,
// and a link is never followed out of the folder.
TEST(PublicFace, the_lock_holds_whatever_becomes_of_a_lock_file_in_the_data_folder) {
  struct Case {
    const char* name;
    void (*change)(const std::filesystem::path& lock_file, const std::filesystem::path& outside);
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"deleted", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
      {"a link to a file outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::remove(file);
         fs::create_symlink(outside / "kept.txt", file);
       }},
      {"a link to a missing file outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::remove(file);
         fs::create_symlink(outside / "missing.txt", file);
       }},
      {"a folder",
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    test::TempDir outside;
    {
      std::ofstream kept(outside.path() / "kept.txt");
      kept << "someone else's";
    }
    const DataDirs dirs = data_dirs_in_home(temp.path());
    // A lock file as an engine of an older version left it.
    fs::create_directories(dirs.data);
    { std::ofstream(dirs.data / "tessuro.lock"); }
    Result<DataFolderLock> first = lock_data_folder(dirs);
    ASSERT_TRUE(first);
    c.change(dirs.data / "tessuro.lock", outside.path());

    Result<DataFolderLock> second = lock_data_folder(dirs);
    ASSERT_FALSE(second);
    EXPECT_TRUE(is_data_folder_in_use(second.error()));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(outside.path() / "kept.txt", ec), 14u);
    EXPECT_FALSE(fs::exists(outside.path() / "missing.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);

    // The way out: the first engine ends.
    first = fail(io_error("ended"));
    EXPECT_TRUE(lock_data_folder(dirs));
  }
}

// In a child process: no descriptor is left for the folder, so the lock cannot be taken though
// nobody holds it. Exits 3 with the refusal's text on standard error.
[[noreturn]] void lock_with_no_descriptor_left(const DataDirs& dirs) {
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  const auto limit = static_cast<rlim_t>(lowest_free);
  const rlimit none{limit, limit};
  ::setrlimit(RLIMIT_NOFILE, &none);
  Result<DataFolderLock> lock = lock_data_folder(dirs);
  if (lock || is_data_folder_in_use(lock.error())) std::_Exit(1);
  (void)std::fputs(display(lock.error()).c_str(), stderr);
  std::_Exit(3);
}

TEST(PublicFace, a_data_folder_that_cannot_be_locked_refuses_the_engine_with_the_reason) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks of that build test memory through a pipe of their own,
  // which a process with no descriptor left cannot make.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir temp;
  const DataDirs dirs = data_dirs_in_home(temp.path());
  std::filesystem::create_directories(dirs.data);
  EXPECT_EXIT(lock_with_no_descriptor_left(dirs), testing::ExitedWithCode(3),
              "^cannot open /.*/data: Too many open files$");
}

TEST(PublicFace, a_worker_never_handed_an_engine_ends_by_itself) {
  auto handed = std::make_unique<std::promise<std::shared_ptr<Engine>>>();
  std::jthread worker = start_job_worker(handed->get_future().share());
  handed.reset();  // setup did not go on
  worker.join();   // returns: nothing to wait for
  SUCCEED();
}

}  // namespace
}  // namespace tessuro
