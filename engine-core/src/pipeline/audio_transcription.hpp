#pragma once
// transcribe_audio: the transcription stage. Sends the job's audio whole, or, when the video is
// longer than the transcriber's part length, cuts it into parts in the work folder and sends
// up to three at a time, caching each part's cues beside it so that a resumed job sends only
// the parts still missing. Blocking; runs on the job's thread and starts at most three helper
// threads of its own, all joined before it returns. `progress` is called from the job's thread.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <tessuro/cue.hpp>
#include <tessuro/result.hpp>
#include <tessuro/transcriber.hpp>

#include "pipeline/audio_extraction.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/stage_env.hpp"

namespace tessuro {

// The cues of the whole audio, times from its start, in part order (not sorted).
// `duration` is the video's probed length: it decides only whether to split. Parts go into
// env.dir; env.language is sent with each request.
// Errors: the transcriber's, Io, Media (probe, ffmpeg), Cancelled.
Result<std::vector<Cue>> transcribe_audio(const Transcriber& transcriber,
                                          const std::filesystem::path& audio, double duration,
                                          const StageEnv& env);

// Most part transcriptions of one job in flight at once.
inline constexpr std::size_t kMaxPartsInFlight = 3;
// Parts smaller than this hold no speech worth a request.
inline constexpr std::uintmax_t kMinPartBytes = 2048;

}  // namespace tessuro
