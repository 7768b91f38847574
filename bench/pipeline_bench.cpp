// pipeline_bench: figures of the subtitle pipeline driven through the engine (enqueue, the job
// worker, cancel_job) against loopback fakes of the speech-to-text and chat services that run in
// a separate process (fake_services). Media is generated at run time with /usr/bin/ffmpeg.
//
//   pipeline_bench makespan [--stt-ms 12000] [--chat-ms 2000] [--videos 4] [--minutes 10]
//                           [--runs 3] [--verbose]
//   pipeline_bench copy-extract [--minutes 20] [--runs 7]
//   pipeline_bench cancel   [--runs 20]
//   pipeline_bench rss      [--minutes 180] [--cues N] [--original-audio]
//   pipeline_bench leaks    [--jobs 100]
//
// Each mode prints its figures as plain text. Run `rss` once per length in a fresh process:
// the figure is this process's VmHWM.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

#include "summary_stats.hpp"

namespace fs = std::filesystem;
using namespace tessuro;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

namespace {

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());  // the exit status says it too
  std::exit(1);
}

std::string arg_string(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}
long arg_long(int argc, char** argv, const char* name, long fallback) {
  return std::strtol(arg_string(argc, argv, name, std::to_string(fallback)).c_str(), nullptr, 10);
}
bool arg_flag(int argc, char** argv, const char* name) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

double seconds_since(SteadyClock::time_point t0, SteadyClock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "tessuro-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    path_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void run_tool(const fs::path& tool, const std::vector<std::string>& args) {
  Result<ProcessOutput> out = run_process(tool, args);
  if (!out) die(fmt::format("{} could not run: {}", tool.native(), display(out.error())));
  if (!out->status.success()) die(fmt::format("{} failed: {}", tool.native(), out->err));
}

// A test-pattern video with a sine tone, `minutes` long. Longer videos are a ten-minute piece
// repeated by stream copy, which costs almost nothing.
void make_video(const fs::path& path, double minutes, const std::string& size, int rate,
                const std::string& audio_rate) {
  const double piece = std::min(minutes, 10.0);
  const fs::path piece_path =
      minutes > piece ? path.parent_path() / ("piece-" + path.filename().native()) : path;
  run_tool(kFfmpeg, {"-nostdin",  "-loglevel",
                     "error",     "-y",
                     "-f",        "lavfi",
                     "-i",        fmt::format("testsrc=size={}:rate={}", size, rate),
                     "-f",        "lavfi",
                     "-i",        "sine=frequency=440:sample_rate=48000",
                     "-t",        fmt::format("{}", piece * 60),
                     "-c:v",      "libx264",
                     "-preset",   "ultrafast",
                     "-c:a",      "aac",
                     "-b:a",      audio_rate,
                     "-shortest", piece_path.native()});
  if (piece_path == path) return;
  const long loops = std::lround(minutes / piece);
  run_tool(kFfmpeg,
           {"-nostdin", "-loglevel", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i",
            piece_path.native(), "-c", "copy", path.native()});
  fs::remove(piece_path);
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The fake services in their own process; killed when this goes.
struct Services {
  std::optional<Child> child;
  std::uint16_t stt_port = 0;
  std::uint16_t chat_port = 0;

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
    if (std::sscanf(line.c_str(), "%hu %hu", &stt_port, &chat_port) != 2) {
      die("fake_services did not start: '" + line + "'");
    }
  }
  pid_t pid() const { return child->pid(); }
};

// Points the engine at the fakes; must run before any engine thread starts.
void set_environment(const fs::path& home, const Services& services,
                     const std::optional<fs::path>& tools) {
  ::setenv("TESSURO_HOME", home.c_str(), 1);
  ::setenv("TESSURO_SECRET_STORE", "file", 1);
  ::setenv("ELEVENLABS_API_KEY", "bench-stt-key", 1);
  ::setenv("XAI_API_KEY", "bench-chat-key", 1);
  ::setenv("TESSURO_ELEVENLABS_BASE_URL",
           fmt::format("http://127.0.0.1:{}/v1", services.stt_port).c_str(), 1);
  ::setenv("TESSURO_XAI_BASE_URL",
           fmt::format("http://127.0.0.1:{}/v1", services.chat_port).c_str(), 1);
  if (tools) ::setenv("TESSURO_FFMPEG_DIR", tools->c_str(), 1);
}

void write_config(const fs::path& home, bool original_audio) {
  Config config;
  config.translate.concurrency = 8;
  config.transcribe.original_audio = original_audio;
  if (Status saved = save_config(data_dirs_in_home(home), config); !saved) {
    die("config: " + display(saved.error()));
  }
}

