#pragma once
// Media made at test time with the real ffmpeg, and stub tool scripts for the cases where the
// exact arguments, exit code or error output must be shown. Each fails the current test on
// error; what the benchmarks share is in media_fixtures_core.hpp.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/job_context.hpp"
#include "pipeline/media_fixtures_core.hpp"

namespace tessuro::test {

using fixtures::exec_wrapper;
using fixtures::non_exec_wrapper;
using fixtures::real_ffmpeg;
using fixtures::real_ffprobe;
using fixtures::VideoRecipe;

// Writes a small test-pattern video with sine-tone audio streams.
void make_video(const std::filesystem::path& path, const VideoRecipe& recipe);
// A video of `recipe` in the container of `extension` ("mkv", "mp4"), made once per test binary
// and shared by the tests that ask for the same one. Tests must not change it.
std::filesystem::path shared_video(const VideoRecipe& recipe, const std::string& extension = "mkv");

// Writes an audio-only file (a sine tone) in the container of its extension.
void make_audio(const std::filesystem::path& path, double seconds,
                const std::string& encoder = "libmp3lame");

// A video whose AAC audio is `text` spoken by espeak-ng.
void make_spoken_video(const std::filesystem::path& path, const std::string& text);

// The mean volume of a media file's audio in dB, as ffmpeg's volumedetect filter measures it.
double mean_volume_db(const std::filesystem::path& media);

// Writes an executable /bin/sh script.
void write_script(const std::filesystem::path& path, const std::string& body);

// Tools that log each run ("ffmpeg …" / "ffprobe …") to `log`, then run the real one; the
// scripts go into `dir`.
MediaTools logging_tools(const std::filesystem::path& dir, const std::filesystem::path& log);

// Open file descriptors of this process.
std::size_t open_fd_count();

// The pid a stub script wrote into `file`.
pid_t read_pid(const std::filesystem::path& file);
// True once `pid` is neither running nor a zombie.
bool process_gone(pid_t pid);
// True once `pid` no longer runs: gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid);
// Whether `pid` ends within a generous bound: the kill is immediate, the bound only spares a
// loaded machine. One that does not end is killed (SIGKILL), so it does not outlive the test.
bool ends_soon(pid_t pid);

}  // namespace tessuro::test
