#pragma once
// ffprobe queries: the length of a media file, and whether a video's audio stream can be
// copied unchanged. Blocking; any thread. Both watch the job's stop token: a file on a stalled
// mount keeps ffprobe waiting for ever, and a stop kills it (Cancelled).

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <tessuro/result.hpp>

namespace tessuro {

// The file's length in seconds, always > 0. Errors: Io (ffprobe could not be run), Media
// "Couldn't read <name>: <end of ffprobe's error output>" for a non-zero exit, Media
// "<name> has no readable duration".
Result<double> probe_duration(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& media, const std::stop_token& stop = {});

// The container extension ("m4a", "mp3", "ogg") for a stream copy of the video's only audio
// stream, or none when the sound must be re-encoded (no audio, several audio streams, another
// codec, a bit rate above 320 kbit/s, or anything ffprobe did not answer). Errors: Io only.
Result<std::optional<std::string>> probe_audio_stream(const std::filesystem::path& ffprobe,
                                                      const std::filesystem::path& video,
                                                      const std::stop_token& stop = {});

// The number of audio streams ffprobe finds in the video, or none when ffprobe fails or gives
// no clear answer (an unreadable file). Errors: Io, Cancelled.
Result<std::optional<std::size_t>> probe_audio_stream_count(const std::filesystem::path& ffprobe,
                                                            const std::filesystem::path& video,
                                                            const std::stop_token& stop = {});

// What one ffprobe run tells of a video before a stream copy: its length and the stream decision.
struct MediaInfo {
  double duration = 0;                        // seconds, > 0
  std::optional<std::string> copy_extension;  // as probe_audio_stream gives it
};

// probe_duration and probe_audio_stream in one ffprobe run: the length with probe_duration's
// errors and texts, the stream decision as probe_audio_stream makes it (missing or odd stream
// information means re-encode, never an error).
Result<MediaInfo> probe_media(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& video, const std::stop_token& stop = {});

// The decision of probe_audio_stream from ffprobe's JSON output. Exposed for tests.
std::optional<std::string> stream_copy_extension(std::string_view ffprobe_json);

}  // namespace tessuro
