// The data folder's lock on file systems that lock otherwise than a local disk, and on one
// that cannot be written. No NFS or SMB mount can be made here, so this binary's own flock
// stands in for the C library's: under the folder it is told, it fails as an NFS mount without a
// lock service does for every descriptor, or, as NFS and SMB emulate flock with a byte-range
// lock, for every descriptor not open for writing; and it locks for real elsewhere.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tessuro/dirs.hpp>

#include "support/read_only_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;

std::mutex g_mount_mutex;
std::string g_mount;           // under g_mount_mutex; empty: every file system locks
int g_mount_error = 0;         // under g_mount_mutex
bool g_writable_only = false;  // under g_mount_mutex: only descriptors open for writing fail
// Under g_mount_mutex: run once, just before the first flock of a file named tessuro.lock.
std::function<void(const std::string& path)> g_before_file_lock;
std::atomic<int> g_refused{0};  // flock calls failed so

// The path a descriptor was opened at.
std::string path_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// While it lives, flock on anything under `folder` fails with `error`; with `writable_only`,
// only on a descriptor that is not open for writing (as on NFS, whose error that is).
class FailingLocks {
 public:
  FailingLocks(const fs::path& folder, int error, bool writable_only = false) {
    std::lock_guard lock(g_mount_mutex);
    g_mount = folder.string();
    g_mount_error = error;
    g_writable_only = writable_only;
    g_refused = 0;
  }
  ~FailingLocks() {
    std::lock_guard lock(g_mount_mutex);
    g_mount.clear();
    g_writable_only = false;
    g_before_file_lock = nullptr;
  }
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

}  // namespace
}  // namespace tessuro

