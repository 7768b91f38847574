// The `rss` figure of pipeline_bench (its options: pipeline_bench.cpp).

#include "pipeline_common.hpp"

namespace pipeline_bench {

// Measures how much resident memory the engine needs to process one long generated video, with a
// configurable cue count and audio choice. It reads the process's resident high-water mark (VmHWM)
// once before the engine exists and once after the single enqueued job has finished. It then
// prints the job's time and both memory figures.
int rss(int argc, char** argv) {
  const long minutes = arg_long(argc, argv, "--minutes", 180);
  const bool original_audio = arg_flag(argc, argv, "--original-audio");
  // One cue every two seconds, as speech gives; a fixed count separates the audio's share.
  const long cues = arg_long(argc, argv, "--cues", minutes * 30);
  TempTree tmp;
  const fs::path home = tmp.home(), media = tmp.media();
  make_video(media / "long.mkv", static_cast<double>(minutes), "64x48", 1, "32k");
  std::error_code ec;
  std::printf("input: %ld minutes, %.1f MB\n", minutes,
              static_cast<double>(fs::file_size(media / "long.mkv", ec)) / 1e6);

  Services services(0, 0, cues);
  set_environment(home, services, std::nullopt);
  write_config(home, original_audio);
  // Read before the engine is made, so the printout shows how much of the final peak the video
  // making and setup already reached.
  const long before = status_kib("VmHWM");

  EventLog recorder;
  auto engine = make_engine(home, recorder);
  const auto t0 = SteadyClock::now();
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, media / "long.mkv", false, false);
  wait_jobs(recorder, 1);
  const double took = seconds_since(t0, SteadyClock::now());
  // Assigning an empty jthread asks the worker to stop and joins it, so the peak below is read
  // only after the worker has ended.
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

}  // namespace pipeline_bench
