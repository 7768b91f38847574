#pragma once
// The media fixtures without a test framework, so that the tests and the benchmarks make their
// media and stub scripts one way: each returns an error value instead of failing a test. The
// tests' wrappers that fail the current test are in media_fixtures.hpp.

#include <filesystem>
#include <string>
#include <vector>

#include <tessuro/result.hpp>

namespace tessuro::fixtures {

std::filesystem::path real_ffmpeg();   // /usr/bin/ffmpeg
std::filesystem::path real_ffprobe();  // /usr/bin/ffprobe

// Runs `tool` to its end. Errors: Io when it cannot start, Media with its error output when it
// does not exit with 0.
Status run_tool(const std::filesystem::path& tool, const std::vector<std::string>& args);

// Writes an executable /bin/sh script. Errors: Io.
Status write_script(const std::filesystem::path& path, const std::string& body);

// Script bodies of a stand-in tool that runs `command` (a program and its first arguments) with
// the script's own arguments and writes the pid of the process that runs it into `pid_file`, so
// a test can see whether the tool outlived a cancel. The file appears whole once written.
// exec_wrapper becomes the tool (exec keeps the pid); non_exec_wrapper runs it as its child.
std::string exec_wrapper(const std::filesystem::path& pid_file, const std::string& command);
std::string non_exec_wrapper(const std::filesystem::path& pid_file, const std::string& command);

struct VideoRecipe {
  double seconds = 2;
  std::string size = "32x24";  // of the test pattern
  int rate = 5;                // frames per second
  std::string video_encoder = "mpeg4";
  std::string preset = {};  // the video encoder's -preset, when not empty ("ultrafast" for libx264)
  // ffmpeg audio encoder per audio stream ("aac", "libopus", "libvorbis", "libmp3lame",
  // "pcm_s16le"); empty: a video without audio.
  std::vector<std::string> audio = {"aac"};
  std::string audio_bitrate = "64k";
  int sample_rate = 44100;  // of the sine tones
  bool noise = false;  // stereo white noise instead of a tone: lets an encoder reach high rates
};

// Writes a test-pattern video with sine-tone audio streams, in the container of its extension.
// Errors: those of run_tool.
Status make_video(const std::filesystem::path& path, const VideoRecipe& recipe);

}  // namespace tessuro::fixtures