extern "C" int flock(int fd, int operation) noexcept {
  using namespace tessuro;
  int error = 0;
  std::function<void(const std::string&)> before;
  std::string path = path_of(fd);
  {
    std::lock_guard lock(g_mount_mutex);
    if (!g_mount.empty() && (path == g_mount || path.starts_with(g_mount + "/"))) {
      const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
      if (!g_writable_only || mode == O_RDONLY) error = g_mount_error;
    }
    if (path.ends_with("/tessuro.lock")) before = std::exchange(g_before_file_lock, nullptr);
  }
  if (before) before(path);
  if (error != 0) {
    ++g_refused;
    errno = error;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const auto kRealFlock = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  return kRealFlock(fd, operation);
}

namespace tessuro {
namespace {

constexpr std::string_view kNoLocksHint =
    ". The data folder is on a file system that cannot lock files; set TESSURO_HOME to a folder "
    "on a local disk";

TEST(DataFolderLock, a_file_system_that_cannot_lock_refuses_the_engine_and_says_where_to_go) {
  struct Case {
    int error;
    std::string reason;  // the C library's text
    bool hint;           // the way out is named
  };
  const Case cases[] = {
      {ENOLCK, "No locks available", true},
      {EIO, "Input/output error", false},
  };
  for (const Case& c : cases) {
    test::TempDir mount;
    const DataDirs dirs = data_dirs_in_home(mount.path());
    Result<DataFolderLock> lock = [&] {
      FailingLocks no_locks(mount.path(), c.error);
      Result<DataFolderLock> got = lock_data_folder(dirs);
      EXPECT_GT(g_refused.load(), 0) << c.reason << ": the lock was never asked for";
      return got;
    }();
    ASSERT_FALSE(lock) << c.reason;
    EXPECT_FALSE(is_data_folder_in_use(lock.error()));
    // What is locked (the folder or a file in it) is the engine's choice; the text names it.
    const std::string text = display(lock.error());
    const std::string start = "cannot lock " + dirs.data.string();
    const std::string end = ": " + c.reason + (c.hint ? std::string(kNoLocksHint) : "");
    EXPECT_TRUE(text.starts_with(start)) << text;
    EXPECT_TRUE(text.ends_with(end)) << text << "\nwanted the end: " << end;
  }

  // The way out: TESSURO_HOME on a file system that locks, while the other stays as it is.
  test::TempDir mount, local;
  FailingLocks no_locks(mount.path(), ENOLCK);
  EXPECT_FALSE(lock_data_folder(data_dirs_in_home(mount.path())));
  test::ScopedEnv home("TESSURO_HOME", local.path().c_str());
  Result<DataFolderLock> lock = lock_data_folder(data_dirs());
  ASSERT_TRUE(lock) << display(lock.error());
  EXPECT_EQ(lock->dirs().data, local.path() / "data");
  // Held for real: a second engine there is refused as one in use.
  Result<DataFolderLock> second = lock_data_folder(data_dirs());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_data_folder_in_use(second.error()));
}

// Whether another process is refused the lock of `file` (flock(1) creates it when missing).
bool locked_elsewhere(const fs::path& file) {
  const std::string command =
      "flock --nonblock --conflict-exit-code 7 '" + file.string() + "' true; exit $?";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 7;
}

// NFS and SMB lock a descriptor open for writing only, and never a folder.
TEST(DataFolderLock, on_a_file_system_that_locks_only_files_open_for_writing_one_engine_runs) {
  test::TempDir mount;
  const DataDirs dirs = data_dirs_in_home(mount.path());
  FailingLocks network(mount.path(), EBADF, /*writable_only=*/true);
  Result<DataFolderLock> first = lock_data_folder(dirs);
  ASSERT_TRUE(first) << display(first.error());
  EXPECT_GT(g_refused.load(), 0) << "no lock was refused: the stand-in did not stand in";
  Result<DataFolderLock> second = lock_data_folder(dirs);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_data_folder_in_use(second.error()));
  EXPECT_TRUE(locked_elsewhere(dirs.data / "tessuro.lock"));

  first = fail(io_error("ended"));
  EXPECT_TRUE(lock_data_folder(dirs));
}

// A cleaner deletes the lock file, or a link or another file takes its name, between its opening
// and its lock: the engine locks again the file the name leads to, and a link is never followed.
// Also where the folder's own lock does not guard (NFS, SMB).
TEST(DataFolderLock, a_lock_file_changed_while_it_is_locked_is_locked_again_where_its_name_leads) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& lock_file, const fs::path& outside);
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
      {"another file in its place",
       [](const fs::path& file, const fs::path&) {
         test::write_file(file.string() + ".new", "");
         fs::rename(file.string() + ".new", file);
       }},
      {"a link to a file outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::remove(file);
         fs::create_symlink(outside / "kept.txt", file);
       }},
  };
  for (const bool network : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (network ? " (no folder lock)" : ""));
      test::TempDir mount, outside;
      test::write_file(outside / "kept.txt", "someone else's");
      const DataDirs dirs = data_dirs_in_home(mount.path());
      const fs::path file = dirs.data / "tessuro.lock";
      std::optional<FailingLocks> locks;
      if (network) locks.emplace(mount.path(), EBADF, /*writable_only=*/true);
      int changes = 0;
      {
        std::lock_guard lock(g_mount_mutex);
        g_before_file_lock = [&](const std::string&) {
          ++changes;
          c.change(file, outside.path());
        };
      }
      Result<DataFolderLock> first = lock_data_folder(dirs);
      ASSERT_TRUE(first) << display(first.error());
      EXPECT_EQ(changes, 1);
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
      EXPECT_TRUE(locked_elsewhere(file));
      Result<DataFolderLock> second = lock_data_folder(dirs);
      ASSERT_FALSE(second);
      EXPECT_TRUE(is_data_folder_in_use(second.error()));
      EXPECT_EQ(test::read_file(outside / "kept.txt"), "someone else's");
      EXPECT_FALSE(locked_elsewhere(outside / "kept.txt"));
    }
  }
  std::lock_guard lock(g_mount_mutex);
  g_before_file_lock = nullptr;
}

