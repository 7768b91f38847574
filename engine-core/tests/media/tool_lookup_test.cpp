/*
 * Tests of find_tool and tool_in_dir. Each test writes small shell scripts into a temporary folder
 * and points TESSURO_FFMPEG_DIR and PATH at its subfolders through ScopedEnv, then checks which
 * path find_tool returns. The search order checked is the media folder first, then the variable's
 * folder, then the PATH entries from left to right. Folders, files without execute permission and
 * broken links are skipped, while a link to a program counts. Empty entries mean the current
 * folder, and with neither variable set only the two fixed install folders can match.
 */
#include "media/tool_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The script just exits 0. With executable false it gets mode 0644, so the file exists but cannot
// be run.
void make_tool(const fs::path& path, bool executable = true) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(FindTool, searches_media_folder_then_variable_then_path_in_order) {
  TempDir t;
  for (const char* d : {"media", "env", "p1", "p2"}) fs::create_directories(t / d);
  const std::string path_var = (t / "p1").string() + ":" + (t / "p2").string();
  ScopedEnv env("TESSURO_FFMPEG_DIR", (t / "env").c_str());
  ScopedEnv path("PATH", path_var.c_str());
  const std::optional<fs::path> media = t / "media";

  // Tools are added from the lowest-priority place upward, so each new one has to beat every one
  // placed before it: p2, then p1 (the earlier PATH entry), then the variable's folder, then the
  // media folder.
  make_tool(t / "p2/ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", media), t / "p2/ffmpeg");
  make_tool(t / "p1/ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", media), t / "p1/ffmpeg");
  make_tool(t / "env/ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", media), t / "env/ffmpeg");
  make_tool(t / "media/ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", media), t / "media/ffmpeg");
  // With no media folder passed in, the copy in the media folder is ignored and the variable's
  // folder wins.
  EXPECT_EQ(find_tool("ffmpeg", std::nullopt), t / "env/ffmpeg");
  // Nothing is cached: a tool that goes away is no longer found.
  fs::remove(t / "media/ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", media), t / "env/ffmpeg");
  // No ffprobe was placed in any searched folder, so nothing is found.
  EXPECT_EQ(find_tool("ffprobe", media), std::nullopt);
}

TEST(FindTool, folders_and_files_that_cannot_run_do_not_count) {
  TempDir t;
  fs::create_directories(t / "a/ffmpeg");  // a folder of that name
  make_tool(t / "b/ffmpeg", false);        // not executable
  make_tool(t / "c/real");
  fs::create_symlink(t / "c/real", t / "c/ffmpeg");  // a link to a program counts
  make_tool(t / "d/ffprobe");
  fs::create_symlink(t / "d/missing", t / "d/ffmpeg");  // a broken link does not
  // The folder, the non-executable file and the broken link all come before c on PATH. c/ffmpeg is
  // found only if all three are skipped.
  const std::string path_var = (t / "a").string() + ":" + (t / "b").string() + ":" +
                               (t / "d").string() + ":" + (t / "c").string();
  ScopedEnv env("TESSURO_FFMPEG_DIR", nullptr);
  ScopedEnv path("PATH", path_var.c_str());
  EXPECT_EQ(find_tool("ffmpeg", std::nullopt), t / "c/ffmpeg");
}

TEST(FindTool, empty_entries_mean_the_current_folder_and_trailing_slashes_are_kept) {
  TempDir t;
  make_tool(t / "ffprobe");
  const fs::path old = fs::current_path();
  fs::current_path(t.path());
  {
    // The current folder is t, so an empty variable yields the relative name "ffprobe", not an
    // absolute path.
    ScopedEnv env("TESSURO_FFMPEG_DIR", "");
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(find_tool("ffprobe", std::nullopt), fs::path("ffprobe"));
  }
  {
    ScopedEnv env("TESSURO_FFMPEG_DIR", nullptr);
    // The empty entry between the two colons also stands for the current folder.
    ScopedEnv path("PATH", "/nonexistent::/also-not");
    EXPECT_EQ(find_tool("ffprobe", std::nullopt), fs::path("ffprobe"));
  }
  // The working folder is restored before the last check, which uses absolute paths only.
  fs::current_path(old);
  // A folder given with a trailing slash still gives the tool directly inside it.
  EXPECT_EQ(tool_in_dir(t.path().string() + "/", "ffprobe"),
            fs::path(t.path().string() + "/ffprobe"));
}

TEST(FindTool, with_nothing_set_only_the_two_fixed_folders_are_tried) {
  ScopedEnv env("TESSURO_FFMPEG_DIR", nullptr);
  ScopedEnv path("PATH", nullptr);
  // Whether ffmpeg is installed in a fixed folder depends on the machine, so both outcomes are
  // accepted as long as a found path is one of the two.
  const auto found = find_tool("ffmpeg", std::nullopt);
  if (found) {
    EXPECT_TRUE(*found == "/opt/homebrew/bin/ffmpeg" || *found == "/usr/local/bin/ffmpeg")
        << *found;
  } else {
    EXPECT_FALSE(fs::exists("/usr/local/bin/ffmpeg"));
  }
}

}  // namespace
}  // namespace tessuro
