#include "pipeline/media_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "media/process.hpp"
#include "support/temp_dir.hpp"

namespace tessuro::test {

namespace fs = std::filesystem;

fs::path real_ffmpeg() {
  return "/usr/bin/ffmpeg";
}
fs::path real_ffprobe() {
  return "/usr/bin/ffprobe";
}

namespace {

void run_or_fail(const std::vector<std::string>& args) {
  auto out = run_process(real_ffmpeg(), args);
  ASSERT_TRUE(out.has_value()) << display(out.error());
  ASSERT_TRUE(out->status.success()) << out->err;
}

std::string seconds_text(double s) {
  return std::to_string(s);
}

}  // namespace

void make_video(const fs::path& path, const VideoRecipe& recipe) {
  const std::string d = seconds_text(recipe.seconds);
  std::vector<std::string> args = {
      "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=" + d};
  for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
    const std::string source =
        recipe.noise
            ? "anoisesrc=sample_rate=48000:duration=" + d + ",aformat=channel_layouts=stereo"
            : "sine=frequency=" + std::to_string(440 + 110 * i) + ":duration=" + d;
    args.insert(args.end(), {"-f", "lavfi", "-i", source});
  }
  args.insert(args.end(), {"-map", "0:v"});
  for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
    args.insert(args.end(), {"-map", std::to_string(i + 1) + ":a"});
  }
  args.insert(args.end(), {"-c:v", "mpeg4"});
  if (!recipe.audio.empty()) {
    for (std::size_t i = 0; i < recipe.audio.size(); ++i) {
      args.insert(args.end(), {"-c:a:" + std::to_string(i), recipe.audio[i]});
    }
    if (recipe.audio.front() != "pcm_s16le")
      args.insert(args.end(), {"-b:a", recipe.audio_bitrate});
  }
  args.push_back(path.native());
  run_or_fail(args);
}

fs::path shared_video(const VideoRecipe& recipe, const std::string& extension) {
  static TempDir cache;
  static std::mutex mutex;
  std::string name =
      std::to_string(recipe.seconds) + "-" + recipe.audio_bitrate + (recipe.noise ? "-noise" : "");
  for (const std::string& a : recipe.audio) name += "-" + a;
  fs::path path = cache / (name + "." + extension);
  std::lock_guard lock(mutex);
  if (!fs::exists(path)) make_video(path, recipe);
  return path;
}

void make_spoken_video(const fs::path& path, const std::string& text) {
  const fs::path wav = fs::path(path).replace_extension("wav");
  auto spoken =
      run_process("/usr/bin/espeak-ng", std::vector<std::string>{"-w", wav.native(), text});
  ASSERT_TRUE(spoken && spoken->status.success()) << "espeak-ng failed";
  run_or_fail({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-i",
               wav.native(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac", path.native()});
}

double mean_volume_db(const fs::path& media) {
  auto out =
      run_process(real_ffmpeg(), std::vector<std::string>{"-nostdin", "-i", media.native(), "-af",
                                                          "volumedetect", "-f", "null", "-"});
  if (!out) return -1000;
  const std::size_t at = out->err.find("mean_volume: ");
  if (at == std::string::npos) return -1000;
  return std::stod(out->err.substr(at + 13));
}

void make_audio(const fs::path& path, double seconds, const std::string& encoder) {
  run_or_fail({"-v", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + seconds_text(seconds), "-ac", "1", "-c:a", encoder,
               path.native()});
}

void write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    ASSERT_TRUE(out.good()) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

MediaTools logging_tools(const fs::path& dir, const fs::path& log) {
  write_script(dir / "ffmpeg",
               "echo \"ffmpeg $*\" >> '" + log.native() + "'; exec /usr/bin/ffmpeg \"$@\"");
  write_script(dir / "ffprobe",
               "echo \"ffprobe $*\" >> '" + log.native() + "'; exec /usr/bin/ffprobe \"$@\"");
  return {dir / "ffmpeg", dir / "ffprobe"};
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace tessuro::test
