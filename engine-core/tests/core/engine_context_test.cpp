/*
 * Tests job_context, which gathers what one job needs from an engine: the ffmpeg and ffprobe
 * paths, config.toml read afresh with defaults filled in, the data folders, the secret store and a
 * recorded_elsewhere callback. The fixture gives each test a temp home with a locked data folder,
 * a PATH holding only a temp bin folder, TESSURO_FFMPEG_DIR unset and the file secret store, so
 * only tools the test creates can be found. Each call looks everything up again, so changes made
 * between calls show in the next context, while an earlier context keeps what it read.
 */
#include "core/engine_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tessuro/engine.hpp>

#include "core/engine_state.hpp"
#include "settings/config.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

void make_tool(const fs::path& path) {
  // Any executable file will do here: the script only exits 0, and mode 0755 makes it executable.
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

class JobContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip text says a tool in one of these folders is found whatever PATH holds, so the
    // missing-tool expectations could not hold on such a machine.
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin"}) {
      if (fs::exists(fs::path(fixed) / "ffmpeg") || fs::exists(fs::path(fixed) / "ffprobe")) {
        GTEST_SKIP() << "a media tool in " << fixed << " would always be found";
      }
    }
  }

  Engine make_engine(std::optional<fs::path> media_dir = std::nullopt) {
    // value() assumes the lock on the fresh data folder is taken; media_dir is the folder searched
    // ahead of PATH.
    return Engine(lock_data_folder(dirs_).value(), std::move(media_dir), nullptr,
                  load_library(dirs_));
  }

  TempDir home_;
  // Built from home_, so home_ must be declared before it.
  DataDirs dirs_ = data_dirs_in_home(home_.path());
  TempDir bin_;
  // PATH is reduced to bin_ for the test's life; bin_ is declared first so its path exists when
  // this is built.
  ScopedEnv path_{"PATH", bin_.path().c_str()};
  // Unset, so no folder outside the test is searched first.
  ScopedEnv ffmpeg_dir_{"TESSURO_FFMPEG_DIR", nullptr};
  ScopedEnv store_{"TESSURO_SECRET_STORE", "file"};
};

TEST_F(JobContextTest, a_missing_tool_is_named_ffmpeg_first) {
  Engine engine = make_engine();
  auto context = job_context(engine);
  ASSERT_FALSE(context);
  // With neither tool present, ffmpeg is the one reported.
  EXPECT_EQ(display(context.error()),
            "ffmpeg was not found. Install ffmpeg or set TESSURO_FFMPEG_DIR");
  make_tool(bin_ / "ffmpeg");
  context = job_context(engine);
  ASSERT_FALSE(context);
  EXPECT_EQ(display(context.error()),
            "ffprobe was not found. Install ffmpeg or set TESSURO_FFMPEG_DIR");
  // Installed while running: the next job finds it.
  make_tool(bin_ / "ffprobe");
  // Nothing was cached by the failed calls: the tool made since is found now.
  context = job_context(engine);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->tools.ffmpeg, bin_ / "ffmpeg");
  EXPECT_EQ(context->tools.ffprobe, bin_ / "ffprobe");
}

TEST_F(JobContextTest, the_media_tool_folder_is_searched_first) {
  TempDir media;
  make_tool(bin_ / "ffmpeg");
  make_tool(bin_ / "ffprobe");
  make_tool(media / "ffprobe");
  Engine engine = make_engine(media.path());
  const auto context = job_context(engine);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->tools.ffmpeg, bin_ / "ffmpeg");
  // Each tool is looked up on its own: ffprobe comes from the media folder, while ffmpeg, absent
  // there, falls back to PATH.
  EXPECT_EQ(context->tools.ffprobe, media / "ffprobe");
}

TEST_F(JobContextTest, settings_are_read_afresh_for_each_job) {
  make_tool(bin_ / "ffmpeg");
  make_tool(bin_ / "ffprobe");
  Engine engine = make_engine();
  auto first = job_context(engine);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->config, fill_config_defaults(Config{}));
  EXPECT_EQ(first->dirs.data, dirs_.data);
  EXPECT_TRUE(first->secrets.use_file);
  EXPECT_EQ(first->secrets.path, dirs_.config / "credentials.toml");

  write_file(dirs_.config / "config.toml", "[transcribe]\nprovider = \"openai\"\n");
  auto second = job_context(engine);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config.transcribe.provider, "openai");
  // The first context keeps the settings it read; only contexts made later see the change.
  EXPECT_EQ(first->config.transcribe.provider, "elevenlabs");

  // An unterminated table header, so the file no longer parses.
  write_file(dirs_.config / "config.toml", "[transcribe\n");
  auto broken = job_context(engine);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(holds<errors::Settings>(broken.error()));
  EXPECT_TRUE(display(broken.error())
                  .starts_with((dirs_.config / "config.toml").string() + " is not valid: "))
      << display(broken.error());
}

TEST_F(JobContextTest, recorded_elsewhere_asks_the_library_at_the_time_of_the_call) {
  make_tool(bin_ / "ffmpeg");
  make_tool(bin_ / "ffprobe");
  Engine engine = make_engine();
  const auto context = job_context(engine);
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->recorded_elsewhere);
  // Nothing is recorded yet, so no other video claims the subtitle.
  EXPECT_FALSE(context->recorded_elsewhere("/v/movie.en.srt", "/v/movie.mkv"));
  // Recorded after the context was made: the save-time question still sees it.
  lock_engine(engine)->library.items.push_back(
      LibraryItem{"1", "/v/movie.en.mkv", "/v/movie.en.srt", 1, 2.0, "", ""});
  EXPECT_TRUE(context->recorded_elsewhere("/v/movie.en.srt", "/v/movie.mkv"));
  // The subtitle path is matched by components, so a doubled slash still finds the item.
  EXPECT_TRUE(context->recorded_elsewhere("/v//movie.en.srt", "/v/movie.mkv")) << "by components";
  // The item whose video is the one asked about does not count as elsewhere.
  EXPECT_FALSE(context->recorded_elsewhere("/v/movie.en.srt", "/v/movie.en.mkv")) << "its own";
  EXPECT_FALSE(context->recorded_elsewhere("/v/movie.srt", "/v/movie.mkv"));
}

}  // namespace
}  // namespace tessuro
