#pragma once
// process_video: turns one video into an SRT file beside it. Stages run one after another on
// the calling thread (the job worker's); the transcription and translation stages start
// helper threads of their own and join them. A stop request ends the job with Cancelled at the
// next step that watches it (extraction, transcription, translation).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>
#include <tessuro/transcriber.hpp>
#include <tessuro/translator.hpp>

#include "pipeline/job_context.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/stage_env.hpp"
#include "pipeline/workdir.hpp"

namespace tessuro {

struct VideoOutcome {
  std::filesystem::path srt_path;  // beside the video, or its fallback place
  std::string transcriber;         // describe() labels; translator empty without translation
  std::string translator;
  double duration_secs = 0;
};

// Whose turn a job's opening is taken for: the job's own, or the extraction ahead of it.
enum class OpeningFor { JobStart, Ahead };

// What the pipeline's opening leaves: the cached transcript's cues, or the audio to send.
struct JobOpening {
  JobDir job;
  StageEnv env;  // for the stages after the opening
  // The video's length in seconds; 0 only ahead when a cached transcript made it needless.
  double duration = 0;
  std::optional<std::vector<Cue>> cached_cues;  // an earlier run's transcript, same transcriber
  std::filesystem::path audio;                  // without cached cues: the work folder's audio
};

// The pipeline's first stage, taken by the job in its turn and by the extraction ahead of it:
// the work folder (prepare_job_dir; its `job_start` test only at JobStart), the transcript an
// earlier run cached for the same transcriber, else the audio. The length comes from the
// work folder's kept duration when it is there (see keep_duration), else from one probe: the
// length alone when the audio is already there, probe_video before an extraction; it is kept
// once the audio is in place. Ahead, a cached transcript needs no length. Progress and the
// stop token go into the returned env. Errors: those of prepare_job_dir, probe_duration,
// probe_video and extract_audio.
Result<JobOpening> open_job(const JobContext& context, const Transcriber& transcriber,
                            const std::filesystem::path& video, bool replace, OpeningFor turn,
                            const ProgressFn& progress, std::stop_token stop);

// Called once the job's own extraction has ended (the audio is there, was not needed, or its
// making failed or was cancelled), so the worker can start the next job's extraction without
// the two competing. Called on the job's thread.
using ExtractionEnded = std::function<void()>;

// The job's clients, built from the context's settings: its transcriber and, unless the
// translation provider is "none", its translator. Errors: those of the clients' factories.
struct JobClients {
  std::unique_ptr<Transcriber> transcriber;
  std::unique_ptr<Translator> translator;  // null: translation off
};
Result<JobClients> make_job_clients(const JobContext& context);

// Builds the job's clients (make_job_clients) and runs the stages. Errors: those of the clients'
// factories and of every stage. `extraction_ended`, when set, is called at most once: by
// run_pipeline (a failing factory returns before it).
Result<VideoOutcome> process_video(const JobContext& context, const std::filesystem::path& video,
                                   bool replace, const ProgressFn& progress, std::stop_token stop,
                                   const ExtractionEnded& extraction_ended = {});

// The stages with the clients already built; `translator` null: translation off.
// `extraction_ended`, when set, is called exactly once, as soon as the opening has returned
// (whatever its outcome).
Result<VideoOutcome> run_pipeline(const JobContext& context, const Transcriber& transcriber,
                                  const Translator* translator, const std::filesystem::path& video,
                                  bool replace, const ProgressFn& progress, std::stop_token stop,
                                  const ExtractionEnded& extraction_ended = {});

// Sorts by start (stably) and lengthens cues shorter than a second up to the next cue's start.
// Exposed for tests.
void tidy_cues(std::vector<Cue>& cues);

}  // namespace tessuro
