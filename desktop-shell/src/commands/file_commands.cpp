// The file and link commands: reveal, open_file, open_url, save_copy. None touches the engine.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tessuro/errors.hpp>

#include "commands/command_bodies.hpp"
#include "commands/file_steps.hpp"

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

// A name beside `to` for the copy while it is written, so `to` changes only once the copy is
// whole.
std::string partial_name(const std::string& to) {
  static std::atomic<std::uint32_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path target(to);
  return fs::path(target)
      .replace_filename(fmt::format(".{}.{:x}-{:x}.part", target.filename().native(),
                                    static_cast<std::uint64_t>(now), ++counter))
      .native();
}

// Everything is asked of the file system through `steps`; a file is opened only to be copied.
Answer copy_file(FileSteps& steps, const std::string& from, const std::string& to) {
  // A bare system message does not say which of the two files it is about.
  const auto unreadable = [&](std::string_view why) {
    return Answer::error(fmt::format("Couldn't read {}: {}", from, why));
  };
  const auto unwritable = [&](std::string_view why) {
    return Answer::error(fmt::format("Couldn't save a copy to {}: {}", to, why));
  };
  struct stat source {};
  steps.begin(from);
  if (::stat(from.c_str(), &source) != 0) return unreadable(os_error_text(last_error()));
  if (S_ISDIR(source.st_mode)) {
    return unreadable(os_error_text(make_error_code(std::errc::is_a_directory)));
  }
  // A pipe or a device has no end to copy up to, and opening a pipe waits for a writer.
  if (!S_ISREG(source.st_mode)) return unreadable(kNotRegular);
  struct stat target {};
  steps.begin(to);
  if (::stat(to.c_str(), &target) == 0) {
    // Copying a file onto itself would empty it; the save dialog proposes just that when the
    // user picks the subtitle's own folder. Same device and inode: nothing to do.
    if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return Answer::null();
    if (S_ISDIR(target.st_mode)) {
      return unwritable(os_error_text(make_error_code(std::errc::is_a_directory)));
    }
    if (!S_ISREG(target.st_mode)) return unwritable(kNotRegular);
  }

  steps.begin(from);
  // Not blocking: something may have put a pipe there since the check.
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return unreadable(os_error_text(last_error()));
  struct stat reading {};
  if (::fstat(in.fd, &reading) != 0) return unreadable(os_error_text(last_error()));
  if (!S_ISREG(reading.st_mode)) return unreadable(kNotRegular);

  // The partial copy goes whatever ends the copy short, also when nobody waits for it any more.
  struct Partial {
    std::string path;
    bool kept = false;
    ~Partial() {
      if (!kept) (void)::unlink(path.c_str());
    }
  };
  steps.begin(to);
  const std::string partial_path = partial_name(to);
  Descriptor out(::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return unwritable(os_error_text(last_error()));
  Partial partial{partial_path};
  // The copy keeps the source's permissions, as the system's copy does.
  if (::fchmod(out.fd, reading.st_mode & 0777) != 0) return unwritable(os_error_text(last_error()));
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    steps.begin(from);
    const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(os_error_text(last_error()));
    }
    if (got == 0) break;
    if (!steps.wanted()) return Answer::null();
    for (ssize_t written = 0; written < got;) {
      steps.begin(to);
      const ssize_t put =
          ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return unwritable(os_error_text(last_error()));
      }
      written += put;
    }
  }
  steps.begin(to);
  if (::fsync(out.fd) != 0) return unwritable(os_error_text(last_error()));
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return unwritable(os_error_text(last_error()));
  // Told it did not answer, the person may have left it: the target stays as it was.
  if (!steps.wanted()) return Answer::null();
  if (::rename(partial.path.c_str(), to.c_str()) != 0) {
    return unwritable(os_error_text(last_error()));
  }
  partial.kept = true;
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
      run_file_steps(kFileBound, [path, failure](FileSteps& steps) {
        steps.begin(path);
        (void)fs::symlink_status(path, *failure);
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
  const std::optional<std::string> silent = run_file_steps(kFileBound, [path](FileSteps& steps) {
    steps.begin(path);
    std::error_code ec;
    (void)fs::status(path, ec);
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
  const std::optional<std::string> silent = run_file_steps(
      kFileBound, [from, to, answer](FileSteps& steps) { *answer = copy_file(steps, from, to); });
  if (silent) return Answer::error(no_answer_text(*silent));
  return *answer;
}

}  // namespace tessuro::shell
