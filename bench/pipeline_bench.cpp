// Figures of the job pipeline, measured through the real engine, ffmpeg and loopback fake
// services that run in a process of their own (so the engine's memory is measured alone):
//
//   pipeline_bench makespan   four 10-minute videos vs. the ideal (first extraction + services)
//   pipeline_bench cancel     cancel_job to the ffmpeg child gone, five times
//   pipeline_bench rss N      peak resident memory of the engine for one N-minute video
//   pipeline_bench leaks      descriptors, threads and children before and after 100 jobs
//
// Each run prints its figures; bench/README.md records them.

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "engine.hpp"
#include "fakes/fake_server.hpp"
#include "job_worker.hpp"
#include "media_probe.hpp"
#include "process.hpp"
#include "srt.hpp"

namespace fs = std::filesystem;
using namespace tessuro;
using Clock = std::chrono::steady_clock;
using test::FakeReply;
using test::FakeServer;
using test::ReceivedRequest;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "pipeline_bench: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void run_ffmpeg_or_die(const std::vector<std::string>& args) {
  auto out = run_process("/usr/bin/ffmpeg", args);
  if (!out || !out->status.success())
    die("ffmpeg failed: " + (out ? out->err : display(out.error())));
}

// A test-pattern video with a sine tone; `copyable` gives it an MP3 stream that can be copied.
fs::path make_video(const fs::path& dir, double seconds, bool copyable = false) {
  const fs::path path = dir / fmt::format("source-{}{}.mkv", seconds, copyable ? "-mp3" : "");
  if (fs::exists(path)) return path;
  const std::string d = fmt::format("{}", seconds);
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=32x24:rate=1:duration=" + d,
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=16000:duration=" + d,
                                   "-c:v",
                                   "mpeg4",
                                   "-ac",
                                   "1"};
  if (copyable) {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "32k"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "32k"});
  }
  args.push_back(path.native());
  run_ffmpeg_or_die(args);
  return path;
}

// ---- The fake services, in their own process ----

std::string stt_answer(std::size_t cues) {
  std::vector<Cue> list;
  for (std::uint64_t k = 0; k < cues; ++k) {
    list.push_back({k * 2000, k * 2000 + 1500, fmt::format("line {}", k)});
  }
  const nlohmann::json answer = {{"additional_formats",
                                  {{{"requested_format", "srt"},
                                    {"content", format_srt(list)},
                                    {"is_base64_encoded", false}}}}};
  return answer.dump();
}

FakeReply chat_answer(const ReceivedRequest& request, std::chrono::milliseconds delay) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json user =
      nlohmann::json::parse(body.at("messages").at(1).at("content").get<std::string>());
  nlohmann::json translations = nlohmann::json::array();
  for (const auto& cue : user.at("cues")) {
    translations.push_back(
        {{"index", cue.at("index")}, {"text", "EN " + cue.at("text").get<std::string>()}});
  }
  const nlohmann::json content = {{"translations", translations}};
  const nlohmann::json reply = {{"choices", {{{"message", {{"content", content.dump()}}}}}}};
  return FakeReply::json(reply.dump()).after(delay);
}

