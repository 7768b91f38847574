#pragma once
// extract_audio: makes the job's audio file in its work folder, or finds the one an earlier
// run (or the extraction ahead of the job) left there. Blocking; runs on the job's thread, or
// on the extract-ahead thread for the next job.

#include <filesystem>
#include <optional>
#include <stop_token>

#include <tessuro/result.hpp>
#include <tessuro/transcriber.hpp>

#include "media/media_probe.hpp"
#include "pipeline/stage_env.hpp"

namespace tessuro {

// The probe before an extraction. In original-audio mode (the setting on and the transcriber
// taking the original stream) one ffprobe run answers both the length and whether the stream
// can be copied; otherwise only the length is asked and the sound will be re-encoded.
// Uses the env's tools and stop token. Errors: those of probe_duration.
Result<MediaInfo> probe_video(bool original_audio, const Transcriber& transcriber,
                              const std::filesystem::path& video, const StageEnv& env);

// The audio an earlier run (or the extraction ahead) left in work folder `dir`: its audio.mp3,
// audio.m4a or audio.ogg, the first that exists; none when there is none yet.
std::optional<std::filesystem::path> existing_audio(const std::filesystem::path& dir);

// The work folder's (env.dir) audio.mp3, audio.m4a or audio.ogg (the first that exists is
// returned at once, whatever the settings are now). Otherwise reports Extracting 0 and extracts:
// a stream
// copy into a matching container when `original_audio` is set, the transcriber accepts the
// original stream and the stream qualifies; else mono 48 kHz 192 kbit/s MP3. ffmpeg writes
// "part.<ext>", renamed to "audio.<ext>" on success; env.progress gets ffmpeg's progress
// over `duration` seconds as Extracting fractions. Errors: Io (also when "part.<ext>" is gone
// after ffmpeg ended well), Media ("ffmpeg failed: …", "This video has no audio track"),
// Cancelled. `probed`, when given, is probe_video's answer for this
// video: its stream decision is taken instead of probing again.
Result<std::filesystem::path> extract_audio(bool original_audio, const Transcriber& transcriber,
                                            const std::filesystem::path& video, double duration,
                                            const StageEnv& env, const MediaInfo* probed = nullptr);

// The settings of the MP3 re-encode, also used to cut parts from audio that is not MP3.
extern const std::vector<std::string> kMp3EncodeArgs;

}  // namespace tessuro