// Every engine event with the time it arrived.
class Recorder {
 public:
  struct Entry {
    SteadyClock::time_point at;
    WallClock::time_point wall;
    EngineEvent event;
  };

  EventSink sink() {
    return [this](EngineEvent event) {
      std::lock_guard lock(mutex_);
      entries_.push_back({SteadyClock::now(), WallClock::now(), std::move(event)});
      changed_.notify_all();
    };
  }

  template <class Pred>
  std::optional<Entry> wait_for(Pred pred, std::size_t count = 1,
                                std::chrono::seconds timeout = std::chrono::seconds(1800)) {
    std::unique_lock lock(mutex_);
    std::optional<Entry> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const Entry& e : entries_) {
        if (pred(e.event) && ++n == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

bool is_finished(const EngineEvent& e) {
  return std::holds_alternative<events::Finished>(e);
}

std::optional<std::string> failure_of(const EngineEvent& e) {
  const auto* c = std::get_if<events::JobChanged>(&e);
  if (c == nullptr) return std::nullopt;
  const auto* f = std::get_if<job_status::Failed>(&c->job.status);
  if (f == nullptr) return std::nullopt;
  return f->message;
}

bool is_finished_or_failed(const EngineEvent& e) {
  return is_finished(e) || failure_of(e);
}

std::shared_ptr<Engine> make_engine(const fs::path& home, Recorder& recorder) {
  const DataDirs dirs = data_dirs_in_home(home);
  return std::make_shared<Engine>(dirs, std::nullopt, recorder.sink(), load_library(dirs));
}

// Waits for `count` jobs to end; a failed job ends the benchmark.
std::vector<Recorder::Entry> wait_jobs(Recorder& recorder, std::size_t count) {
  const auto last = recorder.wait_for(is_finished_or_failed, count);
  if (!last) die("timed out waiting for the jobs");
  std::vector<Recorder::Entry> finished;
  for (const Recorder::Entry& e : recorder.entries()) {
    if (auto failed = failure_of(e.event)) die("a job failed: " + *failed);
    if (is_finished(e.event)) finished.push_back(e);
  }
  return finished;
}

// ---- /proc ----

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;  // includes the descriptor opendir holds, the same every time
}

std::vector<std::string> fd_targets() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    out.push_back(it->path().filename().native() + " -> " +
                  fs::read_symlink(it->path(), link_ec).native());
  }
  return out;
}

// Processes whose parent is this one (zombies included), other than `except`.
std::vector<pid_t> child_processes(pid_t except) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// ---- makespan ----

using bench::median_of;
using bench::min_of;
using bench::max_of;

// Where the time of one video from the second on goes, from the previous video's end to its
// own: the services' latencies plus what is summed here. Seconds.
struct CriticalPath {
  double gap = 0;            // previous video finished -> this one finished
  double before_upload = 0;  // previous finished -> transcribing stage
  double tools = 0;          // of which ffprobe/ffmpeg runs on this video
  double upload = 0;         // transcribing stage -> the upload's body in at the fake
  double reply = 0;          // speech-to-text answer sent -> translating stage
  double translation = 0;    // translating -> saving, beyond the chat latency
  double saving = 0;         // saving -> finished
  double tool_runs = 0;      // tool runs that reach into this window

  void add(const CriticalPath& o) {
    gap += o.gap;
    before_upload += o.before_upload;
    tools += o.tools;
    upload += o.upload;
    reply += o.reply;
    translation += o.translation;
    saving += o.saving;
    tool_runs += o.tool_runs;
  }
  void divide(double n) {
    for (double* v :
         {&gap, &before_upload, &tools, &upload, &reply, &translation, &saving, &tool_runs}) {
      *v /= n;
    }
  }
};

struct MakespanRun {
  double span = 0;
  double first_extract = 0;        // the first video's ffmpeg run inside the run
  double first_extract_alone = 0;  // the same extraction run alone, just before
  double first_probe = 0;          // the first video's ffprobe time before its extraction
  double first_overhead = 0;       // first finished - (first extraction + services)
  CriticalPath later;              // per video from the second on (mean)
  double ideal(double service_time, long videos) const {
    return first_extract + static_cast<double>(videos) * service_time;
  }
  double ideal_alone(double service_time, long videos) const {
    return first_extract_alone + static_cast<double>(videos) * service_time;
  }
};

