// The file and link commands: reveal, open_file, open_url, save_copy. None touches the engine.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tessuro/errors.hpp>

#include "commands/command_bodies.hpp"
#include "commands/file_steps.hpp"
#include "commands/partial_copies.hpp"

namespace tessuro::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kNotRegular = "not a regular file";

// The system's message for an error code, as the page shows it: the engine's text for it.
std::string os_error_text(const std::error_code& ec) {
  return display(io_error(ec));
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Answer opened(const std::optional<std::string>& failure) {
  return failure ? Answer::error(*failure) : Answer::null();
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) (void)::close(fd);
  }
};

// Whether the copy lands once the person was told the target did not answer: decided once,
// under the lock, by whichever of the two comes first.
struct Outcome {
  std::mutex mutex;
  bool told = false;     // the person was told it did not answer: the copy must not land
  bool landing = false;  // the rename into place has begun: it may land whatever is told
};

// The name a partial copy has on disk, removed whatever ends the copy short, also when nobody
// waits for it any more; recorded from before it is made until it is gone.
class Partial {
 public:
  Partial() = default;
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() {
    if (path_.empty()) return;
    if (made_ && !kept_) (void)::unlink(path_.c_str());
    // After the file: a crash in between leaves a record, which the next start clears.
    drop_partial_copy(path_);
  }
  // Takes `path`, about to be made; false when the shell is quitting.
  bool hold(std::string path) {
    if (!hold_partial_copy(path)) return false;
    path_ = std::move(path);
    return true;
  }
  // The file was made; false (and it is removed) when the shell is quitting.
  bool made() {
    made_ = true;
    return made_partial_copy(path_);
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool made_ = false;
  bool kept_ = false;
};

// Errors of an O_TMPFILE open that mean only that this file system or kernel cannot make one.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Gives the unnamed file `fd` the name `path`.
bool link_unnamed(int fd, const std::string& path) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc: the descriptor itself, which needs a privilege on older kernels.
  return errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// The record of a partial copy is written in the data folder, which may stall too. False when
// the caller gave up meanwhile.
bool begin_record(FileSteps& steps) {
  const std::string records = partial_copy_records();
  return records.empty() || steps.begin(records);
}

// Everything is asked of the file system through `steps`; a file is opened only to be copied.
Answer copy_file(FileSteps& steps, Outcome& outcome, const std::string& from,
                 const std::string& to) {
  // A bare system message does not say which of the two files it is about.
  const auto unreadable = [&](std::string_view why) {
    return Answer::error(fmt::format("Couldn't read {}: {}", from, why));
  };
  const auto unwritable = [&](std::string_view why) {
    return Answer::error(fmt::format("Couldn't save a copy to {}: {}", to, why));
  };
  const auto quitting = [&] { return unwritable("the program is quitting"); };
  struct stat source {};
  // Given up: the caller answers.
  if (!steps.begin(from)) return Answer::null();
  if (::stat(from.c_str(), &source) != 0) return unreadable(os_error_text(last_error()));
  if (S_ISDIR(source.st_mode)) {
    return unreadable(os_error_text(make_error_code(std::errc::is_a_directory)));
  }
  // A pipe or a device has no end to copy up to, and opening a pipe waits for a writer.
  if (!S_ISREG(source.st_mode)) return unreadable(kNotRegular);

  // Onto a link, the copy goes into the file it leads to and the link stays, as the system's
  // copy does; the new file is made and renamed beside that file.
  if (!steps.begin(to)) return Answer::null();
  std::string into = to;
  struct stat chosen {};
  if (::lstat(to.c_str(), &chosen) == 0 && S_ISLNK(chosen.st_mode)) {
    std::error_code ec;
    const fs::path real = fs::canonical(to, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      // Making the file it names could put the copy anywhere.
      std::error_code unread;
      const fs::path named = fs::read_symlink(to, unread);
      return unwritable(fmt::format("it is a link to {}, which does not exist", named.native()));
    }
    if (ec) return unwritable(os_error_text(ec));
    into = real.native();
  }
  struct stat target {};
  if (::stat(into.c_str(), &target) == 0) {
    // Copying a file onto itself would empty it; the save dialog proposes just that when the
    // user picks the subtitle's own folder. Same device and inode: nothing to do.
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return Answer::null();
    if (S_ISDIR(target.st_mode)) {
      return unwritable(os_error_text(make_error_code(std::errc::is_a_directory)));
    }
    if (!S_ISREG(target.st_mode)) return unwritable(kNotRegular);
  }

  if (!steps.begin(from)) return Answer::null();
  // Not blocking: something may have put a pipe there since the check.
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return unreadable(os_error_text(last_error()));
  struct stat reading {};
  if (::fstat(in.fd, &reading) != 0) return unreadable(os_error_text(last_error()));
  if (!S_ISREG(reading.st_mode)) return unreadable(kNotRegular);

  // An unnamed file, which a crash or the process's end takes with it; else a hidden one, which
  // a crash leaves.
  if (!steps.begin(to)) return Answer::null();
  const fs::path folder =
      fs::path(into).parent_path().empty() ? fs::path(".") : fs::path(into).parent_path();
  Partial partial;
  Descriptor out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = out.fd >= 0;
  if (!unnamed) {
    if (!no_unnamed_files(errno)) return unwritable(os_error_text(last_error()));
    if (!begin_record(steps)) return Answer::null();
    if (!partial.hold(partial_copy_name(folder))) return quitting();
    if (!steps.begin(to)) return Answer::null();
    out.fd = ::open(partial.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) return unwritable(os_error_text(last_error()));
    if (!partial.made()) return quitting();
  }
  // The copy keeps the source's permissions, as the system's copy does.
  if (::fchmod(out.fd, reading.st_mode & 0777) != 0) return unwritable(os_error_text(last_error()));
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    if (!steps.begin(from)) return Answer::null();
    const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(os_error_text(last_error()));
    }
    if (got == 0) break;
    if (!steps.wanted()) return Answer::null();
    for (ssize_t written = 0; written < got;) {
      if (!steps.begin(to)) return Answer::null();
      const ssize_t put =
          ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return unwritable(os_error_text(last_error()));
      }
      written += put;
    }
  }
  if (!steps.begin(to)) return Answer::null();
  if (::fsync(out.fd) != 0) return unwritable(os_error_text(last_error()));
  if (unnamed) {
    // A link cannot replace a name: the file is named beside the target, then renamed over it.
    if (!steps.wanted()) return Answer::null();
    if (!begin_record(steps)) return Answer::null();
    if (!partial.hold(partial_copy_name(folder))) return quitting();
    if (!steps.begin(to)) return Answer::null();
    if (!link_unnamed(out.fd, partial.path())) return unwritable(os_error_text(last_error()));
    if (!partial.made()) return quitting();
  }
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return unwritable(os_error_text(last_error()));
  {
    // Told it did not answer, the person may have left it: the target stays as it was. Past
    // this point the copy may land, and what is told says so.
    std::lock_guard lock(outcome.mutex);
    if (outcome.told || !steps.wanted()) return Answer::null();
    outcome.landing = true;
  }
  (void)steps.begin(to);
  if (::rename(partial.path().c_str(), into.c_str()) != 0) {
    return unwritable(os_error_text(last_error()));
  }
  partial.keep();
  return Answer::null();
}

}  // namespace

