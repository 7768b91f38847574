#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "media/process.hpp"

extern char** environ;

namespace tessuro {

namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An owned file descriptor for the set-up steps.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_fd(fd); }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Reads what is available from `fd`; false at end of file. Errors: Io.
Result<bool> read_some(int fd, std::string& into) {
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(io_error_from_errno(errno));
  }
}

// Closes every descriptor from `first` up to `last` (inclusive). Async-signal-safe.
void close_fds(unsigned first, unsigned last, int fd_limit) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0 || errno != ENOSYS) return;
  // A kernel without close_range: each descriptor in turn, up to the process's limit.
  const unsigned end = std::min(last, static_cast<unsigned>(fd_limit) - 1);
  for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between fork and exec: async-signal-safe calls only. On failure the errno
// goes back through `report` and the child ends.
[[noreturn]] void exec_child(const char* path, char* const* argv, int out_w, int err_w, int report,
                             pid_t parent, int fd_limit) {
  int err = 0;
  // Dies with the thread that spawned it, SIGKILL of the whole engine included. A parent that
  // died before this line is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // A group of its own, so that a cancel also ends what a wrapper script started. The parent
  // makes the same call, whichever of the two runs first.
  if (::setpgid(0, 0) != 0) err = errno;
  int null_fd = -1;
  if (err == 0 && (null_fd = ::open("/dev/null", O_RDONLY)) < 0) err = errno;
  if (err == 0 &&
      ((null_fd != 0 && ::dup2(null_fd, 0) < 0) || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0)) {
    err = errno;
  }
  if (err == 0) {
    // Nothing of the engine's reaches the tool: sockets libcurl keeps, files another thread
    // has open without close-on-exec. Only the report pipe stays, and exec closes it.
    const unsigned keep = report > 2 ? static_cast<unsigned>(report) : 2;
    close_fds(3, keep - 1, fd_limit);
    close_fds(keep + 1, ~0U, fd_limit);
    // The parent may ignore SIGPIPE or block signals (GTK, libcurl); the child starts clean so
    // that a kill or a broken pipe behaves as it would from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // execve, not execvp: the path is used as given, never looked up in PATH.
    ::execve(path, argv, environ);
    err = errno;
  }
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<Child> Child::spawn(const fs::path& program, std::span<const std::string> args) {
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(io_error_from_errno(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(io_error_from_errno(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // Closed by a successful exec, so an empty read means the program runs.
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(io_error_from_errno(errno));
  Fd report_r(report_pipe[0]), report_w(report_pipe[1]);

  // Everything the child needs is built before the fork: it may not allocate.
  const std::string& path = program.native();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < (1L << 20) ? static_cast<int>(open_max) : 1 << 20;
  const pid_t pid = ::fork();
  if (pid < 0) return fail(io_error_from_errno(errno));
  if (pid == 0) {
    exec_child(path.c_str(), argv.data(), out_w.fd, err_w.fd, report_w.fd, parent, fd_limit);
  }
  // Also here, so the group exists before any kill can be sent to it. Fails only when the
  // child has already made it and gone on to exec.
  static_cast<void>(::setpgid(pid, pid));

  Child child(pid, out_r.release(), err_r.release());
  close_fd(out_w.fd);
  close_fd(err_w.fd);
  close_fd(report_w.fd);
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_r.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    static_cast<void>(child.wait());
    return fail(io_error_from_errno(err));
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  close_fd(out_fd_);
  close_fd(err_fd_);
  kill_and_reap();
}

void Child::close_stdout() {
  close_fd(out_fd_);
}
void Child::close_stderr() {
  close_fd(err_fd_);
}

Result<ExitStatus> Child::wait() {
  if (pid_ < 0) return fail(io_error_from_errno(ECHILD));
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    const int err = r < 0 ? errno : ECHILD;
    return fail(io_error_from_errno(err));
  }
  pid_ = -1;
  return decode_status(raw);
}

void Child::kill_and_reap() noexcept {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  // The whole group: a wrapper script's own children end with it. The child is not reaped
  // yet, so its pid (the group's id) cannot have been reused.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  // A killed child normally ends at once, so the caller looks for a tenth of a second. One in
  // uninterruptible I/O (a stalled mount) ends only when the I/O returns: a thread of its own
  // waits for it then, never the caller.
  for (int i = 0; i < 50; ++i) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (r == 0) ::usleep(2000);
  }
  try {
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the zombie stays until the process ends; the caller still goes on.
  }
}

Result<ProcessOutput> run_process(const fs::path& program, std::span<const std::string> args,
                                  const OutputSink& on_stdout, const std::stop_token& stop) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return fail(io_error_from_errno(errno));

  Child child = TRY(Child::spawn(program, args));
  ProcessOutput result;
  // The error output is only ever quoted: a failure to read it loses the text, not the run.
  const auto drain_err = [&] {
    const Result<bool> open = read_some(child.stderr_fd(), result.err);
    if (!open) result.err.clear();
    if (!open || !*open) child.close_stderr();
  };

  {
    const int wake_fd = wake.fd;
    // Runs on the thread that asks for the stop (or here, when it was asked already).
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
      on_stop.emplace(stop, std::function<void()>([wake_fd] {
                        const std::uint64_t one = 1;
                        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
                      }));
    }

    std::string chunk;
    while (child.stdout_fd() >= 0) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      fds[count++] = {child.stdout_fd(), POLLIN, 0};
      const int err_index = child.stderr_fd() >= 0 ? static_cast<int>(count) : -1;
      if (err_index >= 0) fds[count++] = {child.stderr_fd(), POLLIN, 0};
      const nfds_t wake_index = count;
      fds[count++] = {wake.fd, POLLIN, 0};

      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(io_error_from_errno(errno));
      }
      if (fds[wake_index].revents != 0 || stop.stop_requested()) {
        child.kill_and_reap();
        return fail(errors::Cancelled{});
      }
      if (err_index >= 0 && fds[static_cast<std::size_t>(err_index)].revents != 0) {
        drain_err();
      }
      if (fds[0].revents != 0) {
        chunk.clear();
        const bool open = TRY(read_some(child.stdout_fd(), on_stdout ? chunk : result.out));
        if (on_stdout && !chunk.empty()) {
          if (Status s = on_stdout(chunk); !s) return fail(std::move(s).error());
        }
        if (!open) {
          if (on_stdout) {  // end of output: lets a line reader flush
            if (Status s = on_stdout({}); !s) return fail(std::move(s).error());
          }
          child.close_stdout();
        }
      }
    }
  }

  // Standard output is closed: the child is about to end. Drain what is left of its error
  // output, then reap it.
  while (child.stderr_fd() >= 0) {
    pollfd p{child.stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      result.err.clear();
      child.close_stderr();
      break;
    }
    drain_err();
  }
  result.status = TRY(child.wait());
  return result;
}

}  // namespace tessuro