// A logging wrapper for a media tool: when each run starts and ends, and on which input. It
// costs each run a shell and two `date`s (a few ms), counted in the runs' times.
void write_logging_tool(const fs::path& path, const fs::path& real, const fs::path& log) {
  const std::string tool = path.filename().native();
  write_script(
      path,
      "in=''; prev=''; for a in \"$@\"; do [ \"$prev\" = '-i' ] && in=\"$a\"; prev=\"$a\"; "
      "done; [ -z \"$in\" ] && in=\"$a\"\n"
      "echo \"" +
          tool + " start $(date +%s%N) $in\" >> '" + log.native() + "'\n" + real.native() +
          " \"$@\"; rc=$?\n"
          "echo \"" +
          tool + " end $(date +%s%N) $in\" >> '" + log.native() +
          "'\n"
          "exit $rc");
}

// The first video's extraction as the job runs it (same arguments), alone on the machine.
double extraction_alone(const fs::path& video, const fs::path& dir) {
  const fs::path out = dir / "alone.mp3";
  std::vector<std::string> args = {"-y",    "-nostdin", "-nostats",     "-loglevel",
                                   "error", "-i",       video.native(), "-vn"};
  args.insert(args.end(), kMp3EncodeArgs.begin(), kMp3EncodeArgs.end());
  args.push_back(out.native());
  const auto t0 = SteadyClock::now();
  run_tool(kFfmpeg, args);
  const double took = seconds_since(t0, SteadyClock::now());
  fs::remove(out);
  return took;
}

double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

MakespanRun makespan_once(long stt_ms, long chat_ms, long videos, long cues, double service_time,
                          double chat_time, const fs::path& base_video, bool verbose) {
  TempTree tmp;
  const fs::path home = tmp.path() / "home", media = tmp.path() / "media",
                 tools = tmp.path() / "tools";
  fs::create_directories(home);
  fs::create_directories(media);
  fs::create_directories(tools);
  std::vector<fs::path> inputs;
  for (long k = 1; k <= videos; ++k) {
    inputs.push_back(media / fmt::format("video{}.mkv", k));
    fs::copy_file(base_video, inputs.back());
  }
  const fs::path log = tools / "runs.log", service_log = tools / "services.log";
  write_logging_tool(tools / "ffmpeg", kFfmpeg, log);
  write_logging_tool(tools / "ffprobe", kFfprobe, log);

  MakespanRun result;
  result.first_extract_alone = extraction_alone(inputs[0], tmp.path());

  Services services(stt_ms, chat_ms, cues, service_log);
  set_environment(home, services, tools);
  write_config(home, false);

  Recorder recorder;
  auto engine = make_engine(home, recorder);
  for (const fs::path& input : inputs) enqueue(*engine, input, false, false);
  const auto t0 = SteadyClock::now();
  const auto wall0 = WallClock::now();
  std::jthread worker = start_job_worker(engine);
  const std::vector<Recorder::Entry> finished =
      wait_jobs(recorder, static_cast<std::size_t>(videos));
  result.span = seconds_since(t0, finished.back().at);
  worker = {};

  const long long wall0_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall0.time_since_epoch()).count();
  auto since_start = [wall0](WallClock::time_point t) {
    return std::chrono::duration<double>(t - wall0).count();
  };
  struct Run {
    std::string tool;
    double start = -1, end = -1;
  };
  std::map<std::string, std::vector<Run>> runs;  // by input
  {
    std::ifstream in(log);
    std::string tool, what, input;
    long long ns = 0;
    while (in >> tool >> what >> ns >> input) {
      const double at = static_cast<double>(ns - wall0_ns) / 1e9;
      auto& list = runs[input];
      if (what == "start") {
        list.push_back({tool, at, -1});
      } else {
        for (Run& r : list) {
          if (r.tool == tool && r.end < 0) {
            r.end = at;
            break;
          }
        }
      }
    }
  }
  // Jobs upload one after another, so the n-th upload is the n-th video's.
  std::vector<double> uploads, batches;
  {
    std::ifstream in(service_log);
    std::string service;
    long long ns = 0;
    while (in >> service >> ns) {
      (service == "stt" ? uploads : batches).push_back(static_cast<double>(ns - wall0_ns) / 1e9);
    }
  }
  if (uploads.size() != static_cast<std::size_t>(videos)) die("not one upload per video");

  std::map<std::string, double> done_at;
  for (const Recorder::Entry& e : finished) {
    done_at[std::get<events::Finished>(e.event).item.video_path.native()] = since_start(e.wall);
  }
  // When each job first reported each stage.
  std::map<std::string, std::map<Stage, double>> stages;
  for (const Recorder::Entry& e : recorder.entries()) {
    const auto* c = std::get_if<events::JobChanged>(&e.event);
    if (c == nullptr) continue;
    const auto* w = std::get_if<job_status::Working>(&c->job.status);
    if (w == nullptr) continue;
    stages[c->job.video_path.native()].try_emplace(w->stage, since_start(e.wall));
  }
  auto key_of = [&](long k) { return fs::canonical(inputs[static_cast<std::size_t>(k)]).native(); };
  auto stage_at = [&](const std::string& key, Stage stage, double fallback) {
    const auto& seen = stages[key];
    const auto it = seen.find(stage);
    return it == seen.end() ? fallback : it->second;
  };

  for (const Run& r : runs[key_of(0)]) {
    if (r.tool == "ffmpeg" && result.first_extract == 0) result.first_extract = r.end - r.start;
    if (r.tool == "ffprobe" && result.first_extract == 0) result.first_probe += r.end - r.start;
  }
  result.first_overhead = done_at[key_of(0)] - result.first_extract - service_time;

  double previous_done = done_at[key_of(0)];
  for (long k = 1; k < videos; ++k) {
    const std::string key = key_of(k);
    const double done = done_at[key];
    CriticalPath p;
    p.gap = done - previous_done;
    const double transcribing = stage_at(key, Stage::Transcribing, done);
    const double translating = stage_at(key, Stage::Translating, done);
    const double saving = stage_at(key, Stage::Saving, done);
    const double uploaded = uploads[static_cast<std::size_t>(k)];
    p.before_upload = transcribing - previous_done;
    p.upload = uploaded - transcribing;
    p.reply = translating - (uploaded + static_cast<double>(stt_ms) / 1000.0);
    p.translation = saving - translating - chat_time;
    p.saving = done - saving;
    std::string line;
    for (const Run& r : runs[key]) {
      const double on_path = overlap(r.start, r.end, previous_done, done);
      if (on_path > 0) {
        p.tool_runs += 1;
        p.tools += on_path;
      }
      line += fmt::format(
          " {} {:.2f}..{:.2f}{}", r.tool, r.start, r.end,
          on_path > 0 ? fmt::format(" ({:.3f} s ON THE CRITICAL PATH)", on_path) : std::string());
    }
    if (verbose) {
      std::printf(
          "  video %ld: finished at %.2f s (%.2f s after the previous): before the upload %.3f s, "
          "upload %.3f s, reply %.3f s, translation +%.3f s, saving %.3f s;%s\n",
          k + 1, done, p.gap, p.before_upload, p.upload, p.reply, p.translation, p.saving,
          line.c_str());
    }
    result.later.add(p);
    previous_done = done;
  }
  if (videos > 1) result.later.divide(static_cast<double>(videos - 1));
  if (verbose) {
    std::printf("  video 1: ffprobe %.3f s, extraction %.3f s (alone %.3f s), finished at %.2f s\n",
                result.first_probe, result.first_extract, result.first_extract_alone,
                done_at[key_of(0)]);
    std::printf("  chat batches arrived at:");
    for (const double b : batches) std::printf(" %.2f", b);
    std::printf("\n");
  }
  return result;
}

