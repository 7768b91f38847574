/*
 * Produces the work folder's audio file from a video. An existing audio.<ext> is reused; otherwise
 * ffmpeg either copies the first audio stream unchanged or re-encodes to MP3 into part.<ext>,
 * which is renamed to audio.<ext> only after it is seen to hold bytes. probe_video, or the probe
 * inside extract_audio, picks copy or re-encode; probe_audio_stream_count runs only after a failed
 * ffmpeg run, to turn it into a plain no-audio error.
 */
#include "pipeline/audio_extraction.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/read_file.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"

namespace tessuro {

namespace fs = std::filesystem;

const std::vector<std::string> kMp3EncodeArgs = {"-ac",  "1",    "-ar",  "48000",
                                                 "-b:a", "192k", "-c:a", "libmp3lame"};

namespace {

// Drops subtitle and data streams and maps only the first audio stream, copied unchanged into the
// container probe_audio_stream named.
const std::vector<std::string> kCopyArgs = {"-sn", "-dn", "-map", "0:a:0", "-c:a", "copy"};

// Exists and holds at least one byte.
bool has_content(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

EngineError no_audio_track() {
  return errors::Media{"This video has no audio track"};
}

// ffmpeg ended well, so it wrote the file: someone else took it away.
EngineError vanished(const fs::path& temp_path) {
  return io_error("The extracted audio " + temp_path.string() +
                  " vanished before Tessuro could keep it");
}

}  // namespace

std::optional<fs::path> existing_audio(const fs::path& dir) {
  // When several exist, mp3 wins over m4a, and m4a over ogg.
  for (const char* ext : {"mp3", "m4a", "ogg"}) {
    fs::path existing = dir / (std::string("audio.") + ext);
    if (is_present_file(existing)) return existing;
  }
  return std::nullopt;
}

Result<MediaInfo> probe_video(bool original_audio, const Transcriber& transcriber,
                              const fs::path& video, const StageEnv& env) {
  if (original_audio && transcriber.accepts_original_audio()) {
    return probe_media(env.tools.ffprobe, video, env.stop);
  }
  return MediaInfo{TRY(probe_duration(env.tools.ffprobe, video, env.stop)), std::nullopt};
}

Result<fs::path> extract_audio(bool original_audio, const Transcriber& transcriber,
                               const fs::path& video, double duration, const StageEnv& env,
                               const MediaInfo* probed) {
  const MediaTools& tools = env.tools;
  const fs::path& dir = env.dir;
  const std::stop_token& stop = env.stop;
  const FractionFn on_fraction = extract_progress(env.progress);
  // Checked before the Extracting 0 report, so a reused file reports no extraction progress.
  if (std::optional<fs::path> existing = existing_audio(dir)) return std::move(*existing);

  on_fraction(0.0);

  std::optional<std::string> copy_ext;
  if (probed != nullptr) {
    copy_ext = probed->copy_extension;
  } else if (original_audio && transcriber.accepts_original_audio()) {
    copy_ext = TRY(probe_audio_stream(tools.ffprobe, video, stop));
  }
  // Example: copy_ext "m4a" gives part.m4a, then audio.m4a, with the copy arguments; no extension
  // gives part.mp3 and the MP3 arguments.
  const std::string ext = copy_ext.value_or("mp3");
  const fs::path final_path = dir / ("audio." + ext);
  const fs::path temp_path = dir / ("part." + ext);

  std::vector<std::string> args = {"-i", video.native(), "-vn"};
  const std::vector<std::string>& mode = copy_ext ? kCopyArgs : kMp3EncodeArgs;
  args.insert(args.end(), mode.begin(), mode.end());
  args.push_back(temp_path.native());

  if (Status run = run_ffmpeg(tools.ffmpeg, std::move(args), duration, on_fraction, stop); !run) {
    EngineError error = std::move(run).error();
    // ffmpeg refuses an output without streams in its own words; the video's streams say it
    // plainly. A failure that wrote something, or a file ffprobe cannot read, keeps ffmpeg's text.
    if (holds<errors::Media>(error) && !has_content(temp_path)) {
      // Only a clear count of zero replaces the error; an Io error, Cancelled or an unknown count
      // keeps ffmpeg's own error.
      const auto streams = probe_audio_stream_count(tools.ffprobe, video, stop);
      if (streams && *streams == std::size_t{0}) return fail(no_audio_track());
    }
    return fail(std::move(error));
  }

  std::error_code ec;
  // symlink_status tells a missing file from an empty one: a missing part becomes the Io
  // "vanished" error, a zero-byte one becomes no-audio.
  if (fs::symlink_status(temp_path, ec).type() == fs::file_type::not_found) {
    return fail(vanished(temp_path));
  }
  if (!has_content(temp_path)) return fail(no_audio_track());
  // The rename comes last, so audio.<ext> exists only once complete, and existing_audio can skip
  // work on that file alone.
  fs::rename(temp_path, final_path, ec);
  if (ec == std::errc::no_such_file_or_directory) return fail(vanished(temp_path));
  if (ec) return fail(io_error(ec));
  return final_path;
}

}  // namespace tessuro
