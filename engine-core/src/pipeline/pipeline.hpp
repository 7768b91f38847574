#pragma once
// process_video: turns one video into an SRT file beside it. Stages run one after another on
// the calling thread (the job worker's); the transcription and translation stages start
// helper threads of their own and join them. A stop request ends the job with Cancelled at the
// next step that watches it (extraction, transcription, translation).

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>
#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>

#include "pipeline/job_context.hpp"
#include "pipeline/progress.hpp"

namespace tessuro {

struct VideoOutcome {
  std::filesystem::path srt_path;  // beside the video, or its fallback place
  std::string transcriber;         // describe() labels; translator empty without translation
  std::string translator;
  double duration_secs = 0;
};

// Builds the job's transcriber (and translator, unless the translation provider is "none")
// from the context's settings and runs the stages. Errors: those of the clients' factories
// and of every stage.
Result<VideoOutcome> process_video(const JobContext& context, const std::filesystem::path& video,
                                   bool replace, const ProgressFn& progress, std::stop_token stop);

// The stages with the clients already built; `translator` null: translation off.
Result<VideoOutcome> run_pipeline(const JobContext& context, const Transcriber& transcriber,
                                  const Translator* translator, const std::filesystem::path& video,
                                  bool replace, const ProgressFn& progress, std::stop_token stop);

// Sorts by start (stably) and lengthens cues shorter than a second up to the next cue's start.
// Exposed for tests.
void tidy_cues(std::vector<Cue>& cues);

}  // namespace tessuro