int makespan(int argc, char** argv) {
  const long stt_ms = arg_long(argc, argv, "--stt-ms", 12000);
  const long chat_ms = arg_long(argc, argv, "--chat-ms", 2000);
  const long videos = arg_long(argc, argv, "--videos", 4);
  const long minutes = arg_long(argc, argv, "--minutes", 10);
  const long repeats = arg_long(argc, argv, "--runs", 3);
  const bool verbose = arg_flag(argc, argv, "--verbose");
  if (videos < 2 || repeats < 1) die("--videos must be 2 or more and --runs 1 or more");
  const long cues = minutes * 30;  // one every two seconds
  const long batches = (cues + 99) / 100;
  const long rounds = (batches + 7) / 8;  // concurrency 8
  const double chat_time = static_cast<double>(rounds * chat_ms) / 1000.0;
  const double service_time = static_cast<double>(stt_ms) / 1000.0 + chat_time;

  TempTree tmp;
  std::printf("generating a %ld-minute video (160x120, 5 fps, sine)...\n", minutes);
  (void)std::fflush(stdout);  // progress only: the figures come at the end
  make_video(tmp.path() / "base.mkv", static_cast<double>(minutes), "160x120", 5, "64k");
  std::printf(
      "services: speech-to-text %ld ms per upload, chat %ld ms per batch; %ld cues = %ld "
      "batches = %ld round(s) at concurrency 8 -> %.2f s per video; %ld videos\n",
      stt_ms, chat_ms, cues, batches, rounds, service_time, videos);
  std::printf(
      "ideal = the first video's extraction (its ffmpeg run in the run) + %ld x %.2f s; the "
      "ratio 'alone' puts in the same extraction run alone just before\n",
      videos, service_time);

  std::vector<double> ratios, ratios_alone, first_extracts, first_alones, first_probes,
      first_overheads, gaps, before, tools, uploads, replies, translations, savings, tool_runs;
  for (long run = 1; run <= repeats; ++run) {
    const MakespanRun r = makespan_once(stt_ms, chat_ms, videos, cues, service_time, chat_time,
                                        tmp.path() / "base.mkv", verbose);
    const double ideal = r.ideal(service_time, videos);
    const double ideal_alone = r.ideal_alone(service_time, videos);
    ratios.push_back(r.span / ideal);
    ratios_alone.push_back(r.span / ideal_alone);
    first_extracts.push_back(r.first_extract);
    first_alones.push_back(r.first_extract_alone);
    first_probes.push_back(r.first_probe);
    first_overheads.push_back(r.first_overhead);
    const CriticalPath& p = r.later;
    gaps.push_back(p.gap - service_time);
    before.push_back(p.before_upload);
    tools.push_back(p.tools);
    uploads.push_back(p.upload);
    replies.push_back(p.reply);
    translations.push_back(p.translation);
    savings.push_back(p.saving);
    tool_runs.push_back(p.tool_runs);
    std::printf(
        "run %ld: makespan %.2f s, ideal %.2f s, ratio %.4f (alone %.4f); first extraction "
        "%.3f s (alone %.3f s), first ffprobe %.3f s, first video +%.3f s; from video 2 on, per "
        "video +%.3f s = before the upload %.3f s (ffprobe/ffmpeg %.3f s in %.2f runs) + upload "
        "%.3f s + reply %.3f s + translation %.3f s + saving %.3f s; load average %s\n",
        run, r.span, ideal, r.span / ideal, r.span / ideal_alone, r.first_extract,
        r.first_extract_alone, r.first_probe, r.first_overhead, p.gap - service_time,
        p.before_upload, p.tools, p.tool_runs, p.upload, p.reply, p.translation, p.saving,
        load_average().c_str());
    (void)std::fflush(stdout);  // progress only: the figures come at the end
  }
  const auto within = static_cast<long>(
      std::count_if(ratios.begin(), ratios.end(), [](double r) { return r <= 1.02; }));
  std::printf(
      "\nsummary, %ld videos, %ld runs (min / median / max):\n"
      "  makespan/ideal            %.4f / %.4f / %.4f  (target: every run <= 1.02: %ld of %ld; "
      "median <= 1.015: %s)\n"
      "  makespan/ideal alone      %.4f / %.4f / %.4f\n"
      "  first extraction          %.3f / %.3f / %.3f s  (alone %.3f / %.3f / %.3f s)\n"
      "  first ffprobe             %.3f / %.3f / %.3f s\n"
      "  first video beyond ideal  %.3f / %.3f / %.3f s\n"
      "  from video 2 on, per video beyond the services' %.2f s:\n"
      "    total                   %.3f / %.3f / %.3f s\n"
      "    before the upload       %.3f / %.3f / %.3f s\n"
      "      ffprobe/ffmpeg on it  %.3f / %.3f / %.3f s  (runs per video %.2f / %.2f / %.2f)\n"
      "    upload                  %.3f / %.3f / %.3f s\n"
      "    reply to translating    %.3f / %.3f / %.3f s\n"
      "    translation beyond chat %.3f / %.3f / %.3f s\n"
      "    saving                  %.3f / %.3f / %.3f s\n",
      videos, repeats, min_of(ratios), median_of(ratios), max_of(ratios), within, repeats,
      median_of(ratios) <= 1.015 ? "yes" : "no", min_of(ratios_alone), median_of(ratios_alone),
      max_of(ratios_alone), min_of(first_extracts), median_of(first_extracts),
      max_of(first_extracts), min_of(first_alones), median_of(first_alones), max_of(first_alones),
      min_of(first_probes), median_of(first_probes), max_of(first_probes), min_of(first_overheads),
      median_of(first_overheads), max_of(first_overheads), service_time, min_of(gaps),
      median_of(gaps), max_of(gaps), min_of(before), median_of(before), max_of(before),
      min_of(tools), median_of(tools), max_of(tools), min_of(tool_runs), median_of(tool_runs),
      max_of(tool_runs), min_of(uploads), median_of(uploads), max_of(uploads), min_of(replies),
      median_of(replies), max_of(replies), min_of(translations), median_of(translations),
      max_of(translations), min_of(savings), median_of(savings), max_of(savings));
  return 0;
}

