/*
 * Runs ffmpeg as a child process through run_process, putting kFfmpegLeadingArgs before the
 * caller's arguments so that ffmpeg's progress lines arrive on standard output. Each output chunk
 * goes to a ProgressReader. It keeps any partial line in pending_ until that line's newline
 * arrives, and turns each out_time_us value into a share of the known duration for on_fraction. An
 * empty chunk flushes the last line. A non-zero exit becomes a Media error that quotes the end of
 * ffmpeg's error output through tail_chars.
 */
#include "media/ffmpeg_runner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"
#include "media/process.hpp"

namespace tessuro {

namespace {

constexpr std::string_view kOutTimeKey = "out_time_us=";

// The value of an "out_time_us=" line in microseconds; none for N/A or anything else.
std::optional<double> parse_out_time(std::string_view value) {
  // The '+' is stripped here because from_chars refuses it. The whole value must be consumed, so
  // "N/A" or any trailing text gives none.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return parsed;
}

// Splits standard output into lines and turns progress lines into fractions.
class ProgressReader {
 public:
  ProgressReader(std::optional<double> duration, const std::function<void(double)>& on_fraction)
      : duration_(duration), on_fraction_(on_fraction) {}

  Status feed(std::string_view chunk) {
    if (chunk.empty()) {  // end of output: a last line without its newline still counts
      const std::string last = std::move(pending_);
      pending_.clear();
      return last.empty() ? Status{} : line(last);
    }
    pending_.append(chunk);
    std::size_t start = 0;
    // Each complete line is handled in place, and the consumed prefix is erased once after the
    // loop. Example: pending "a\nb" handles "a", erases 2 bytes and keeps "b".
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (Status s = line(std::string_view(pending_).substr(start, nl - start)); !s) return s;
    }
    pending_.erase(0, start);
    return {};
  }

 private:
  Status line(std::string_view text) {
    // Removing a trailing CR makes CRLF output parse the same as LF output.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The UTF-8 check runs on every line, not only progress lines, so any invalid line gives an Io
    // error.
    if (!is_valid_utf8(text)) return fail(io_error("stream did not contain valid UTF-8"));
    if (!duration_ || !text.starts_with(kOutTimeKey)) return {};
    const std::optional<double> us = parse_out_time(text.substr(kOutTimeKey.size()));
    if (!us) return {};
    // Example: out_time_us=30000000 with a duration of 60 gives 30 s / 60 = 0.5. A time past the
    // end is clamped to 1, and a negative one to 0.
    const double fraction = *us / 1'000'000.0 / *duration_;
    on_fraction_(std::fmin(std::fmax(fraction, 0.0), 1.0));
    return {};
  }

  std::optional<double> duration_;
  // Only a reference is held; the reader lives inside one run_ffmpeg call, which keeps the
  // callback alive.
  const std::function<void(double)>& on_fraction_;
  std::string pending_;
};

}  // namespace

const std::vector<std::string> kFfmpegLeadingArgs = {"-y",    "-nostdin",  "-nostats", "-loglevel",
                                                     "error", "-progress", "pipe:1"};

std::string tail_chars(std::string_view text, std::size_t n) {
  const std::string_view trimmed = trim(text);
  // Walk back over n characters, then one more: at most n + 1 are kept.
  std::size_t start = trimmed.size();
  // Each step backs over UTF-8 continuation bytes (10xxxxxx), so start always lands on a lead
  // byte. Example: "abc" with n=1 moves start to 1 and keeps "bc"; with n=3 the fourth step finds
  // start at 0 and keeps everything.
  for (std::size_t steps = 0; steps <= n; ++steps) {
    if (start == 0) return std::string(trimmed);
    --start;
    while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
  }
  return std::string(trimmed.substr(start));
}

Status run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                  std::optional<double> duration, const std::function<void(double)>& on_fraction,
                  const std::stop_token& stop) {
  // "-progress pipe:1" among the leading arguments is what makes ffmpeg print the out_time_us
  // lines that the reader parses.
  std::vector<std::string> all = kFfmpegLeadingArgs;
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));

  ProgressReader reader(duration, on_fraction);
  const ProcessOutput output = TRY(run_process(
      ffmpeg, all, [&reader](std::string_view chunk) { return reader.feed(chunk); }, stop));
  if (output.status.success()) return {};
  // Error output that is not UTF-8 is dropped whole rather than quoted half.
  const std::string_view err = is_valid_utf8(output.err) ? std::string_view(output.err) : "";
  return fail(errors::Media{fmt::format("ffmpeg failed: {}", tail_chars(err, 400))});
}

}  // namespace tessuro
