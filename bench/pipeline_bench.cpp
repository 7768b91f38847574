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

#include <signal.h>

#include <cstdio>
#include <string>

#include "pipeline_common.hpp"

using namespace pipeline_bench;

int main(int argc, char** argv) {
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "makespan") return makespan(argc, argv);
  if (mode == "cancel") return cancel(argc, argv);
  if (mode == "copy-extract") return copy_extract(argc, argv);
  if (mode == "rss") return rss(argc, argv);
  if (mode == "leaks") return leaks(argc, argv);
  (void)std::fprintf(stderr,
                     "usage: pipeline_bench makespan|copy-extract|cancel|rss|leaks [options]\n");
  return 2;
}
