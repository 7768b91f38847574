// The child-process wrapper and the ffmpeg runner, against stub scripts and the real ffmpeg.

#include "media/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/json_post.hpp"
#include "media/ffmpeg_runner.hpp"
#include "pipeline/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::ends_soon;
using test::exec_wrapper;
using test::non_exec_wrapper;
using test::process_ended;
using test::process_gone;
using test::read_pid;
using test::TempDir;
using test::write_script;

const std::function<void(double)> kNoFraction = [](double) {};

TEST(Process, collects_both_outputs_and_exit_code) {
  TempDir dir;
  write_script(dir / "tool", "echo out; echo err >&2; exit 3");
  auto out = run_process(dir / "tool", {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
}

TEST(Process, stdin_is_the_null_device) {
  TempDir dir;
  write_script(dir / "tool", "cat; echo end");
  auto out = run_process(dir / "tool", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "end\n");
}

TEST(Process, drains_large_outputs_on_both_pipes) {
  TempDir dir;
  // 1 MiB on each stream: a reader of one pipe only would leave the child stuck on the other.
  write_script(
      dir / "tool",
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  auto out = run_process(dir / "tool", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 1048576u);
  EXPECT_EQ(out->err.size(), 1048576u);
}

TEST(Process, missing_program_is_an_io_error) {
  TempDir dir;
  auto out = run_process(dir / "nothing-here", {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<errors::Io>(out.error()));
}

TEST(Process, program_is_not_looked_up_in_path) {
  auto out = run_process("sh", std::vector<std::string>{"-c", "true"});
  // A bare name is a path relative to the current folder, never a PATH search.
  if (!fs::exists("sh")) {
    ASSERT_FALSE(out);
    EXPECT_TRUE(holds<errors::Io>(out.error()));
  }
}

TEST(Process, arguments_pass_unchanged) {
  TempDir dir;
  write_script(dir / "tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const std::vector<std::string> args = {"a b", "", "$HOME", "'q'", "-x"};
  auto out = run_process(dir / "tool", args);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "[a b][][$HOME]['q'][-x]");
}

TEST(Process, pipes_of_one_child_do_not_leak_into_another) {
  TempDir dir;
  write_script(dir / "quick", "echo done");
  write_script(dir / "slow", "exec sleep 30");
  auto quick = Child::spawn(dir / "quick", {});
  ASSERT_TRUE(quick);
  // Spawned while the quick child's pipes are open: it must not inherit their write ends, or
  // the quick child's output would never end while this one lives.
  auto slow = Child::spawn(dir / "slow", {});
  ASSERT_TRUE(slow);
  std::string got;
  char buf[64];
  for (;;) {
    pollfd p{quick->stdout_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "end of output never came";
    const ssize_t n = ::read(quick->stdout_fd(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "done\n");
  const pid_t slow_pid = slow->pid();
  slow = fail(errors::Cancelled{});  // destroying the child kills and reaps it
  EXPECT_TRUE(process_gone(slow_pid));
}

TEST(Process, destroying_a_running_child_kills_and_reaps_it) {
  TempDir dir;
  write_script(dir / "slow", "exec sleep 30");
  pid_t pid = -1;
  {
    auto child = Child::spawn(dir / "slow", {});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(process_gone(pid));
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, stop_kills_the_child_and_reports_cancelled) {
  TempDir dir;
  write_script(dir / "slow", "echo $$ > \"$1\"; echo started; exec sleep 30");
  std::stop_source stop;
  const fs::path pid_file = dir / "pid";
  const auto sink = [&](std::string_view chunk) -> Status {
    if (chunk.find("started") != std::string_view::npos) stop.request_stop();
    return {};
  };
  auto out = run_process(dir / "slow", std::vector<std::string>{pid_file.native()}, sink,
                         stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<errors::Cancelled>(out.error()));
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST(Process, stop_requested_before_the_run_cancels_it) {
  TempDir dir;
  write_script(dir / "slow", "exec sleep 30");
  std::stop_source stop;
  stop.request_stop();
  auto out = run_process(dir / "slow", {}, {}, stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<errors::Cancelled>(out.error()));
}

TEST(Process, no_descriptor_leaks_across_many_runs) {
  TempDir dir;
  write_script(dir / "tool", "echo out; echo err >&2; exit 1");
  write_script(dir / "slow", "echo go; exec sleep 30");
  const std::size_t before = test::open_fd_count();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(run_process(dir / "tool", {}));
    // Half the runs end through a stop, the other path that releases descriptors.
    std::stop_source stop;
    auto cancelled = run_process(
        dir / "slow", {},
        [&](std::string_view) -> Status {
          stop.request_stop();
          return {};
        },
        stop.get_token());
    ASSERT_FALSE(cancelled);
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

// The kinds of this process's open descriptors ("socket", "pipe", a file path, ...).
std::vector<std::string> open_fd_targets() {
  std::vector<std::string> targets;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    targets.push_back(fs::read_symlink(it->path(), ec).native());
  }
  return targets;
}

TEST(Process, a_child_inherits_no_descriptor_of_the_engine) {
  TempDir dir;
  test::write_file(dir / "credentials.toml", "x");
  // As the credentials file is read: a stream cannot open close-on-exec.
  std::ifstream stream(dir / "credentials.toml");
  ASSERT_TRUE(stream);
  const int plain = ::open((dir / "credentials.toml").c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  // One request leaves libcurl's connection to the service cached.
  test::FakeServer server;
  server.push(test::FakeReply::json(R"({"ok":true})"));
  ASSERT_TRUE(http_client().send(test::json_post(server), {}));
  const std::vector<std::string> held = open_fd_targets();
  ASSERT_TRUE(std::any_of(held.begin(), held.end(),
                          [](const std::string& t) { return t.starts_with("socket:"); }));

  // ls opens the listed folder itself: the lowest free number, 3 when nothing else leaked.
  auto out = run_process("/bin/ls", std::vector<std::string>{"/proc/self/fd"});
  ::close(plain);
  ASSERT_TRUE(out) << display(out.error());
  ASSERT_TRUE(out->status.success()) << out->err;
  EXPECT_EQ(out->out, "0\n1\n2\n3\n");

  // The same through a shell, which lists its own descriptors from a child of its own.
  auto shell = run_process("/bin/sh", std::vector<std::string>{"-c", "ls /proc/$$/fd; exit 0"});
  ASSERT_TRUE(shell) << display(shell.error());
  EXPECT_EQ(shell->out, "0\n1\n2\n");
}

// ---- tail_chars ----

TEST(TailChars, keeps_at_most_n_plus_one_characters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::string thousand(1000, 'x');
  const std::string four01(401, 'y');
  const std::vector<Case> cases = {
      {"", 5, ""},
      {"  \n\t ", 5, ""},
      {"  abc  ", 5, "abc"},
      {"abcdef", 5, "abcdef"},   // n + 1 characters: all of them
      {"abcdefg", 5, "bcdefg"},  // n + 2: the last n + 1
      {"abcde", 5, "abcde"},
      {four01, 400, four01},
      {thousand, 400, std::string(401, 'x')},
      // Multi-byte characters are counted and kept whole.
      {"\u3042\u3044\u3046\u3048\u304a", 2, "\u3046\u3048\u304a"},
      // Unicode white space is trimmed too (ideographic space, no-break space).
      {"\u3000error\u00a0", 10, "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_chars(c.text, c.n), c.want) << c.text.substr(0, 20) << " n=" << c.n;
  }
}

// ---- run_ffmpeg ----

TEST(RunFfmpeg, passes_the_leading_arguments_first) {
  TempDir dir;
  write_script(dir / "ffmpeg", "printf '%s\\n' \"$@\" > \"" + (dir / "args").native() + "\"");
  ASSERT_TRUE(
      run_ffmpeg(dir / "ffmpeg", {"-i", "in put.mkv", "out.mp3"}, std::nullopt, kNoFraction, {}));
  EXPECT_EQ(
      test::read_file(dir / "args"),
      "-y\n-nostdin\n-nostats\n-loglevel\nerror\n-progress\npipe:1\n-i\nin put.mkv\nout.mp3\n");
}

TEST(RunFfmpeg, progress_lines_become_clamped_fractions) {
  TempDir dir;
  write_script(dir / "ffmpeg",
               "printf 'out_time_us=N/A\\nout_time_ms=2000000\\nframe=3\\nout_time_us=-5\\n'\n"
               "printf 'out_time_us=1000000\\r\\nout_time_us=2000000\\nprogress=continue\\n'\n"
               "printf 'out_time_us=99999999\\nout_time_us=3000000'");  // last line: no newline
  std::vector<double> got;
  ASSERT_TRUE(run_ffmpeg(dir / "ffmpeg", {}, 4.0, [&](double f) { got.push_back(f); }, {}));
  EXPECT_EQ(got, (std::vector<double>{0.0, 0.25, 0.5, 1.0, 0.75}));
}

TEST(RunFfmpeg, no_duration_gives_no_fractions) {
  TempDir dir;
  write_script(dir / "ffmpeg", "printf 'out_time_us=1000000\\nout_time_us=2000000\\n'");
  int calls = 0;
  ASSERT_TRUE(run_ffmpeg(dir / "ffmpeg", {}, std::nullopt, [&](double) { ++calls; }, {}));
  EXPECT_EQ(calls, 0);
}

TEST(RunFfmpeg, progress_that_is_not_utf8_is_an_io_error) {
  TempDir dir;
  write_script(dir / "ffmpeg", "printf 'out_time_us=1\\377\\n'");
  const Status s = run_ffmpeg(dir / "ffmpeg", {}, 1.0, kNoFraction, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(holds<errors::Io>(s.error()));
}

TEST(RunFfmpeg, failure_quotes_the_end_of_the_error_output) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"printf 'Invalid data found\\n' >&2; exit 1", "ffmpeg failed: Invalid data found"},
      {"printf '  \\n\\t ' >&2; exit 1", "ffmpeg failed: "},
      {"exit 2", "ffmpeg failed: "},
      // Error output that is not UTF-8 is dropped whole.
      {"printf 'bad \\377 bytes' >&2; exit 1", "ffmpeg failed: "},
      // 1000 characters: the last 401.
      {"head -c 600 /dev/zero | tr '\\0' a >&2; head -c 400 /dev/zero | tr '\\0' b >&2; exit 1",
       "ffmpeg failed: a" + std::string(400, 'b')},
      // Killed by a signal counts as a failure too.
      {"echo dying >&2; kill -9 $$", "ffmpeg failed: dying"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_script(dir / "ffmpeg", c.script);
    const Status s = run_ffmpeg(dir / "ffmpeg", {}, std::nullopt, kNoFraction, {});
    ASSERT_FALSE(s) << c.script;
    ASSERT_TRUE(holds<errors::Media>(s.error())) << c.script;
    EXPECT_EQ(display(s.error()), c.want) << c.script;
  }
}

TEST(RunFfmpeg, missing_ffmpeg_is_an_io_error) {
  TempDir dir;
  const Status s = run_ffmpeg(dir / "ffmpeg", {}, std::nullopt, kNoFraction, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(holds<errors::Io>(s.error()));
}

TEST(RunFfmpeg, real_ffmpeg_reports_rising_fractions) {
  TempDir dir;
  std::vector<double> got;
  ASSERT_TRUE(run_ffmpeg(
      test::real_ffmpeg(),
      {"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "libmp3lame", (dir / "out.mp3").native()},
      3.0, [&](double f) { got.push_back(f); }, {}));
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i], got[i - 1]);
  EXPECT_GT(got.back(), 0.9);
  EXPECT_LE(got.back(), 1.0);
  EXPECT_GT(fs::file_size(dir / "out.mp3"), 0u);
}

// A minute of input that ffmpeg reads in real time: a run that lasts until it is ended.
const std::vector<std::string> kRealTimeMinute = {"-re", "-f",   "lavfi", "-i", "sine=duration=60",
                                                  "-f",  "null", "-"};

// Runs `ffmpeg` on kRealTimeMinute and cancels the run at its first progress.
Status run_cancelled_at_first_progress(const fs::path& ffmpeg) {
  std::stop_source stop;
  int fractions = 0;
  return run_ffmpeg(
      ffmpeg, kRealTimeMinute, 60.0,
      [&](double) {
        if (++fractions == 1) stop.request_stop();
      },
      stop.get_token());
}

TEST(RunFfmpeg, cancel_kills_ffmpeg_child) {
  TempDir dir;
  // exec keeps the pid, so the script's pid is the real ffmpeg's.
  write_script(dir / "ffmpeg", exec_wrapper(dir / "pid", "/usr/bin/ffmpeg"));
  const Status s = run_cancelled_at_first_progress(dir / "ffmpeg");
  ASSERT_FALSE(s);
  EXPECT_TRUE(holds<errors::Cancelled>(s.error()));
  EXPECT_TRUE(process_gone(read_pid(dir / "pid")));
}

TEST(RunFfmpeg, cancel_from_another_thread_ends_the_run) {
  TempDir dir;
  write_script(dir / "ffmpeg", exec_wrapper(dir / "pid", "/usr/bin/ffmpeg"));
  std::stop_source stop;
  std::atomic<bool> running{false};
  std::jthread canceller([&] {
    while (!running.load()) std::this_thread::yield();
    stop.request_stop();
  });
  const Status s = run_ffmpeg(
      dir / "ffmpeg", kRealTimeMinute, 60.0, [&](double) { running.store(true); },
      stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(holds<errors::Cancelled>(s.error()));
  EXPECT_TRUE(process_gone(read_pid(dir / "pid")));
}

pid_t wait_pid_file(const fs::path& pid_file) {
  for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(pid_file) ? read_pid(pid_file) : -1;
}

TEST(RunFfmpeg, cancel_ends_the_tool_a_wrapper_script_started) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  write_script(dir / "ffmpeg", non_exec_wrapper(pid_file, "/usr/bin/ffmpeg"));
  const Status s = run_cancelled_at_first_progress(dir / "ffmpeg");
  ASSERT_FALSE(s);
  EXPECT_TRUE(holds<errors::Cancelled>(s.error()));
  const pid_t ffmpeg = wait_pid_file(pid_file);
  ASSERT_GT(ffmpeg, 0);
  EXPECT_TRUE(ends_soon(ffmpeg)) << "the wrapper's ffmpeg outlived the cancel";
}

TEST(Process, destroying_a_child_ends_what_a_wrapper_script_started) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  write_script(dir / "tool", non_exec_wrapper(pid_file, "sleep"));
  pid_t grandchild = -1;
  {
    auto child = Child::spawn(dir / "tool", std::vector<std::string>{"30"});
    ASSERT_TRUE(child);
    grandchild = wait_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(process_ended(grandchild));
  }
  EXPECT_TRUE(ends_soon(grandchild)) << "the wrapper's child outlived the Child object";
}

TEST(RunFfmpeg, ffmpeg_dies_with_a_killed_runner) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  write_script(dir / "ffmpeg", exec_wrapper(pid_file, "/usr/bin/ffmpeg"));
  // The runner lives in a child process of its own, so it can be killed as a user's machine
  // kills the engine.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    const Status s = run_ffmpeg(dir / "ffmpeg", kRealTimeMinute, std::nullopt, kNoFraction, {});
    ::_exit(s ? 0 : 1);
  }
  const pid_t ffmpeg = wait_pid_file(pid_file);
  ASSERT_GT(ffmpeg, 0);
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(runner, &raw, 0), runner);
  // Generous: the kill is immediate, the bound only keeps a loaded machine from failing it.
  bool ended = false;
  for (int i = 0; i < 100 && !(ended = process_ended(ffmpeg)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(ffmpeg, SIGKILL);
  EXPECT_TRUE(ended) << "ffmpeg outlived the killed runner";
}

}  // namespace
}  // namespace tessuro
