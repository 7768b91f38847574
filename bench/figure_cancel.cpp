// The `cancel` figure of pipeline_bench (its options: pipeline_bench.cpp).

#include "pipeline_common.hpp"

namespace pipeline_bench {

// Runs --runs jobs on the same two-minute file and cancels each once its extraction reports
// progress, timing from cancel_job to the ffmpeg child's exit and to the job's removal event.
int cancel(int argc, char** argv) {
  const long count = arg_long(argc, argv, "--runs", 20);
  TempTree tmp;
  const fs::path home = tmp.home(), media = tmp.media(), tools = tmp.tools();
  // Two minutes read at real-time speed keep the extraction busy past its first progress report,
  // so the cancel meets a live ffmpeg.
  make_video(media / "long.mkv", 2, "160x120", 5, "64k");
  // ffmpeg reading in real time keeps the extraction going; exec keeps the pid.
  const fs::path pid_file = tools / "pid";
  write_script(tools / "ffmpeg", fixtures::exec_wrapper(pid_file, "/usr/bin/ffmpeg -re"));
  fs::create_symlink(kFfprobe, tools / "ffprobe");

  Services services(0, 0, 30);
  set_environment(home, services, tools);
  write_config(home, false);
  EventLog recorder;
  auto engine = make_engine(home, recorder);
  std::jthread worker = start_job_worker(engine);

  std::vector<double> gone_ms, removed_ms;
  for (long run = 0; run < count; ++run) {
    std::error_code ec;
    // Cleared before each job so the pid read below is this run's ffmpeg and not the last one's; a
    // missing file only sets ec.
    fs::remove(pid_file, ec);
    const std::uint64_t id = enqueue(*engine, media / "long.mkv", false, false);
    const auto extracting = recorder.wait_nth(
        [id](const EngineEvent& e) { return test::is_extracting_with_progress(e, id); }, 1,
        kEventWait);
    if (!extracting) die("the extraction never reported progress");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || ::kill(pid, 0) != 0) die("no ffmpeg running");

    const auto t0 = SteadyClock::now();
    cancel_job(*engine, id);
    // kill(pid, 0) sends nothing and only tests for the process; the loop ends when that fails
    // with ESRCH, polling every 50 µs so the figure resolves well under a millisecond.
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
      if (SteadyClock::now() - t0 > std::chrono::seconds(10)) die("ffmpeg still there after 10 s");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto gone = SteadyClock::now();
    const auto removed = recorder.wait_nth(
        [id](const EngineEvent& e) { return test::is_removed(e, id); }, 1, kEventWait);
    if (!removed) die("the job was not removed");
    gone_ms.push_back(seconds_since(t0, gone) * 1000);
    // An event stamped before t0 counts as 0 ms instead of as a negative time.
    removed_ms.push_back(std::max(0.0, seconds_since(t0, removed->at) * 1000));
  }
  // Sorts its own copy; the median is the upper middle element, e.g. index 10 of 20 runs.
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

}  // namespace pipeline_bench
