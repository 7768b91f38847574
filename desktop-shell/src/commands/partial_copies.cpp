#include "commands/partial_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/file_steps.hpp"

namespace tessuro::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartPrefix = ".tessuro-";
constexpr std::string_view kPartSuffix = ".part";
// A record is the file's absolute path and a NUL: one cut short names nothing.
constexpr char kRecordEnd = '\0';
// A record is a path; anything longer is not one of ours.
constexpr std::size_t kRecordMax = std::size_t{64} * 1024;
// Files that did not answer at one start before the rest wait for a later one: each keeps a
// helper thread until its share answers.
constexpr std::size_t kMaxSilent = 4;

struct Held {
  std::string record;  // this copy's record file; empty when none was written
  bool made = false;
};

struct Record {
  std::mutex mutex;
  std::map<std::string, Held> held;
  std::string folder;
  std::uint64_t written = 0;
  bool quitting = false;
};

// Never destroyed: a copy's helper may still use it while the process ends.
Record& record() {
  static auto* instance = new Record();
  return *instance;
}

// Names this run's records apart from those of earlier runs, also of one whose pid was the
// same: the clock of the first copy goes with it. The pid is asked each time, so a forked
// process does not take its parent's records for its own.
std::string run_name() {
  static const std::uint64_t kStarted = [] {
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
  }();
  return fmt::format("{:x}-{:x}", static_cast<std::uint32_t>(::getpid()), kStarted);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Writes the record `file` in `folder` naming `path`. False when it could not: the copy goes on
// without one.
bool write_record(const std::string& folder, const std::string& file, const std::string& path) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::error_code ec;
  std::string absolute = fs::absolute(path, ec).native();
  if (ec) absolute = path;
  absolute.push_back(kRecordEnd);
  const bool written = write_all(fd, absolute);
  if (::close(fd) != 0 || !written) {
    (void)::unlink(file.c_str());
    return false;
  }
  return true;
}

bool hex_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Whether `name` is a name partial_copy_name makes.
bool partial_copy_file_name(std::string_view name) {
  if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
  name.remove_prefix(kPartPrefix.size());
  name.remove_suffix(kPartSuffix.size());
  for (int part = 0; part < 2; ++part) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !hex_digits(name.substr(0, dash))) return false;
    name.remove_prefix(dash + 1);
  }
  return hex_digits(name);
}

// The partial copy a record names, when it is whole and names one.
std::optional<std::string> read_record(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  struct stat st {};
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (whole && bytes.size() <= kRecordMax) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  (void)::close(fd);
  if (!whole || bytes.size() > kRecordMax || bytes.empty() || bytes.back() != kRecordEnd) {
    return std::nullopt;
  }
  bytes.pop_back();
  if (bytes.find(kRecordEnd) != std::string::npos) return std::nullopt;
  const fs::path path(bytes);
  if (!path.is_absolute() || !partial_copy_file_name(path.filename().native())) {
    return std::nullopt;
  }
  return bytes;
}

enum class Left {
  nothing,  // the file is gone, or what has its name now is not a partial copy
  removed,  // the partial copy was removed
  unknown,  // could not tell: the record stays
};

// On a helper. Only lstat and unlink: a link under the name is not followed.
Left clear_file(FileSteps& steps, const std::string& path) {
  if (!steps.begin(path)) return Left::unknown;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Left::unknown;
    // A disk or a share that is not mounted now may still hold it: gone only when its folder
    // is there.
    const std::string folder = fs::path(path).parent_path().native();
    if (!steps.begin(folder)) return Left::unknown;
    struct stat there {};
    return ::stat(folder.c_str(), &there) == 0 ? Left::nothing : Left::unknown;
  }
  // Whatever else took the name since is not ours to remove.
  if (!S_ISREG(st.st_mode)) return Left::nothing;
  if (!steps.begin(path)) return Left::unknown;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? Left::nothing : Left::unknown;
  return Left::removed;
}