// A data folder nothing can be saved in is refused at start, with the file it could not open
// named: a job would otherwise pay for its upload and translation and then fail its save.
TEST(DataFolderLock, a_data_folder_that_cannot_be_written_is_refused_with_its_name) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& home);
    const char* refusal;  // after the data folder's path
  };
  const Case cases[] = {
      {"a data folder with its library",
       [](const fs::path& home) {
         fs::create_directories(home / "data");
         test::write_file(home / "data" / "library.json", "[]");
       },
       "/tessuro.lock: Read-only file system"},
      {"a lock file left by an earlier run",
       [](const fs::path& home) {
         fs::create_directories(home / "data");
         test::write_file(home / "data" / "tessuro.lock", "");
       },
       "/tessuro.lock: Read-only file system"},
      {"no data folder yet", [](const fs::path&) {}, ": Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ReadOnlyMount home(c.prepare);
    if (!home.unavailable().empty()) GTEST_SKIP() << home.unavailable();
    const DataDirs dirs = data_dirs_in_home(home.path());
    Result<DataFolderLock> lock = lock_data_folder(dirs);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(is_data_folder_in_use(lock.error()));
    const bool made = fs::exists(dirs.data);
    EXPECT_EQ(display(lock.error()), std::string(made ? "cannot open " : "cannot create ") +
                                         dirs.data.string() + c.refusal);

    // The way out the text names: a data folder that can be written, here by TESSURO_HOME.
    test::TempDir writable;
    test::ScopedEnv env("TESSURO_HOME", writable.path().c_str());
    Result<DataFolderLock> elsewhere = lock_data_folder(data_dirs());
    ASSERT_TRUE(elsewhere) << display(elsewhere.error());
    EXPECT_EQ(elsewhere->dirs().data, writable.path() / "data");
  }
}

// Engines started at the same moment, each in its own process: exactly one runs, also where
// the folder's own lock does not guard (NFS, SMB).
TEST(DataFolderLock, engines_started_at_once_give_exactly_one) {
  constexpr int kEngines = 4;
  constexpr int kRounds = 8;
  for (const bool network : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(network ? "no folder lock, " : "") + "round " +
                   std::to_string(round));
      test::TempDir mount;
      const DataDirs dirs = data_dirs_in_home(mount.path());
      std::optional<FailingLocks> locks;
      if (network) locks.emplace(mount.path(), EBADF, /*writable_only=*/true);
      int go[2];
      int done[2];
      int hold[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(done), 0);
      ASSERT_EQ(::pipe(hold), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kEngines; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // Each waits for the start, tries, says how it went (1 ran, 0 refused as in use,
          // 2 failed otherwise), and holds its lock until every one has tried.
          ::close(go[1]);
          ::close(done[0]);
          ::close(hold[1]);
          char byte = 0;
          if (::read(go[0], &byte, 1) < 0) std::_Exit(3);
          Result<DataFolderLock> lock = lock_data_folder(dirs);
          const char said = lock ? '1' : is_data_folder_in_use(lock.error()) ? '0' : '2';
          if (::write(done[1], &said, 1) != 1) std::_Exit(3);
          (void)::read(hold[0], &byte, 1);  // the parent's end of the pipe closes
          std::_Exit(0);
        }
        children.push_back(pid);
      }
      ::close(go[0]);
      ::close(done[1]);
      ::close(hold[0]);
      // One byte each lets them all go at once.
      const std::string start(kEngines, 'g');
      ASSERT_EQ(::write(go[1], start.data(), start.size()), kEngines);
      std::string said;
      char byte = 0;
      while (said.size() < static_cast<std::size_t>(kEngines) && ::read(done[0], &byte, 1) == 1) {
        said += byte;
      }
      ::close(go[1]);
      ::close(done[0]);
      ::close(hold[1]);
      for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      std::sort(said.begin(), said.end());
      EXPECT_EQ(said, std::string(kEngines - 1, '0') + "1");
    }
  }
}

}  // namespace
}  // namespace tessuro