// ---- original-audio extraction ----

// What a job pays for its audio in original-audio mode (work folder, probe, stream copy: the
// extraction ahead's work) against a bare `ffmpeg -c:a copy` of the same file, in one process,
// with the engine's probe and ffprobe's bare start-up (`ffprobe -version`) timed beside them.
int copy_extract(int argc, char** argv) {
  const long minutes = arg_long(argc, argv, "--minutes", 20);
  const long repeats = arg_long(argc, argv, "--runs", 7);
  if (repeats < 1) die("--runs must be 1 or more");
  TempTree tmp;
  const fs::path home = tmp.path() / "home", media = tmp.path() / "media";
  fs::create_directories(home);
  fs::create_directories(media);
  std::printf("generating a %ld-minute video (160x120, 5 fps, AAC 64k)...\n", minutes);
  (void)std::fflush(stdout);  // progress only: the figures come at the end
  const fs::path video = media / "long.mkv";
  make_video(video, static_cast<double>(minutes), "160x120", 5, "64k");
  Services services(0, 0, 1);
  set_environment(home, services, std::nullopt);
  write_config(home, true);
  Recorder recorder;
  auto engine = make_engine(home, recorder);
  const fs::path cache = data_dirs_in_home(home).cache;

  std::vector<double> ratios, engines, bares, probes, startups, probe_shares, startup_shares,
      copy_ratios;
  for (long run = 1; run <= repeats; ++run) {
    const auto a = SteadyClock::now();
    run_tool(kFfmpeg, {"-nostdin", "-loglevel", "error", "-y", "-i", video.native(), "-vn", "-map",
                       "0:a:0", "-c:a", "copy", (tmp.path() / "bare.m4a").native()});
    const double bare = seconds_since(a, SteadyClock::now());
    fs::remove(tmp.path() / "bare.m4a");

    Result<JobContext> context = job_context(*engine);
    if (!context) die("job_context: " + display(context.error()));
    const auto b = SteadyClock::now();
    if (Status s = extract_ahead(*context, video, false, ignore_progress(), {}); !s) {
      die("extract_ahead: " + display(s.error()));
    }
    const double engine_s = seconds_since(b, SteadyClock::now());
    bool copied = false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "audio.m4a") copied = true;
    }
    if (!copied) die("the engine did not copy the audio stream into audio.m4a");
    fs::remove_all(cache, ec);  // the next run extracts afresh

    // The one ffprobe run of original-audio mode: length and stream decision.
    const auto c = SteadyClock::now();
    if (Result<MediaInfo> probed = probe_media(context->tools.ffprobe, video);
        !probed || !probed->copy_extension) {
      die("the probe does not allow a stream copy");
    }
    const double probe = seconds_since(c, SteadyClock::now());

    const auto d = SteadyClock::now();
    run_tool(kFfprobe, {"-hide_banner", "-version"});
    const double startup = seconds_since(d, SteadyClock::now());

    ratios.push_back(engine_s / bare);
    engines.push_back(engine_s);
    bares.push_back(bare);
    probes.push_back(probe);
    startups.push_back(startup);
    probe_shares.push_back(probe / engine_s);
    startup_shares.push_back(startup / probe);
    copy_ratios.push_back((engine_s - probe) / bare);
    std::printf(
        "run %ld: engine %.3f s, bare copy %.3f s, ratio %.3f; the engine's probe %.3f s (%.0f %% "
        "of the engine's time), ffprobe -version %.3f s; engine without its probe / bare %.3f; "
        "load average %s\n",
        run, engine_s, bare, engine_s / bare, probe, 100 * probe / engine_s, startup,
        (engine_s - probe) / bare, load_average().c_str());
    (void)std::fflush(stdout);  // progress only: the figures come at the end
  }
  std::printf(
      "\nsummary, %ld-minute file, %ld runs (min / median / max):\n"
      "  engine / bare copy             %.3f / %.3f / %.3f  (target <= 1.10)\n"
      "  engine (probe + copy)          %.3f / %.3f / %.3f s\n"
      "  bare ffmpeg -c:a copy          %.3f / %.3f / %.3f s\n"
      "  the engine's probe alone       %.3f / %.3f / %.3f s  (share of the engine's time "
      "%.2f / %.2f / %.2f)\n"
      "  ffprobe start-up (-version)    %.3f / %.3f / %.3f s  (share of the probe %.2f / %.2f / "
      "%.2f)\n"
      "  (engine - probe) / bare copy   %.3f / %.3f / %.3f\n",
      minutes, repeats, min_of(ratios), median_of(ratios), max_of(ratios), min_of(engines),
      median_of(engines), max_of(engines), min_of(bares), median_of(bares), max_of(bares),
      min_of(probes), median_of(probes), max_of(probes), min_of(probe_shares),
      median_of(probe_shares), max_of(probe_shares), min_of(startups), median_of(startups),
      max_of(startups), min_of(startup_shares), median_of(startup_shares), max_of(startup_shares),
      min_of(copy_ratios), median_of(copy_ratios), max_of(copy_ratios));
  return 0;
}

