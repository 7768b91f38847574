/*
 * Asks ffprobe about a media file and turns its answers into a duration, an audio stream-copy
 * extension and an audio stream count. Each probe builds a fixed argument list that ends with the
 * file's native path, runs it through run_process under the job's stop token, and reads plain text
 * or JSON from standard output. A failure to start or read the process always comes back as
 * run_process's error. In the duration probes, a failed exit or a missing, unparsable or
 * non-positive duration becomes a Media error that names the file. The stream checks fall back to
 * none instead. probe_media gets both answers from a single ffprobe run.
 */
#include "media/media_probe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "media/ffmpeg_runner.hpp"
#include "media/process.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// Audio above 320000 bits per second is re-encoded rather than copied. A missing or unparsable
// bit_rate does not block copying.
constexpr std::uint64_t kMaxCopyBitRate = 320000;

// Only the path's last name goes into messages, made valid UTF-8 by utf8_lossy.
std::string display_name(const fs::path& path) {
  return utf8_lossy(path.filename().native());
}

// "+123" or "123", within 64 bits; anything else is no number.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // A leading '+' is removed because from_chars for integers accepts no sign. "+" alone or "12a"
  // gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal number as the duration probe reads it: an optional sign, then what from_chars takes.
std::optional<double> parse_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign, as in "+-5", is refused, because from_chars would otherwise read the '-'.
  // Example: "-3.5" parses to -3.5, which the callers then reject as not positive.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Result<double> probe_duration(const fs::path& ffprobe, const fs::path& media,
                              const std::stop_token& stop) {
  // With noprint_wrappers and nokey, ffprobe prints only the bare duration value, and the whole
  // trimmed output is read as that number.
  const std::vector<std::string> args = {"-v",
                                         "error",
                                         "-show_entries",
                                         "format=duration",
                                         "-of",
                                         "default=noprint_wrappers=1:nokey=1",
                                         media.native()};
  const ProcessOutput output = TRY(run_process(ffprobe, args, {}, stop));
  const std::string name = display_name(media);
  if (!output.status.success()) {
    return fail(errors::Media{
        fmt::format("Couldn't read {}: {}", name, tail_chars(utf8_lossy(output.err), 300))});
  }
  const std::string out = utf8_lossy(output.out);
  const std::optional<double> seconds = parse_seconds(trim(out));
  // The negated comparison also refuses NaN.
  if (!seconds || !(*seconds > 0)) {
    return fail(errors::Media{fmt::format("{} has no readable duration", name)});
  }
  return *seconds;
}

std::optional<std::string> stream_copy_extension(std::string_view ffprobe_json) {
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(ffprobe_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto streams = doc.find("streams");
  // Exactly one stream must be listed. With none, or a choice among several, the result is none
  // and the sound gets re-encoded.
  if (streams == doc.end() || !streams->is_array() || streams->size() != 1) return std::nullopt;
  const nlohmann::json& stream = (*streams)[0];
  if (!stream.is_object()) return std::nullopt;

  // ffprobe's JSON gives bit_rate as a string. A non-string value is ignored, like a missing one.
  if (const auto rate = stream.find("bit_rate"); rate != stream.end() && rate->is_string()) {
    const std::optional<std::uint64_t> bits = parse_unsigned(rate->get_ref<const std::string&>());
    if (bits && *bits > kMaxCopyBitRate) return std::nullopt;
  }
  const auto codec = stream.find("codec_name");
  if (codec == stream.end() || !codec->is_string()) return std::nullopt;
  const std::string& name = codec->get_ref<const std::string&>();
  // Each accepted codec maps to a container that holds it unchanged: AAC to m4a, MP3 to mp3, Opus
  // and Vorbis to ogg. Any other codec gives none.
  if (name == "aac") return "m4a";
  if (name == "mp3") return "mp3";
  if (name == "opus" || name == "vorbis") return "ogg";
  return std::nullopt;
}

Result<std::optional<std::string>> probe_audio_stream(const fs::path& ffprobe,
                                                      const fs::path& video,
                                                      const std::stop_token& stop) {
  const std::vector<std::string> args = {"-v",  "error",         "-select_streams",
                                         "a",   "-show_entries", "stream=codec_name,bit_rate",
                                         "-of", "json",          video.native()};
  // The exit code and the error output do not matter: anything but one clear answer means
  // the sound is re-encoded.
  const ProcessOutput output = TRY(run_process(ffprobe, args, {}, stop));
  return stream_copy_extension(output.out);
}

Result<MediaInfo> probe_media(const fs::path& ffprobe, const fs::path& video,
                              const std::stop_token& stop) {
  const std::vector<std::string> args = {
      "-v",  "error",         "-select_streams",
      "a",   "-show_entries", "format=duration:stream=codec_name,bit_rate",
      "-of", "json",          video.native()};
  const ProcessOutput output = TRY(run_process(ffprobe, args, {}, stop));
  const std::string name = display_name(video);
  if (!output.status.success()) {
    return fail(errors::Media{
        fmt::format("Couldn't read {}: {}", name, tail_chars(utf8_lossy(output.err), 300))});
  }
  // The "format" section holds the same text the plain duration probe prints.
  std::optional<double> seconds;
  // Bad JSON, or a missing format section, only leaves seconds empty, which leads to the
  // no-readable-duration error below rather than a parse error.
  const nlohmann::json doc = nlohmann::json::parse(output.out, nullptr, false);
  if (doc.is_object()) {
    if (const auto format = doc.find("format"); format != doc.end() && format->is_object()) {
      if (const auto d = format->find("duration"); d != format->end() && d->is_string()) {
        seconds = parse_seconds(trim(d->get_ref<const std::string&>()));
      }
    }
  }
  if (!seconds || !(*seconds > 0)) {
    return fail(errors::Media{fmt::format("{} has no readable duration", name)});
  }
  // The copy extension is read from the same output, so a bad stream section only costs the copy,
  // never the duration.
  return MediaInfo{*seconds, stream_copy_extension(output.out)};
}

Result<std::optional<std::size_t>> probe_audio_stream_count(const fs::path& ffprobe,
                                                            const fs::path& video,
                                                            const std::stop_token& stop) {
  const std::vector<std::string> args = {"-v",  "error",         "-select_streams",
                                         "a",   "-show_entries", "stream=index",
                                         "-of", "json",          video.native()};
  const ProcessOutput output = TRY(run_process(ffprobe, args, {}, stop));
  // A failed run or bad JSON gives none instead of an error. A present but empty streams array
  // gives a count of 0.
  if (!output.status.success()) return std::optional<std::size_t>();
  const nlohmann::json doc = nlohmann::json::parse(output.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::optional<std::size_t>();
  const auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return std::optional<std::size_t>();
  return std::optional<std::size_t>(streams->size());
}

}  // namespace tessuro