Answer reveal_check(const Arguments& args, std::string& target) {
  TESSURO_ARG(path, args.text("path"));
  if (path.empty()) return Answer::error("There is no file to show");
  if (holds_nul(path)) return Answer::error("A file name can't hold a NUL character");
  // The file manager would show the folder of a missing file without complaint.
  auto failure = std::make_shared<std::error_code>();
  const std::optional<std::string> silent =
      run_file_steps(kFileBound, path, [path, failure](FileSteps& steps) {
        if (steps.begin(path)) (void)fs::symlink_status(path, *failure);
      });
  if (silent) return Answer::error(no_answer_text(*silent));
  if (*failure) return Answer::error(os_error_text(*failure));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  target = absolute.native();
  return Answer::null();
}

Answer open_file_check(const Arguments& args, std::string& target) {
  TESSURO_ARG(path, args.text("path"));
  // The system would open the path only up to the NUL: another file.
  if (holds_nul(path)) return Answer::error("A file name can't hold a NUL character");
  // What the file is, the opener finds out and says; this only asks whether the file system
  // answers, since the opener asks it from the main thread.
  const std::optional<std::string> silent =
      run_file_steps(kFileBound, path, [path](FileSteps& steps) {
        std::error_code ec;
        if (steps.begin(path)) (void)fs::status(path, ec);
      });
  if (silent) return Answer::error(no_answer_text(*silent));
  target = path;
  return Answer::null();
}

Answer open_url_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(url, args.text("url"));
  if (!url.starts_with(kHttpsPrefix)) return Answer::error("Only https links can be opened");
  return opened(context.opener.open_uri(url));
}

Answer save_copy_command(CommandContext&, const Arguments& args) {
  TESSURO_ARG(from, args.text("from"));
  TESSURO_ARG(to, args.text("to"));
  if (holds_nul(from) || holds_nul(to)) {
    return Answer::error("A file name can't hold a NUL character");
  }
  // Shared with the helper, which may outlive this call.
  auto answer = std::make_shared<Answer>();
  auto outcome = std::make_shared<Outcome>();
  const std::optional<std::string> silent =
      run_file_steps(kFileBound, from, [from, to, answer, outcome](FileSteps& steps) {
        *answer = copy_file(steps, *outcome, from, to);
      });
  if (silent) {
    std::lock_guard lock(outcome->mutex);
    outcome->told = true;
    if (outcome->landing) {
      return Answer::error(no_answer_text(*silent) + "; the copy may still be saved there");
    }
    return Answer::error(no_answer_text(*silent));
  }
  return *answer;
}

}  // namespace tessuro::shell