// ---- cancel ----

int cancel(int argc, char** argv) {
  const long count = arg_long(argc, argv, "--runs", 20);
  TempTree tmp;
  const fs::path home = tmp.path() / "home", media = tmp.path() / "media",
                 tools = tmp.path() / "tools";
  fs::create_directories(home);
  fs::create_directories(media);
  fs::create_directories(tools);
  make_video(media / "long.mkv", 2, "160x120", 5, "64k");
  // ffmpeg reading in real time keeps the extraction going; exec keeps the pid.
  const fs::path pid_file = tools / "pid";
  write_script(tools / "ffmpeg",
               "echo $$ > '" + pid_file.native() + "'; exec /usr/bin/ffmpeg -re \"$@\"");
  fs::create_symlink(kFfprobe, tools / "ffprobe");

  Services services(0, 0, 30);
  set_environment(home, services, tools);
  write_config(home, false);
  Recorder recorder;
  auto engine = make_engine(home, recorder);
  std::jthread worker = start_job_worker(engine);

  std::vector<double> gone_ms, removed_ms;
  for (long run = 0; run < count; ++run) {
    std::error_code ec;
    fs::remove(pid_file, ec);
    const std::uint64_t id = enqueue(*engine, media / "long.mkv", false, false);
    const auto extracting = recorder.wait_for([id](const EngineEvent& e) {
      const auto* c = std::get_if<events::JobChanged>(&e);
      if (c == nullptr || c->job.id != id) return false;
      const auto* w = std::get_if<job_status::Working>(&c->job.status);
      return w != nullptr && w->stage == Stage::Extracting && w->fraction.value_or(0) > 0;
    });
    if (!extracting) die("the extraction never reported progress");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || ::kill(pid, 0) != 0) die("no ffmpeg running");

    const auto t0 = SteadyClock::now();
    cancel_job(*engine, id);
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
      if (SteadyClock::now() - t0 > std::chrono::seconds(10)) die("ffmpeg still there after 10 s");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto gone = SteadyClock::now();
    const auto removed = recorder.wait_for([id](const EngineEvent& e) {
      const auto* r = std::get_if<events::JobRemoved>(&e);
      return r != nullptr && r->id == id;
    });
    if (!removed) die("the job was not removed");
    gone_ms.push_back(seconds_since(t0, gone) * 1000);
    removed_ms.push_back(std::max(0.0, seconds_since(t0, removed->at) * 1000));
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.2f} ms, max {:.2f} ms, min {:.2f} ms", v[v.size() / 2], v.back(),
                       v.front());
  };
  std::printf(
      "cancel_job -> ffmpeg child gone (kill(pid, 0) fails with ESRCH) over %ld runs: %s "
      "(target < 200 ms)\n",
      count, summary(gone_ms).c_str());
  std::printf("cancel_job -> JobRemoved event: %s\n", summary(removed_ms).c_str());
  return 0;
}

