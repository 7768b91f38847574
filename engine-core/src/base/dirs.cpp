#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

DataFolderLock::DataFolderLock(DataDirs dirs, int fd) : dirs_(std::move(dirs)), fd_(fd) {}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : dirs_(std::move(other.dirs_)), fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    dirs_ = std::move(other.dirs_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  // Closing the one descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> lock_data_folder(DataDirs dirs) {
  const fs::path folder = dirs.data;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error("cannot create " + folder.string() + ": " + ec.message()));
  // The folder itself, not a file in it: a file can be deleted while an engine runs (a cleaner
  // of temporary files does), so that the next engine locks a new one, or replaced by a link
  // that leads out of the folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        io_error("cannot open " + folder.string() + ": " + std::generic_category().message(errno)));
  }
  // flock, not fcntl: its lock belongs to this descriptor, so a second engine in the same
  // process is refused too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      return fail(errors::Io{std::make_error_code(std::errc::resource_unavailable_try_again),
                             "another Tessuro is using the data folder " + folder.string()});
    }
    std::string text =
        "cannot lock " + folder.string() + ": " + std::generic_category().message(why);
    if (why == ENOLCK) {
      // Typically a home folder on NFS without a lock service: two engines could then write
      // the same library unguarded, so none starts.
      text +=
          ". The data folder is on a file system that cannot lock files; set TESSURO_HOME to "
          "a folder on a local disk";
    }
    return fail(io_error(std::move(text)));
  }
  return DataFolderLock(std::move(dirs), fd);
}

DataFolderLock unlocked_data_folder(DataDirs dirs) {
  return DataFolderLock(std::move(dirs), -1);
}

bool is_data_folder_in_use(const EngineError& error) {
  const auto* io = std::get_if<errors::Io>(&error);
  return io != nullptr && io->code == std::errc::resource_unavailable_try_again;
}

}  // namespace tessuro
