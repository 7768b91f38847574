/*
 * Test-side wrappers around the framework-free fixtures, plus process and file-descriptor probes
 * for the tests. Each wrapper turns an error value into a gtest assertion. Because the assertions
 * run inside helper functions, a failure ends only the helper, not the calling test. shared_video
 * keeps generated videos in a single temporary folder for the whole process.
 */
#include "pipeline/media_fixtures.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/process.hpp"
#include "support/temp_dir.hpp"

namespace tessuro::test {

namespace fs = std::filesystem;

namespace {

void run_or_fail(const std::vector<std::string>& args) {
  const Status ran = fixtures::run_tool(real_ffmpeg(), args);
  ASSERT_TRUE(ran) << display(ran.error());
}

// std::to_string prints six decimals, so 1.5 becomes "1.500000", which ffmpeg accepts as a
// duration.
std::string seconds_text(double s) {
  return std::to_string(s);
}

}  // namespace

void make_video(const fs::path& path, const VideoRecipe& recipe) {
  const Status made = fixtures::make_video(path, recipe);
  ASSERT_TRUE(made) << display(made.error());
}

fs::path shared_video(const VideoRecipe& recipe, const std::string& extension) {
  static TempDir cache;
  static std::mutex mutex;
  // Every recipe field goes into the file name, so equal recipes hit the same file. The defaults
  // give "2.000000-32x24-5-mpeg4-64k-44100-aac.mkv".
  std::string name = std::to_string(recipe.seconds) + "-" + recipe.size + "-" +
                     std::to_string(recipe.rate) + "-" + recipe.video_encoder + recipe.preset +
                     "-" + recipe.audio_bitrate + "-" + std::to_string(recipe.sample_rate) +
                     (recipe.noise ? "-noise" : "");
  for (const std::string& a : recipe.audio) name += "-" + a;
  fs::path path = cache / (name + "." + extension);
  // The lock stops two threads from writing the same cached file at once; the second thread then
  // finds it and reuses it.
  std::lock_guard lock(mutex);
  if (!fs::exists(path)) test::make_video(path, recipe);
  return path;
}

void make_spoken_video(const fs::path& path, const std::string& text) {
  const fs::path wav = fs::path(path).replace_extension("wav");
  const Status spoken = fixtures::run_tool("/usr/bin/espeak-ng", {"-w", wav.native(), text});
  ASSERT_TRUE(spoken) << display(spoken.error());
  // testsrc has no duration here, so -shortest ends the video when the spoken wav ends.
  run_or_fail({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-i",
               wav.native(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac", path.native()});
}

double mean_volume_db(const fs::path& media) {
  auto out =
      run_process(real_ffmpeg(), std::vector<std::string>{"-nostdin", "-i", media.native(), "-af",
                                                          "volumedetect", "-f", "null", "-"});
  // -1000 dB is the answer both when ffmpeg cannot run and when it reports no volume.
  if (!out) return -1000;
  const std::size_t at = out->err.find("mean_volume: ");
  if (at == std::string::npos) return -1000;
  // 13 is the length of "mean_volume: "; stod reads the number and stops at the " dB" after it.
  return std::stod(out->err.substr(at + 13));
}

void make_audio(const fs::path& path, double seconds, const std::string& encoder) {
  run_or_fail({"-v", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + seconds_text(seconds), "-ac", "1", "-c:a", encoder,
               path.native()});
}

void write_script(const fs::path& path, const std::string& body) {
  const Status written = fixtures::write_script(path, body);
  ASSERT_TRUE(written) << display(written.error());
}

MediaTools logging_tools(const fs::path& dir, const fs::path& log) {
  // The log path is single-quoted into the script, and exec hands the real tool the script's pid
  // and all of its arguments.
  write_script(dir / "ffmpeg",
               "echo \"ffmpeg $*\" >> '" + log.native() + "'; exec /usr/bin/ffmpeg \"$@\"");
  write_script(dir / "ffprobe",
               "echo \"ffprobe $*\" >> '" + log.native() + "'; exec /usr/bin/ffprobe \"$@\"");
  return {dir / "ffmpeg", dir / "ffprobe"};
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  std::error_code ec;
  // Any error ends the count; it returns what was counted so far, or 0 if the folder cannot be
  // opened.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

pid_t read_pid(const fs::path& file) {
  return static_cast<pid_t>(std::stol(read_file(file)));
}

bool process_gone(pid_t pid) {
  // Signal 0 only checks that the pid exists. Any error other than ESRCH, such as EPERM, counts as
  // still present.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  // The state letter follows the last ')', because the command name in parentheses may itself
  // contain ')'. An unreadable stat means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
  // 1000 polls of 10 ms wait about ten seconds before the kill.
  for (int i = 0; i < 1000; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return false;
}

}  // namespace tessuro::test
