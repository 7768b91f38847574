#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tessuro/dirs.hpp>

namespace tessuro {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_path("HOME"); home && home->is_absolute()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative values are invalid
// and ignored), else its default below the home folder.
std::optional<fs::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto value = env_path(variable); value && value->is_absolute()) return value;
  if (auto home = home_folder()) return *home / below_home;
  return std::nullopt;
}

// The shared temporary folder is writable by everyone: use a folder that only this user owns.
fs::path private_temp_home() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  const uid_t uid = getuid();
  fs::path home = temp / ("tessuro-" + std::to_string(uid));

  if (mkdir(home.c_str(), 0700) == 0) return home;
  struct stat st {};
  if (lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    if ((st.st_mode & 077) != 0) chmod(home.c_str(), 0700);
    return home;
  }
  // Someone else holds the name (or it is a link): take a fresh private folder instead.
  std::string pattern = (temp / ("tessuro-" + std::to_string(uid) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
  return home;
}

}  // namespace

DataDirs data_dirs_in_home(const fs::path& home) {
  return {home / "config", home / "data", home / "cache"};
}

DataDirs data_dirs() {
  if (const char* home = std::getenv("TESSURO_HOME"); home != nullptr) {
    return data_dirs_in_home(fs::path(home));
  }
  const auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  const auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  const auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  if (config && data && cache) {
    const fs::path project = fs::path("orbelkan") / "tessuro";
    return {*config / project / "config", *data / project / "data", *cache / project / "cache"};
  }
  return data_dirs_in_home(private_temp_home());
}

// ---- DataFolderLock ----

namespace {

constexpr const char* kLockFileName = "tessuro.lock";

// How many times the lock file may change under the lock before start-up gives up.
constexpr int kLockAttempts = 16;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// flock, not fcntl: its lock belongs to this descriptor, so a second engine in the same process
// is refused too. 0 or the errno.
int lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

EngineError in_use(const fs::path& folder) {
  return errors::Io{std::make_error_code(std::errc::resource_unavailable_try_again),
                    "another Tessuro is using the data folder " + folder.string()};
}

EngineError cannot_lock(const fs::path& what, int why) {
  std::string text = "cannot lock " + what.string() + ": " + errno_text(why);
  if (why == ENOLCK) {
    // Typically a home folder on NFS without a lock service: two engines could then write
    // the same library unguarded, so none starts.
    text +=
        ". The data folder is on a file system that cannot lock files; set TESSURO_HOME to "
        "a folder on a local disk";
  }
  return io_error(std::move(text));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes the descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether the folder's name leads to the folder open at `folder_fd`.
Status folder_in_place(const fs::path& folder, int folder_fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(folder_fd, &held) != 0) return {};
  if (::stat(folder.c_str(), &named) == 0) {
    if (same_file(held, named)) return {};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return {};  // any other failure to reach it is the save's own to report
  }
  return fail(io_error("the data folder " + folder.string() +
                       " was moved or deleted while Tessuro ran; restart Tessuro"));
}

// Numbers the named files made to learn whether a folder takes files (where its file system
// makes no unnamed ones), so that two jobs asking at once never pick the same name.
std::atomic<unsigned> probes_made{0};

// 0 when a file can be made in `folder` (it is removed at once), else the errno. An unnamed
// file where the file system has them, so that nothing is ever left behind.
int make_a_file_in(const fs::path& folder) {
  for (;;) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    if (errno == EINTR) continue;
    // A kernel or file system without them (NFS, some FUSE).
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    break;
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const fs::path probe = folder / (".tessuro-probe-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(probes_made.fetch_add(1)));
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EEXIST) return errno;
      // Left by a process that had this pid before: a name taken proves nothing.
      ::unlink(probe.c_str());
      continue;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return 0;
  }
  return EEXIST;
}

}  // namespace

