#pragma once
// run_ffmpeg: the one way the pipeline runs ffmpeg. Fixed leading arguments, progress read from
// ffmpeg's "-progress pipe:1" output, cancellation through the job's stop token, and a failure
// text that quotes the end of ffmpeg's error output. Blocking; any thread (each run owns its
// child and its pipes).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/result.hpp>

namespace tessuro {

// The end of `text` trimmed of Unicode white space: its last n + 1 characters, or all of it
// when it holds no more than n. Never cuts a character.
std::string tail_chars(std::string_view text, std::size_t n);

// The arguments ffmpeg always gets before the caller's.
extern const std::vector<std::string> kFfmpegLeadingArgs;

// Runs `ffmpeg` with the leading arguments and then `args`. With a duration (seconds), each
// "out_time_us=" progress line calls `on_fraction` with the share written, clamped to 0..1,
// from this thread. A stop request while ffmpeg writes progress kills and reaps it: Cancelled.
// Errors: Io (start, read, a progress line that is not UTF-8), Media "ffmpeg failed: <tail>"
// for a non-zero exit, Cancelled.
Status run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                  std::optional<double> duration, const std::function<void(double)>& on_fraction,
                  const std::stop_token& stop);

}  // namespace tessuro
