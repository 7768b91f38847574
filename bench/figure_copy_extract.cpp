// The `copy-extract` figure of pipeline_bench (its options: pipeline_bench.cpp).

#include "pipeline_common.hpp"

namespace pipeline_bench {

// What a job pays for its audio in original-audio mode (work folder, probe, stream copy: the
// extraction ahead's work) against a bare `ffmpeg -c:a copy` of the same file, in one process,
// with the engine's probe and ffprobe's bare start-up (`ffprobe -version`) timed beside them.
int copy_extract(int argc, char** argv) {
  const long minutes = arg_long(argc, argv, "--minutes", 20);
  const long repeats = arg_long(argc, argv, "--runs", 7);
  if (repeats < 1) die("--runs must be 1 or more");
  TempTree tmp;
  const fs::path home = tmp.home(), media = tmp.media();
  std::printf("generating a %ld-minute video (160x120, 5 fps, AAC 64k)...\n", minutes);
  (void)std::fflush(stdout);
  const fs::path video = media / "long.mkv";
  // One file serves every run and is generated before the engine exists, so its encoding is in no
  // timing.
  make_video(video, static_cast<double>(minutes), "160x120", 5, "64k");
  Services services(0, 0, 1);
  set_environment(home, services, std::nullopt);
  write_config(home, true);
  EventLog recorder;
  auto engine = make_engine(home, recorder);
  const fs::path cache = data_dirs_in_home(home).cache;

  std::vector<double> ratios, engines, bares, probes, startups, probe_shares, startup_shares,
      copy_ratios;
  for (long run = 1; run <= repeats; ++run) {
    const auto a = SteadyClock::now();
    // The reference: -vn drops video, and -map 0:a:0 with -c:a copy copies the first audio stream
    // unchanged; the output is removed after timing so each run writes afresh.
    run_tool(kFfmpeg, {"-nostdin", "-loglevel", "error", "-y", "-i", video.native(), "-vn", "-map",
                       "0:a:0", "-c:a", "copy", (tmp.path() / "bare.m4a").native()});
    const double bare = seconds_since(a, SteadyClock::now());
    fs::remove(tmp.path() / "bare.m4a");

    // The context is built outside the timed window, which holds only extract_ahead.
    Result<JobContext> context = job_context(*engine);
    if (!context) die("job_context: " + display(context.error()));
    const auto b = SteadyClock::now();
    if (Status s = extract_ahead(*context, video, false, ignore_progress(), {}); !s) {
      die("extract_ahead: " + display(s.error()));
    }
    const double engine_s = seconds_since(b, SteadyClock::now());
    bool copied = false;
    std::error_code ec;
    // The error_code overloads end the walk on an unreadable entry instead of throwing; an
    // audio.m4a anywhere under the cache shows the stream-copy path ran.
    for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "audio.m4a") copied = true;
    }
    if (!copied) die("the engine did not copy the audio stream into audio.m4a");
    fs::remove_all(cache, ec);  // the next run extracts afresh

    // The one ffprobe run of original-audio mode: length and stream decision.
    const auto c = SteadyClock::now();
    // Probed again on its own after the timed run, since the engine's time does not split probe
    // from copy; a probe that does not set copy_extension stops the figure.
    if (Result<MediaInfo> probed = probe_media(context->tools.ffprobe, video);
        !probed || !probed->copy_extension) {
      die("the probe does not allow a stream copy");
    }
    const double probe = seconds_since(c, SteadyClock::now());

    const auto d = SteadyClock::now();
    // -version does no media work, so this is roughly ffprobe's start-up cost, set against the
    // whole probe below.
    run_tool(kFfprobe, {"-hide_banner", "-version"});
    const double startup = seconds_since(d, SteadyClock::now());

    // E.g. engine 1.10 s, bare copy 1.00 s and probe 0.08 s give a ratio of 1.10, a probe share of
    // 0.07 and (engine - probe) / bare of 1.02.
    ratios.push_back(engine_s / bare);
    engines.push_back(engine_s);
    bares.push_back(bare);
    probes.push_back(probe);
    startups.push_back(startup);
    probe_shares.push_back(probe / engine_s);
    // The part of the probe spent only launching ffprobe.
    startup_shares.push_back(startup / probe);
    copy_ratios.push_back((engine_s - probe) / bare);
    std::printf(
        "run %ld: engine %.3f s, bare copy %.3f s, ratio %.3f; the engine's probe %.3f s (%.0f %% "
        "of the engine's time), ffprobe -version %.3f s; engine without its probe / bare %.3f; "
        "load average %s\n",
        run, engine_s, bare, engine_s / bare, probe, 100 * probe / engine_s, startup,
        (engine_s - probe) / bare, load_average().c_str());
    (void)std::fflush(stdout);
  }
  // The targets are printed for reading only: the figure returns 0 whatever the ratios.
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

}  // namespace pipeline_bench