// ---- rss ----

int rss(int argc, char** argv) {
  const long minutes = arg_long(argc, argv, "--minutes", 180);
  const bool original_audio = arg_flag(argc, argv, "--original-audio");
  // One cue every two seconds, as speech gives; a fixed count separates the audio's share.
  const long cues = arg_long(argc, argv, "--cues", minutes * 30);
  TempTree tmp;
  const fs::path home = tmp.path() / "home", media = tmp.path() / "media";
  fs::create_directories(home);
  fs::create_directories(media);
  make_video(media / "long.mkv", static_cast<double>(minutes), "64x48", 1, "32k");
  std::error_code ec;
  std::printf("input: %ld minutes, %.1f MB\n", minutes,
              static_cast<double>(fs::file_size(media / "long.mkv", ec)) / 1e6);

  Services services(0, 0, cues);
  set_environment(home, services, std::nullopt);
  write_config(home, original_audio);
  const long before = status_kib("VmHWM");

  Recorder recorder;
  auto engine = make_engine(home, recorder);
  const auto t0 = SteadyClock::now();
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, media / "long.mkv", false, false);
  wait_jobs(recorder, 1);
  const double took = seconds_since(t0, SteadyClock::now());
  worker = {};
  const long peak = status_kib("VmHWM");
  std::printf("audio: %s; %ld cues, %ld translation batches; job took %.1f s\n",
              original_audio ? "stream copy of the original" : "MP3 192 kb/s (the default)", cues,
              (cues + 99) / 100, took);
  std::printf(
      "engine process peak RSS (VmHWM): %.1f MB (before the engine started: %.1f MB; "
      "target < 64 MB)\n",
      static_cast<double>(peak) / 1024.0, static_cast<double>(before) / 1024.0);
  return 0;
}

