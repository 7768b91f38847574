/*
 * Helpers for the benchmark modes, which are meant to be used in a fixed order: make a TempTree,
 * generate media with make_video, start Services, call set_environment and write_config before the
 * engine starts, and collect results with wait_jobs. Services spawns the fake services as a child
 * process and learns their two ports from the first line it prints. set_environment and
 * write_config then point the engine's data root and service URLs at those ports. Any failure goes
 * through die, which ends the process instead of returning an error. The /proc readers count
 * descriptors and child processes for the leaks and rss figures.
 */
#pragma once
// The shared part of pipeline_bench's figures: arguments, temporary folders, generated media,
// the fake services' environment, an engine with an event recorder, and /proc counts. The media,
// the stub scripts and the event recorder are the tests' own (media_fixtures_core.hpp,
// event_log.hpp); here they stop the benchmark on error.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tessuro/config.hpp>
#include <tessuro/dirs.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/library.hpp>

#include "core/engine_context.hpp"
#include "core/job_queue.hpp"
#include "core/job_worker.hpp"
#include "media/media_probe.hpp"
#include "media/process.hpp"
#include "pipeline/audio_extraction.hpp"
#include "pipeline/event_log.hpp"
#include "pipeline/media_fixtures_core.hpp"
#include "proc_status.hpp"
#include "summary_stats.hpp"