// serve <url file> <stt ms> <chat ms> <cues>: runs both fakes until killed.
int serve(int argc, char** argv) {
  if (argc < 6) die("serve: arguments");
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench, even when it dies
  const std::chrono::milliseconds stt_delay(std::atoi(argv[3]));
  const std::chrono::milliseconds chat_delay(std::atoi(argv[4]));
  const std::size_t cues = std::strtoul(argv[5], nullptr, 10);
  FakeServer stt, chat;
  const std::string answer = stt_answer(cues);
  stt.set_handler([&](const ReceivedRequest&) { return FakeReply::json(answer).after(stt_delay); });
  chat.set_handler([&](const ReceivedRequest& r) { return chat_answer(r, chat_delay); });
  {
    std::ofstream out(std::string(argv[2]) + ".tmp");
    out << stt.url() << "\n" << chat.url() << "\n";
  }
  fs::rename(std::string(argv[2]) + ".tmp", argv[2]);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct Services {
  std::optional<Child> child;
  std::string stt_url, chat_url;
};

Services start_services(const fs::path& dir, int stt_ms, int chat_ms, std::size_t cues) {
  const fs::path urls = dir / "urls";
  fs::remove(urls);
  Services s;
  auto child = Child::spawn(
      "/proc/self/exe", std::vector<std::string>{"serve", urls.native(), std::to_string(stt_ms),
                                                 std::to_string(chat_ms), std::to_string(cues)});
  if (!child) die(display(child.error()));
  s.child.emplace(std::move(*child));
  for (int i = 0; i < 1000 && !fs::exists(urls); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(urls);
  std::getline(in, s.stt_url);
  std::getline(in, s.chat_url);
  if (s.chat_url.empty()) die("fake services did not start");
  return s;
}

// ---- The engine side ----

class Events {
 public:
  EventSink sink() {
    return [this](EngineEvent e) {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<events::Finished>(e)) ++finished_;
      if (const auto* r = std::get_if<events::JobRemoved>(&e)) removed_.push_back(r->id);
      if (const auto* c = std::get_if<events::JobChanged>(&e)) {
        if (std::holds_alternative<job_status::Failed>(c->job.status)) {
          fmt::print(stderr, "job failed: {}\n",
                     std::get<job_status::Failed>(c->job.status).message);
          ++failed_;
        }
        if (const auto* w = std::get_if<job_status::Working>(&c->job.status)) {
          if (w->stage == Stage::Extracting && w->fraction.value_or(0) > 0) extracting_ = c->job.id;
        }
      }
      changed_.notify_all();
    };
  }
  void wait_finished(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ + failed_ >= n; });
    if (failed_ > 0) die("a job failed");
  }
  void wait_extracting(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return extracting_ == id; });
  }
  void wait_removed(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait(
        lock, [&] { return std::find(removed_.begin(), removed_.end(), id) != removed_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
  int failed_ = 0;
  std::uint64_t extracting_ = 0;
  std::vector<std::uint64_t> removed_;
};

struct Setup {
  fs::path root;
  DataDirs dirs;
  Services services;
  Events events;
  std::shared_ptr<Engine> engine;
  std::jthread worker;
};

// Environment first (before any engine thread), then the engine and its worker.
void start_engine(Setup& s, const Config& config, const fs::path& tools_dir = {}) {
  s.dirs = data_dirs_in_home(s.root / "home");
  ::setenv("TESSURO_SECRET_STORE", "file", 1);
  ::setenv("ELEVENLABS_API_KEY", "bench", 1);
  ::setenv("XAI_API_KEY", "bench", 1);
  ::setenv("TESSURO_ELEVENLABS_BASE_URL", (s.services.stt_url + "/v1").c_str(), 1);
  ::setenv("TESSURO_XAI_BASE_URL", (s.services.chat_url + "/v1").c_str(), 1);
  if (!tools_dir.empty()) ::setenv("TESSURO_FFMPEG_DIR", tools_dir.c_str(), 1);
  if (!save_config(s.dirs, config)) die("settings");
  s.engine = std::make_shared<Engine>(s.dirs, std::nullopt, s.events.sink(), load_library(s.dirs));
  s.worker = start_job_worker(s.engine);
}

fs::path copy_video(const fs::path& source, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path to = dir / name;
  fs::copy_file(source, to, fs::copy_options::overwrite_existing);
  return to;
}

// ffmpeg behind a script that records its pid.
fs::path pid_logging_tools(const fs::path& dir) {
  fs::create_directories(dir);
  {
    std::ofstream script(dir / "ffmpeg");
    script << "#!/bin/sh\necho $$ >> '" << (dir / "pids").native()
           << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/ffprobe", dir / "ffprobe");
  return dir;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

std::size_t count_children() {
  std::size_t n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

fs::path bench_root() {
  const char* keep = std::getenv("TESSURO_BENCH_DIR");  // keeps the generated media between runs
  fs::path root = keep != nullptr ? fs::path(keep) : fs::temp_directory_path() / "tessuro-bench";
  fs::create_directories(root);
  return root;
}

Config bench_config() {
  Config config;
  config.translate.concurrency = 8;
  return config;
}

// ---- Figures ----

int makespan() {
  const fs::path media = bench_root();
  const fs::path source = make_video(media, 600);
  // The services take longer than an extraction, as real ones do, so extraction can hide.
  const int stt_ms = 20000, chat_ms = 1000;  // 300 cues: three batches, all at once
  Setup s;
  s.root = media / "makespan";
  fs::remove_all(s.root);
  s.services = start_services(media, stt_ms, chat_ms, 300);
  std::vector<fs::path> videos;
  for (int i = 0; i < 4; ++i)
    videos.push_back(copy_video(source, s.root / "videos", fmt::format("v{}.mkv", i)));

  // The extraction alone, as the ideal's first term.
  const fs::path probe_dir = s.root / "extract-once";
  fs::create_directories(probe_dir);
  const auto e0 = Clock::now();
  run_ffmpeg_or_die({"-v", "error", "-y", "-i", source.native(), "-vn", "-ac", "1", "-ar", "48000",
                     "-b:a", "192k", "-c:a", "libmp3lame", (probe_dir / "a.mp3").native()});
  const double extraction = seconds_since(e0);

  start_engine(s, bench_config());
  const auto t0 = Clock::now();
  for (const fs::path& v : videos) enqueue(*s.engine, v, false, false);
  s.events.wait_finished(4);
  const double total = seconds_since(t0);
  const double services = 4 * (stt_ms + chat_ms) / 1000.0;
  const double ideal = extraction + services;
  fmt::print(
      "makespan: 4 x 10-minute videos in {:.2f} s; ideal {:.2f} s (extraction {:.2f} s + "
      "services {:.2f} s); overhead {:.1f} %\n",
      total, ideal, extraction, services, 100.0 * (total / ideal - 1));
  return 0;
}

int cancel_latency() {
  const fs::path media = bench_root();
  const fs::path source = make_video(media, 600);
  Setup s;
  s.root = media / "cancel";
  fs::remove_all(s.root);
  s.services = start_services(media, 0, 0, 10);
  const fs::path tools = pid_logging_tools(s.root / "tools");
  start_engine(s, bench_config(), tools);
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const fs::path video = copy_video(source, s.root / "videos", fmt::format("c{}.mkv", i));
    const std::uint64_t id = enqueue(*s.engine, video, false, false);
    s.events.wait_extracting(id);
    std::ifstream pids(tools / "pids");
    pid_t pid = 0;
    for (pid_t p; pids >> p;) pid = p;
    const auto t0 = Clock::now();
    cancel_job(*s.engine, id);
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) std::this_thread::yield();
    ms.push_back(seconds_since(t0) * 1000);
    s.events.wait_removed(id);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print(
      "cancel latency (cancel_job to ffmpeg gone, 5 runs): median {:.2f} ms, max {:.2f} ms\n",
      ms[2], ms[4]);
  return 0;
}

int peak_rss(double minutes) {
  const fs::path media = bench_root();
  const fs::path source = make_video(media, minutes * 60, /*copyable=*/true);
  Setup s;
  s.root = media / "rss";
  fs::remove_all(s.root);
  const std::size_t cues = static_cast<std::size_t>(minutes * 30);  // one every two seconds
  s.services = start_services(media, 0, 0, cues);
  Config config = bench_config();
  config.transcribe.original_audio = true;  // the MP3 stream is copied, then uploaded whole
  const fs::path video = copy_video(source, s.root / "videos", "long.mkv");
  const long before = status_kb("VmHWM");
  start_engine(s, config);
  const auto t0 = Clock::now();
  enqueue(*s.engine, video, false, false);
  s.events.wait_finished(1);
  fmt::print(
      "peak RSS: {:.0f}-minute video ({} cues, {:.1f} MB file) in {:.1f} s: VmHWM {:.1f} MB "
      "(before the job {:.1f} MB)\n",
      minutes, cues, fs::file_size(video) / 1e6, seconds_since(t0), status_kb("VmHWM") / 1024.0,
      before / 1024.0);
  return 0;
}

int leaks() {
  const fs::path media = bench_root();
  const fs::path source = make_video(media, 2);
  Setup s;
  s.root = media / "leaks";
  fs::remove_all(s.root);
  s.services = start_services(media, 0, 0, 10);
  start_engine(s, bench_config());
  // One job first, so that lazily made process-wide things (the HTTP client) exist.
  enqueue(*s.engine, copy_video(source, s.root / "videos", "warm.mkv"), false, false);
  s.events.wait_finished(1);
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t children = count_children();
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    enqueue(*s.engine, copy_video(source, s.root / "videos", fmt::format("j{}.mkv", i)), false,
            false);
  }
  s.events.wait_finished(101);
  fmt::print(
      "after 100 jobs ({:.1f} s): descriptors {} -> {}, threads {} -> {}, children {} -> {}\n",
      seconds_since(t0), fds, count_entries("/proc/self/fd"), threads,
      count_entries("/proc/self/task"), children, count_children());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc, argv);
  if (mode == "makespan") return makespan();
  if (mode == "cancel") return cancel_latency();
  if (mode == "rss") return peak_rss(argc > 2 ? std::atof(argv[2]) : 180);
  if (mode == "leaks") return leaks();
  fmt::print(stderr, "usage: pipeline_bench makespan|cancel|rss MINUTES|leaks\n");
  return 2;
}
