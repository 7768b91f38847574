#pragma once
// Child processes of the media tools. A child is started from the given program path (no
// search of PATH), with standard input from /dev/null and its standard output and standard
// error on close-on-exec pipes, so two runs on different threads never hold each other's pipe
// ends. No other descriptor of the engine reaches it: all above 2 are closed before exec. Both
// pipes are drained together, so a child never stalls on a full pipe.
//
// A child never outlives its owner: each runs in a process group of its own, which the Child
// object kills (SIGKILL) before reaping the child when it is destroyed before the process was
// waited for, so what a wrapper script started ends too. The kernel kills the child itself (not
// its own children) when the thread that spawned it ends, the engine process killed included.
// So spawn from the thread that waits for the child. Only the child's own pid is ever waited
// for; SIGCHLD is left alone (GLib and WebKit own children too).
//
// Every function here may be called from any thread; one Child belongs to one thread.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/result.hpp>

namespace tessuro {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = 0;         // exit code when `exited`
  int signal = 0;

  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  // Starts `program` with `args` (argv[1..]); argv[0] is the program path. Errors: Io with the
  // operating system's error (also when the program cannot be executed).
  static Result<Child> spawn(const std::filesystem::path& program,
                             std::span<const std::string> args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child that was not waited for

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_stdout();
  void close_stderr();

  // Blocks until the child ends. Errors: Io.
  Result<ExitStatus> wait();
  // SIGKILL to the child's process group, then reap without blocking the caller for long: a
  // child that does not end at once (uninterruptible I/O on a stalled mount) is reaped by a
  // thread of its own when it ends.
  // Errors are ignored: the child is gone or was never ours.
  void kill_and_reap() noexcept;

 private:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  void release() noexcept;

  pid_t pid_ = -1;  // -1 once reaped
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// What a finished run gives.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, when no stdout callback was given
  std::string err;  // standard error, whole
};

// Receives each chunk of standard output as it arrives, then one empty chunk when standard
// output has ended. An error ends the run with that error (the child is killed).
using OutputSink = std::function<Status(std::string_view chunk)>;

// Runs `program` to its end, draining both pipes. Standard output goes to `on_stdout` when one
// is given, else into ProcessOutput::out. While standard output is open, a stop request kills
// and reaps the child at once and the run ends with Cancelled; once standard output has closed,
// the child is waited for without watching `stop`. A failure to read standard error leaves
// ProcessOutput::err empty. Errors: Io, Cancelled, or the sink's error.
Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  std::span<const std::string> args,
                                  const OutputSink& on_stdout = {},
                                  const std::stop_token& stop = {});

}  // namespace tessuro