DataFolderLock::DataFolderLock(DataDirs dirs, int folder_fd, int file_fd)
    : dirs_(std::move(dirs)), folder_fd_(folder_fd), file_fd_(file_fd) {}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : dirs_(std::move(other.dirs_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      given_back_(other.given_back_.load()) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (file_fd_ >= 0) ::close(file_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
    dirs_ = std::move(other.dirs_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
    given_back_.store(other.given_back_.load());
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  // Closing the descriptors releases the locks.
  if (file_fd_ >= 0) ::close(file_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

Status DataFolderLock::check_in_place() const {
  if (given_back_.load()) {
    return fail(io_error("the data folder " + dirs_.data.string() +
                         " was let go of as Tessuro quit; nothing more is saved there"));
  }
  if (folder_fd_ < 0) return {};
  return folder_in_place(dirs_.data, folder_fd_);
}

Status DataFolderLock::check_takes_saves() const {
  TRY(check_in_place());
  if (folder_fd_ < 0) return {};
  if (const int why = make_a_file_in(dirs_.data); why != 0) {
    return fail(io_error("the library can't be saved in the data folder " + dirs_.data.string() +
                         ": " + errno_text(why) + "; make the folder writable, then retry"));
  }
  return {};
}

void DataFolderLock::give_back() {
  if (given_back_.exchange(true)) return;
  // An unlock, not a close: a lingering process's descriptors keep no lock, and no number is
  // freed for another file while other threads still run.
  for (const int fd : {file_fd_, folder_fd_}) {
    if (fd >= 0) (void)::flock(fd, LOCK_UN);
  }
}

Result<DataFolderLock> lock_data_folder(DataDirs dirs) {
  const fs::path folder = dirs.data;
  const fs::path file = folder / kLockFileName;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_error("cannot create " + folder.string() + ": " + ec.message()));
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      return fail(io_error("cannot open " + folder.string() + ": " + errno_text(errno)));
    }
    // The folder's own lock guards the lock file: whatever becomes of that file (deleted, a link
    // in its place), a second engine meets the folder's lock first. NFS and SMB lock only files
    // open for writing, which a folder never is; there the file's lock alone guards.
    if (lock_now(dir.get()) == EWOULDBLOCK) return fail(in_use(folder));

    // Opened for writing, which also refuses a folder nothing could be saved in, before any
    // work is paid for; never through a link.
    Fd lock(::openat(dir.get(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
      const int why = errno;
      if (why == EINTR) continue;
      // A link or a folder by that name is not a lock file of ours: take its place.
      const bool link = why == ELOOP;
      if ((link || why == EISDIR) &&
          ::unlinkat(dir.get(), kLockFileName, link ? 0 : AT_REMOVEDIR) == 0) {
        continue;
      }
      return fail(io_error("cannot open " + file.string() + ": " + errno_text(why)));
    }
    struct stat locked {};
    if (::fstat(lock.get(), &locked) != 0) return fail(cannot_lock(file, errno));
    if (!S_ISREG(locked.st_mode)) {
      // A pipe, socket or device by that name.
      if (::unlinkat(dir.get(), kLockFileName, 0) == 0) continue;
      return fail(io_error("cannot open " + file.string() + ": not a file"));
    }
    if (const int why = lock_now(lock.get()); why != 0) {
      if (why == EWOULDBLOCK) return fail(in_use(folder));
      return fail(cannot_lock(file, why));
    }
    // Deleted or replaced between its opening and its lock (a cleaner, a link, another engine
    // that started again): the lock is on a file nobody else meets. Start again.
    struct stat named {};
    if (::fstatat(dir.get(), kLockFileName, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(cannot_lock(file, errno));
    }
    if (!same_file(locked, named)) continue;
    // The same for the folder: renamed before it was locked, it is not the folder of that name.
    if (!folder_in_place(folder, dir.get())) continue;
    // Kept also where it holds no lock: it tells whether the folder is moved later.
    return DataFolderLock(std::move(dirs), dir.release(), lock.release());
  }
  return fail(io_error("cannot lock " + file.string() +
                       ": it was deleted or replaced each time it was locked"));
}

DataFolderLock unlocked_data_folder(DataDirs dirs) {
  return DataFolderLock(std::move(dirs), -1, -1);
}

bool is_data_folder_in_use(const EngineError& error) {
  const auto* io = std::get_if<errors::Io>(&error);
  return io != nullptr && io->code == std::errc::resource_unavailable_try_again;
}

}  // namespace tessuro
