// The `makespan` figure of pipeline_bench (its options: pipeline_bench.cpp).

#include "pipeline_common.hpp"

namespace pipeline_bench {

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
  // A count, not seconds; after divide it is runs per video.
  double tool_runs = 0;      // tool runs that reach into this window

  // Accumulates one video's parts; divide then turns the total into the mean over videos 2 to N.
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

// One repeat's figures; span runs from starting the worker to the last Finished event.
struct MakespanRun {
  double span = 0;
  double first_extract = 0;        // the first video's ffmpeg run inside the run
  double first_extract_alone = 0;  // the same extraction run alone, just before
  double first_probe = 0;          // the first video's ffprobe time before its extraction
  double first_overhead = 0;       // first finished - (first extraction + services)
  CriticalPath later;              // per video from the second on (mean)
  // The makespan if only the first extraction were serial and every video cost just its services'
  // time: with the defaults, e.g. a 3.0 s extraction + 4 × 14 s = 59 s.
  double ideal(double service_time, long videos) const {
    return first_extract + static_cast<double>(videos) * service_time;
  }
  // The same bound using the extraction timed on its own, before the engine and the services
  // exist.
  double ideal_alone(double service_time, long videos) const {
    return first_extract_alone + static_cast<double>(videos) * service_time;
  }
};

// A logging wrapper for a media tool: when each run starts and ends, and on which input. It
// costs each run a shell and two `date`s (a few ms), counted in the runs' times.
void write_logging_tool(const fs::path& path, const fs::path& real, const fs::path& log) {
  // The script takes as input the argument after the last -i, else the last argument, runs the
  // real tool with every argument, keeps its exit code, and appends '<tool> start|end <ns>
  // <input>' lines that makespan_once reads back.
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
  // Uses the job's flags with kMp3EncodeArgs and removes its output afterwards.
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

// Length of the intersection of [a0, a1] and [b0, b1], 0 when they are apart: a run 5..8 against a
// window 6..10 gives 2.
double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// One repeat in a fresh tree: times the whole queue and, from the wrappers' and the fakes' logs
// and the engine's events, splits each video's time into its parts.
MakespanRun makespan_once(long stt_ms, long chat_ms, long videos, long cues, double service_time,
                          double chat_time, const fs::path& base_video, bool verbose) {
  TempTree tmp;
  const fs::path home = tmp.home(), media = tmp.media(), tools = tmp.tools();
  std::vector<fs::path> inputs;
  for (long k = 1; k <= videos; ++k) {
    inputs.push_back(media / fmt::format("video{}.mkv", k));
    fs::copy_file(base_video, inputs.back());
  }
  const fs::path log = tools / "runs.log", service_log = tools / "services.log";
  // The engine is pointed at tools, so every ffmpeg and ffprobe run of the jobs passes through
  // these wrappers and lands in runs.log.
  write_logging_tool(tools / "ffmpeg", kFfmpeg, log);
  write_logging_tool(tools / "ffprobe", kFfprobe, log);

  MakespanRun result;
  result.first_extract_alone = extraction_alone(inputs[0], tmp.path());

  // The service log gets one line per request, read back below as upload and batch arrival times.
  Services services(stt_ms, chat_ms, cues, service_log);
  set_environment(home, services, tools);
  write_config(home, false);

  EventLog recorder;
  auto engine = make_engine(home, recorder);
  // Everything is queued before t0 and before the worker starts, so the span covers processing
  // only.
  for (const fs::path& input : inputs) enqueue(*engine, input, false, false);
  const auto t0 = SteadyClock::now();
  // Wall time beside steady time: the wrappers stamp with date and the fakes with the system
  // clock, so their logs are measured against wall0.
  const auto wall0 = WallClock::now();
  std::jthread worker = start_job_worker(engine);
  const std::vector<EventLog::Entry> finished =
      wait_jobs(recorder, static_cast<std::size_t>(videos));
  result.span = seconds_since(t0, finished.back().at);
  // Stops and joins the worker before the logs are read.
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
    // An end line closes the earliest still-open run of the same tool on that input; an end with
    // no open run is dropped.
    while (in >> tool >> what >> ns >> input) {
      // Seconds from wall0: a stamp 1.5e9 ns after wall0_ns gives 1.5.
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
    // Any service name but stt counts as a chat batch.
    while (in >> service >> ns) {
      (service == "stt" ? uploads : batches).push_back(static_cast<double>(ns - wall0_ns) / 1e9);
    }
  }
  // The per-video upload times below need exactly one upload per video.
  if (uploads.size() != static_cast<std::size_t>(videos)) die("not one upload per video");

  std::map<std::string, double> done_at;
  for (const EventLog::Entry& e : finished) {
    done_at[std::get<events::Finished>(e.event).item.video_path.native()] = since_start(e.wall);
  }
  // When each job first reported each stage.
  std::map<std::string, std::map<Stage, double>> stages;
  // try_emplace keeps the first time each stage was seen, ignoring later reports in the same
  // stage.
  for (const EventLog::Entry& e : recorder.entries()) {
    const auto* c = std::get_if<events::JobChanged>(&e.event);
    if (c == nullptr) continue;
    const auto* w = std::get_if<job_status::Working>(&c->job.status);
    if (w == nullptr) continue;
    stages[c->job.video_path.native()].try_emplace(w->stage, since_start(e.wall));
  }
  auto key_of = [&](long k) { return fs::canonical(inputs[static_cast<std::size_t>(k)]).native(); };
  // A stage never seen takes the fallback; the loop passes the video's finish time.
  auto stage_at = [&](const std::string& key, Stage stage, double fallback) {
    const auto& seen = stages[key];
    const auto it = seen.find(stage);
    return it == seen.end() ? fallback : it->second;
  };

  // The first ffmpeg run is the extraction; ffprobe runs count only while no ffmpeg run has been
  // met, that is, the probes before the extraction.
  for (const Run& r : runs[key_of(0)]) {
    if (r.tool == "ffmpeg" && result.first_extract == 0) result.first_extract = r.end - r.start;
    if (r.tool == "ffprobe" && result.first_extract == 0) result.first_probe += r.end - r.start;
  }
  // E.g. finished at 17.5 s with a 3.0 s extraction and 14 s of services gives 0.5 s.
  result.first_overhead = done_at[key_of(0)] - result.first_extract - service_time;

  double previous_done = done_at[key_of(0)];
  // Each later video is measured from the previous one's finish; before_upload + upload + reply +
  // translation + saving equals gap minus the services' time, since each part ends where the next
  // starts.
  for (long k = 1; k < videos; ++k) {
    const std::string key = key_of(k);
    const double done = done_at[key];
    CriticalPath p;
    p.gap = done - previous_done;
    const double transcribing = stage_at(key, Stage::Transcribing, done);
    const double translating = stage_at(key, Stage::Translating, done);
    const double saving = stage_at(key, Stage::Saving, done);
    // Taken by position: the k-th arrival, counted from 0, is taken as this video's upload.
    const double uploaded = uploads[static_cast<std::size_t>(k)];
    p.before_upload = transcribing - previous_done;
    p.upload = uploaded - transcribing;
    // From when the fake's answer went out, its arrival plus the stt delay, to the translating
    // stage.
    p.reply = translating - (uploaded + static_cast<double>(stt_ms) / 1000.0);
    // Beyond chat_time, the rounds' own latency.
    p.translation = saving - translating - chat_time;
    p.saving = done - saving;
    std::string line;
    for (const Run& r : runs[key]) {
      // Only the part of a run inside the window from the previous finish to this one counts; runs
      // wholly outside are listed without the note.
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
  // Mean over the videos - 1 later videos; makespan already requires at least two.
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

// Reads the options, generates one base video, runs makespan_once --runs times, prints each run's
// ratio to the ideal with the per-video breakdown, then min, median and max of each figure.
int makespan(int argc, char** argv) {
  const long stt_ms = arg_long(argc, argv, "--stt-ms", 12000);
  const long chat_ms = arg_long(argc, argv, "--chat-ms", 2000);
  const long videos = arg_long(argc, argv, "--videos", 4);
  const long minutes = arg_long(argc, argv, "--minutes", 10);
  const long repeats = arg_long(argc, argv, "--runs", 3);
  const bool verbose = arg_flag(argc, argv, "--verbose");
  if (videos < 2 || repeats < 1) die("--videos must be 2 or more and --runs 1 or more");
  const long cues = minutes * 30;  // one every two seconds
  // Ceiling divisions: batches of up to 100 cues, rounds of up to 8 batches; e.g. 30 minutes give
  // 900 cues, 9 batches, 2 rounds, 4 s of chat at 2000 ms, and 16 s per video with the 12 s
  // upload.
  const long batches = (cues + 99) / 100;
  const long rounds = (batches + 7) / 8;  // concurrency 8
  const double chat_time = static_cast<double>(rounds * chat_ms) / 1000.0;
  const double service_time = static_cast<double>(stt_ms) / 1000.0 + chat_time;

  TempTree tmp;
  std::printf("generating a %ld-minute video (160x120, 5 fps, sine)...\n", minutes);
  (void)std::fflush(stdout);
  // Generated once and copied into each repeat's fresh tree.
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
    // The per-video time beyond the services, the total that the breakdown parts sum to.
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
    (void)std::fflush(stdout);
  }
  // Counted for the report only; the figure returns 0 whatever the ratios.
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

}  // namespace pipeline_bench
