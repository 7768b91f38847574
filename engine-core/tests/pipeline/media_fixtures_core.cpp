/*
 * Builds the ffmpeg command lines and /bin/sh scripts that the fixtures need, and reports failures
 * as Status values instead of assertions. run_tool is the single place where tools are started:
 * make_video hands its arguments to it, and the wrappers in media_fixtures.cpp call it too. The
 * script bodies from exec_wrapper and non_exec_wrapper are meant to be passed to write_script.
 */
#include "pipeline/media_fixtures_core.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "media/process.hpp"

namespace tessuro::fixtures {

namespace fs = std::filesystem;

fs::path real_ffmpeg() {
  return "/usr/bin/ffmpeg";
}
fs::path real_ffprobe() {
  return "/usr/bin/ffprobe";
}

Status run_tool(const fs::path& tool, const std::vector<std::string>& args) {
  Result<ProcessOutput> out = run_process(tool, args);
  if (!out) {
    return fail(io_error(fmt::format("{} could not run: {}", tool.native(), display(out.error()))));
  }
  // Starting the process and exiting with an error stay separate, so the error tells a missing
  // tool apart from a failed run.
  if (!out->status.success()) {
    return fail(errors::Media{fmt::format("{} failed: {}", tool.native(), out->err)});
  }
  return {};
}

Status write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out.good()) return fail(io_error("cannot write " + path.native()));
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return fail(io_error(fmt::format("cannot make {} executable: {}", path.native(),
                                     display(io_error_from_errno(errno)))));
  }
  return {};
}

std::string exec_wrapper(const fs::path& pid_file, const std::string& command) {
  const std::string file = "'" + pid_file.native() + "'";
  const std::string part = "'" + pid_file.native() + ".tmp'";
  // The pid goes into a .tmp file first and is then moved into place, so a reader never sees a
  // half-written pid.
  return "echo $$ > " + part + "; mv " + part + " " + file + "; exec " + command + " \"$@\"";
}

std::string non_exec_wrapper(const fs::path& pid_file, const std::string& command) {
  // A shell of its own records its pid and then becomes the tool.
  return "/bin/sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec " + command + " \"$@\"' '" +
         pid_file.native() + "' \"$@\"\nexit $?";
}

Status make_video(const fs::path& path, const VideoRecipe& recipe) {
  const std::string d = std::to_string(recipe.seconds);
  std::vector<std::string> args = {
      "-nostdin", "-v",
      "error",    "-y",
      "-f",       "lavfi",
      "-i",       fmt::format("testsrc=size={}:rate={}:duration={}", recipe.size, recipe.rate, d)};
  // Input 0 is the test pattern and audio stream i comes from input i+1. Sine tones go up in steps
  // of 110 Hz: 440, 550, and so on. Noise always uses 48000 Hz and ignores sample_rate.
  for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
    const std::string source =
        recipe.noise
            ? "anoisesrc=sample_rate=48000:duration=" + d + ",aformat=channel_layouts=stereo"
            : fmt::format("sine=frequency={}:sample_rate={}:duration={}", 440 + 110 * i,
                          recipe.sample_rate, d);
    args.insert(args.end(), {"-f", "lavfi", "-i", source});
  }
  args.insert(args.end(), {"-map", "0:v"});
  for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
    args.insert(args.end(), {"-map", std::to_string(i + 1) + ":a"});
  }
  args.insert(args.end(), {"-c:v", recipe.video_encoder});
  if (!recipe.preset.empty()) args.insert(args.end(), {"-preset", recipe.preset});
  if (!recipe.audio.empty()) {
    for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
      args.insert(args.end(), {"-c:a:" + std::to_string(i), recipe.audio[i]});
    }
    // A single -b:a sets the bitrate for every audio stream; only the first encoder is checked
    // against pcm_s16le.
    if (recipe.audio.front() != "pcm_s16le")
      args.insert(args.end(), {"-b:a", recipe.audio_bitrate});
  }
  args.push_back(path.native());
  return run_tool(real_ffmpeg(), args);
}

}  // namespace tessuro::fixtures