std::vector<std::string> record_names(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  (void)::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string partial_copy_name(const std::filesystem::path& folder) {
  static std::atomic<std::uint32_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return (folder / fmt::format("{}{:x}-{:x}-{:x}{}", kPartPrefix,
                               static_cast<std::uint32_t>(::getpid()),
                               static_cast<std::uint64_t>(now), ++counter, kPartSuffix))
      .native();
}

fs::path partial_copy_records_in(const fs::path& data_folder) {
  return data_folder / "copies-in-progress";
}

void keep_partial_copy_records(const fs::path& folder) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.folder = folder.native();
}

std::string partial_copy_records() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.folder;
}

bool hold_partial_copy(const std::string& path) {
  Record& r = record();
  std::string folder;
  std::string file;
  {
    std::lock_guard lock(r.mutex);
    if (r.quitting) return false;
    folder = r.folder;
    if (!folder.empty()) {
      file = (fs::path(folder) / fmt::format("{}-{:x}", run_name(), ++r.written)).native();
    }
    r.held[path] = Held{file, false};
  }
  // Written before the file is made, so no crash leaves one that no record names. Where the data
  // folder takes none, the copy still goes on.
  if (!file.empty() && !write_record(folder, file, path)) {
    std::lock_guard lock(r.mutex);
    if (const auto it = r.held.find(path); it != r.held.end()) it->second.record.clear();
  }
  return true;
}

bool made_partial_copy(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (r.quitting) return false;
  if (const auto it = r.held.find(path); it != r.held.end()) it->second.made = true;
  return true;
}

void drop_partial_copy(const std::string& path) {
  Record& r = record();
  std::string file;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.held.find(path);
    if (it == r.held.end()) return;
    file = std::move(it->second.record);
    r.held.erase(it);
  }
  if (!file.empty()) (void)::unlink(file.c_str());
}

void remove_partial_copies() {
  Record& r = record();
  std::vector<std::pair<std::string, std::string>> made;  // file, record
  {
    std::lock_guard lock(r.mutex);
    r.quitting = true;
    // One not made yet is left to its copy, which is refused when it has made it and removes it.
    for (auto it = r.held.begin(); it != r.held.end();) {
      if (!it->second.made) {
        ++it;
        continue;
      }
      made.emplace_back(it->first, std::move(it->second.record));
      it = r.held.erase(it);
    }
  }
  // The copy that made one may still write into it, or rename it: then it finds it gone. A
  // record goes only after its file: what a stalled share keeps, the next start clears.
  for (const auto& [path, file] : made) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      if (!file.empty()) (void)::unlink(file.c_str());
    }
  }
}

ClearedCopies clear_interrupted_copies(const fs::path& folder, std::chrono::milliseconds bound) {
  ClearedCopies cleared;
  const std::string own = run_name() + "-";
  std::set<std::string> silent_folders;
  for (const std::string& name : record_names(folder)) {
    // This run's copies are in progress.
    if (name.starts_with(own)) continue;
    const std::string file = (folder / name).native();
    const std::optional<std::string> path = read_record(file);
    if (!path) {
      // Cut short by a crash, or not a record: it names nothing that may be removed.
      (void)::unlink(file.c_str());
      continue;
    }
    const std::string parent = fs::path(*path).parent_path().native();
    if (silent_folders.size() >= kMaxSilent || silent_folders.contains(parent)) {
      cleared.kept.push_back(*path);
      continue;
    }
    // Shared with the helper, which may outlive the wait.
    auto left = std::make_shared<Left>(Left::unknown);
    std::optional<std::string> no_answer;
    try {
      no_answer = run_file_steps(bound, *path, [left, path = *path](FileSteps& steps) {
        *left = clear_file(steps, path);
      });
    } catch (const std::system_error&) {
      cleared.kept.push_back(*path);
      break;  // no thread: a later start tries again
    }
    if (no_answer) {
      silent_folders.insert(parent);
      cleared.kept.push_back(*path);
      continue;
    }
    if (*left == Left::unknown) {
      cleared.kept.push_back(*path);
      continue;
    }
    if (*left == Left::removed) cleared.removed.push_back(*path);
    (void)::unlink(file.c_str());
  }
  return cleared;
}

void start_clearing_interrupted_copies(const fs::path& folder) {
  try {
    std::thread([folder] { (void)clear_interrupted_copies(folder, kFileBound); }).detach();
  } catch (const std::system_error&) {
    // No thread: the records wait for a later start.
  }
}

}  // namespace tessuro::shell