// ---- leaks ----

struct Snapshot {
  std::size_t fds = 0, threads = 0, children = 0;
};

Snapshot snapshot(pid_t except) {
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"),
          child_processes(except).size()};
}

int leaks(int argc, char** argv) {
  const long jobs = arg_long(argc, argv, "--jobs", 100);
  TempTree tmp;
  const fs::path home = tmp.path() / "home", media = tmp.path() / "media";
  fs::create_directories(home);
  fs::create_directories(media);
  make_video(media / "base.mkv", 1.0 / 60.0, "64x48", 5, "32k");
  for (long k = 0; k <= jobs; ++k) {
    fs::copy_file(media / "base.mkv", media / fmt::format("v{:03}.mkv", k));
  }
  Services services(0, 0, 3);
  set_environment(home, services, std::nullopt);
  write_config(home, false);

  const Snapshot start = snapshot(services.pid());
  const std::vector<std::string> start_fds = fd_targets();
  Recorder recorder;
  auto engine = make_engine(home, recorder);
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, media / "v000.mkv", false, false);  // warm-up: first HTTP use and the like
  wait_jobs(recorder, 1);
  while (!list_jobs(*engine).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Snapshot warm = snapshot(services.pid());
  const std::vector<std::string> warm_fds = fd_targets();

  const auto t0 = SteadyClock::now();
  for (long k = 1; k <= jobs; ++k)
    enqueue(*engine, media / fmt::format("v{:03}.mkv", k), false, false);
  wait_jobs(recorder, static_cast<std::size_t>(jobs) + 1);
  while (!list_jobs(*engine).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Give the worker its hand-over (joining the extraction-ahead thread) before counting.
  Snapshot after = snapshot(services.pid());
  for (int i = 0; i < 100 && (after.fds > warm.fds || after.threads > warm.threads ||
                              after.children > warm.children);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = snapshot(services.pid());
  }
  const double took = seconds_since(t0, SteadyClock::now());
  worker = {};
  engine.reset();
  const Snapshot stopped = snapshot(services.pid());

  std::printf("%ld jobs in %.1f s (after one warm-up job)\n", jobs, took);
  std::printf("                 fds  threads  children\n");
  std::printf("before engine  %5zu  %7zu  %8zu\n", start.fds, start.threads, start.children);
  std::printf("after warm-up  %5zu  %7zu  %8zu\n", warm.fds, warm.threads, warm.children);
  std::printf("after %3ld jobs %5zu  %7zu  %8zu\n", jobs, after.fds, after.threads, after.children);
  std::printf("worker stopped %5zu  %7zu  %8zu\n", stopped.fds, stopped.threads, stopped.children);
  if (warm.fds != start.fds) {
    std::printf("descriptors opened by the first job and kept (not per job):\n");
    for (const auto& f : warm_fds) {
      const std::string fd = f.substr(0, f.find(' '));
      const bool old_one =
          std::any_of(start_fds.begin(), start_fds.end(),
                      [&](const std::string& g) { return g.substr(0, g.find(' ')) == fd; });
      if (!old_one) std::printf("  %s\n", f.c_str());
    }
  }
  if (after.fds != warm.fds) {
    std::printf("descriptors after warm-up:\n");
    for (const auto& f : warm_fds) std::printf("  %s\n", f.c_str());
    std::printf("descriptors now:\n");
    for (const auto& f : fd_targets()) std::printf("  %s\n", f.c_str());
  }
  const bool clean = after.fds <= warm.fds && after.threads <= warm.threads && after.children == 0;
  std::printf("leaks after %ld jobs: %s\n", jobs, clean ? "none" : "YES");
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "makespan") return makespan(argc, argv);
  if (mode == "cancel") return cancel(argc, argv);
  if (mode == "copy-extract") return copy_extract(argc, argv);
  if (mode == "rss") return rss(argc, argv);
  if (mode == "leaks") return leaks(argc, argv);
  // The exit status says it too.
  (void)std::fprintf(stderr,
                     "usage: pipeline_bench makespan|copy-extract|cancel|rss|leaks [options]\n");
  return 2;
}