namespace pipeline_bench {

namespace fs = std::filesystem;
using namespace tessuro;
using ::bench::status_kib;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using bench::max_of;
using bench::median_of;
using bench::min_of;
using test::EventLog;
using test::is_finished;
using test::make_engine;

inline const fs::path kFfmpeg = fixtures::real_ffmpeg();
inline const fs::path kFfprobe = fixtures::real_ffprobe();
// How long a benchmark waits for an event: the longest runs take minutes.
inline constexpr std::chrono::seconds kEventWait{1800};

// Gives the 1, 5 and 15 minute load figures as one line; if the file cannot be read, the three
// words stay empty and only the two spaces remain.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Prints the message with the program prefix and ends the process with status 1.
[[noreturn]] inline void die(const std::string& what) {
  (void)std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}

// Scanning starts at argv[2], just after the mode. A name only matches when a value follows it, so
// a name given as the last argument yields the fallback; the first match wins.
inline std::string arg_string(int argc, char** argv, const char* name,
                              const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}
// The fallback goes through its text form, so it comes back unchanged; a value that is not a
// number, such as "--runs abc", reads as 0.
inline long arg_long(int argc, char** argv, const char* name, long fallback) {
  return std::strtol(arg_string(argc, argv, name, std::to_string(fallback)).c_str(), nullptr, 10);
}
// Unlike arg_string, a flag needs no value after it, so it also counts when it is the last
// argument.
inline bool arg_flag(int argc, char** argv, const char* name) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

inline double seconds_since(SteadyClock::time_point t0, SteadyClock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction. A run's data root goes in home(), its videos in media() and stand-in media tools
// in tools().
class TempTree {
 public:
  // mkdtemp replaces the XXXXXX in the string in place, which needs a writable buffer; the folder
  // it makes is created with owner-only access.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "tessuro-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    path_ = pattern;
    for (const fs::path& dir : {home(), media(), tools()}) fs::create_directories(dir);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& path() const { return path_; }
  fs::path home() const { return path_ / "home"; }
  fs::path media() const { return path_ / "media"; }
  fs::path tools() const { return path_ / "tools"; }

 private:
  fs::path path_;
};

inline void or_die(const Status& status) {
  if (!status) die(display(status.error()));
}

inline void run_tool(const fs::path& tool, const std::vector<std::string>& args) {
  or_die(fixtures::run_tool(tool, args));
}

// A test-pattern video (H.264) with a 48 kHz sine tone in AAC, `minutes` long. Longer videos are
// a ten-minute piece repeated by stream copy, which costs almost nothing.
inline void make_video(const fs::path& path, double minutes, const std::string& size, int rate,
                       const std::string& audio_rate) {
  // Only the first ten minutes are encoded. When the video is longer, that piece is written beside
  // the target under a "piece-" name and is removed after the copy.
  const double piece = std::min(minutes, 10.0);
  const fs::path piece_path =
      minutes > piece ? path.parent_path() / ("piece-" + path.filename().native()) : path;
  or_die(fixtures::make_video(piece_path, {.seconds = piece * 60,
                                           .size = size,
                                           .rate = rate,
                                           .video_encoder = "libx264",
                                           .preset = "ultrafast",
                                           .audio = {"aac"},
                                           .audio_bitrate = audio_rate,
                                           .sample_rate = 48000}));
  if (piece_path == path) return;
  // The target length is rounded to whole pieces. For 25 minutes: piece 10, loops = (long)(2.5 +
  // 0.5) = 3, and -stream_loop 2 plays the input three times, giving 30 minutes. For 180 minutes,
  // 18 loops give 180 minutes.
  const long loops = static_cast<long>(minutes / piece + 0.5);
  run_tool(kFfmpeg,
           {"-nostdin", "-loglevel", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i",
            piece_path.native(), "-c", "copy", path.native()});
  fs::remove(piece_path);
}

inline void write_script(const fs::path& path, const std::string& body) {
  or_die(fixtures::write_script(path, body));
}

// The fake services in their own process; killed when this goes.
struct Services {
  std::optional<Child> child;
  std::uint16_t stt_port = 0;
  std::uint16_t chat_port = 0;

  // The child's first stdout line must be "<stt port> <chat port>". It is read one byte at a time
  // up to the newline or end of stream, so nothing after that line is consumed. If fewer than two
  // numbers parse, the run ends.
  Services(long stt_ms, long chat_ms, long cues, const fs::path& log = {}) {
    const fs::path program = TESSURO_FAKE_SERVICES;
    std::vector<std::string> args = {"--stt-ms",  std::to_string(stt_ms),
                                     "--chat-ms", std::to_string(chat_ms),
                                     "--cues",    std::to_string(cues)};
    if (!log.empty()) {
      args.push_back("--log");
      args.push_back(log.native());
    }
    Result<Child> spawned = Child::spawn(program, args);
    if (!spawned) die("fake_services: " + display(spawned.error()));
    child.emplace(std::move(*spawned));
    std::string line;
    char c = 0;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    // %hu matches std::uint16_t, the unsigned short the ports are stored in.
    if (std::sscanf(line.c_str(), "%hu %hu", &stt_port, &chat_port) != 2) {
      die("fake_services did not start: '" + line + "'");
    }
  }
  pid_t pid() const { return child->pid(); }
};

// Points the engine at the fakes; must run before any engine thread starts.
inline void set_environment(const fs::path& home, const Services& services,
                            const std::optional<fs::path>& tools) {
  ::setenv("TESSURO_HOME", home.c_str(), 1);
  ::setenv("TESSURO_SECRET_STORE", "file", 1);
  ::setenv("ELEVENLABS_API_KEY", "bench-stt-key", 1);
  ::setenv("XAI_API_KEY", "bench-chat-key", 1);
  ::setenv("TESSURO_ELEVENLABS_BASE_URL",
           fmt::format("http://127.0.0.1:{}/v1", services.stt_port).c_str(), 1);
  ::setenv("TESSURO_XAI_BASE_URL",
           fmt::format("http://127.0.0.1:{}/v1", services.chat_port).c_str(), 1);
  // Without `tools`, the variable is left as it was, so the engine finds its media tools the usual
  // way.
  if (tools) ::setenv("TESSURO_FFMPEG_DIR", tools->c_str(), 1);
}

inline void write_config(const fs::path& home, bool original_audio) {
  Config config;
  // Eight translation requests may run at once; write_config has to be called before the engine
  // reads its configuration from the home folder.
  config.translate.concurrency = 8;
  config.transcribe.original_audio = original_audio;
  if (Status saved = save_config(data_dirs_in_home(home), config); !saved) {
    die("config: " + display(saved.error()));
  }
}

// Yields the message only for a JobChanged event whose job is in the Failed state; every other
// event gives nullopt.
inline std::optional<std::string> failure_of(const EngineEvent& e) {
  const auto* c = std::get_if<events::JobChanged>(&e);
  if (c == nullptr) return std::nullopt;
  const auto* f = std::get_if<job_status::Failed>(&c->job.status);
  if (f == nullptr) return std::nullopt;
  return f->message;
}

inline bool is_finished_or_failed(const EngineEvent& e) {
  return is_finished(e) || failure_of(e);
}

// Waits for `count` jobs to end; a failed job ends the benchmark.
inline std::vector<EventLog::Entry> wait_jobs(EventLog& recorder, std::size_t count) {
  // Waits for the count-th event that ends a job either way. The scan that follows covers every
  // entry recorded so far, so a failure anywhere stops the benchmark. The returned finished
  // entries keep their recorded order and may number more than `count`.
  const auto last = recorder.wait_nth(is_finished_or_failed, count, kEventWait);
  if (!last) die("timed out waiting for the jobs");
  std::vector<EventLog::Entry> finished;
  for (const EventLog::Entry& e : recorder.entries()) {
    if (auto failed = failure_of(e.event)) die("a job failed: " + *failed);
    if (is_finished(e.event)) finished.push_back(e);
  }
  return finished;
}

// ---- /proc ----

inline std::size_t count_entries(const char* dir) {
  // Names starting with '.' are skipped, which drops "." and ".."; a folder that cannot be opened
  // counts as 0.
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;  // includes the descriptor opendir holds, the same every time
}

inline std::vector<std::string> fd_targets() {
  std::vector<std::string> out;
  std::error_code ec;
  // Each item reads "<fd> -> <target>". If a link cannot be read, its target is left empty, and
  // the iterator's own descriptor appears in the list.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    out.push_back(it->path().filename().native() + " -> " +
                  fs::read_symlink(it->path(), link_ec).native());
  }
  return out;
}

// Processes whose parent is this one (zombies included), other than `except`.
inline std::vector<pid_t> child_processes(pid_t except) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Only all-digit names in /proc are processes; the empty check rules out an empty name.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so the last ')' marks
    // where the fixed fields begin. close + 2 skips ") ", which leaves the state letter followed
    // by the parent pid. A process that exits mid-scan gives an empty text and is skipped here.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ppid == self && pid != except) out.push_back(pid);
  }
  return out;
}

// The figures, one per mode.
int makespan(int argc, char** argv);
int copy_extract(int argc, char** argv);
int cancel(int argc, char** argv);
int rss(int argc, char** argv);
int leaks(int argc, char** argv);

}  // namespace pipeline_bench
