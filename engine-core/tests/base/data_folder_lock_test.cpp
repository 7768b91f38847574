// The data folder's lock on a file system that cannot lock at all. No such file system can be
// mounted here, so this binary's own flock stands in for the C library's: it fails as an NFS
// mount without a lock service does for every descriptor of a file under the folder it is told,
// and locks for real elsewhere.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include <tessuro/dirs.hpp>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;

std::mutex g_mount_mutex;
std::string g_mount;            // under g_mount_mutex; empty: every file system locks
int g_mount_error = 0;          // under g_mount_mutex
std::atomic<int> g_refused{0};  // flock calls failed so

// The path a descriptor was opened at.
std::string path_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// While it lives, flock on anything under `folder` fails with `error`.
class FailingLocks {
 public:
  FailingLocks(const fs::path& folder, int error) {
    std::lock_guard lock(g_mount_mutex);
    g_mount = folder.string();
    g_mount_error = error;
    g_refused = 0;
  }
  ~FailingLocks() {
    std::lock_guard lock(g_mount_mutex);
    g_mount.clear();
  }
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

}  // namespace
}  // namespace tessuro

extern "C" int flock(int fd, int operation) noexcept {
  using namespace tessuro;
  int error = 0;
  {
    std::lock_guard lock(g_mount_mutex);
    if (!g_mount.empty()) {
      const std::string path = path_of(fd);
      if (path == g_mount || path.starts_with(g_mount + "/")) error = g_mount_error;
    }
  }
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

}  // namespace
}  // namespace tessuro
