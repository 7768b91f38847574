/*
 * Tests where a generated subtitle file goes and how its paths are built. job_key turns a video
 * path into 16 hex digits, and path_with_extension swaps only the last name's extension.
 * has_srt_beside looks for a usable .srt next to a video, and original_copy_path builds a
 * language-tagged copy path but refuses tags that leave the folder. save_srt writes beside the
 * video first; when that target cannot be written it writes into a subtitles folder under the data
 * directory, and it reports an Io error only if both writes fail. Saved files are also read back
 * by the external readers in srt_readers.
 */
#include "formats/srt_placement.hpp"

#include <gtest/gtest.h>

#include "formats/srt.hpp"
#include "formats/srt_readers.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(JobKey, first_eight_bytes_of_the_sha256_of_the_path_text) {
  EXPECT_EQ(job_key("/videos/movie.mp4"), "2250f9a4a196dc62");
  // A name that is not UTF-8 is hashed as its text with U+FFFD in place of the bad bytes.
  EXPECT_EQ(job_key("/v/\xff.mp4"), "a4780339e15a8646");
}

TEST(PathWithExtension, replaces_the_extension_of_the_last_name) {
  struct Case {
    const char* path;
    const char* srt;
  };
  // The cases cover several dots (only the last extension goes), a trailing bare dot (replaced), a
  // leading dot (part of the name) and an uppercase extension (replaced like any other).
  const Case cases[] = {
      {"/v/movie.mp4", "/v/movie.srt"},
      {"/v/movie.tar.mp4", "/v/movie.tar.srt"},
      {"/v/movie", "/v/movie.srt"},
      {"/v/.hidden", "/v/.hidden.srt"},  // the only dot is the first character
      {"/v/.hidden.mkv", "/v/.hidden.srt"},
      {"/v/movie.", "/v/movie.srt"},
      {"/v.d/movie", "/v.d/movie.srt"},  // a dot in a folder name does not count
      {"movie.MP4", "movie.srt"},
  };
  // Streaming the input path into the failure message shows which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(path_with_extension(c.path, "srt"), fs::path(c.srt)) << c.path;
}

TEST(HasSrtBeside, only_a_readable_non_empty_file_counts) {
  TempDir dir;
  const auto video = dir / "movie.mp4";
  write_file(video, "v");
  EXPECT_FALSE(has_srt_beside(video));  // missing
  // An empty text leaves a zero-byte file, which does not count even though it exists and is
  // readable.
  write_file(dir / "movie.srt", "");
  EXPECT_FALSE(has_srt_beside(video));  // empty
  write_file(dir / "movie.srt", "1\n");
  EXPECT_TRUE(has_srt_beside(video));

  // Links are followed.
  write_file(dir / "real.srt", "1\n");
  // The link is named after the stem "linked", so for linked.mkv the file beside it is the link
  // itself; the video file never needs to exist for the check.
  fs::create_symlink(dir / "real.srt", dir / "linked.srt");
  EXPECT_TRUE(has_srt_beside(dir / "linked.mkv"));
  // The link points at a name that is never created, so following it finds nothing.
  fs::create_symlink(dir / "nowhere.srt", dir / "dangling.srt");
  EXPECT_FALSE(has_srt_beside(dir / "dangling.mkv"));

  // A video without an extension.
  write_file(dir / "clip.srt", "1\n");
  EXPECT_TRUE(has_srt_beside(dir / "clip"));
}

TEST(OriginalCopyPath, names_the_copy_by_language_and_refuses_other_folders) {
  EXPECT_EQ(original_copy_path("/v/movie.mkv", "ja"), fs::path("/v/movie.ja.srt"));
  EXPECT_EQ(original_copy_path("/v/movie", "ja"), fs::path("/v/movie.ja.srt"));
  // Tags holding parent steps, a path separator or an embedded NUL byte give nullopt instead of a
  // path.
  EXPECT_EQ(original_copy_path("/v/movie.mkv", "../../etc/x"), std::nullopt);
  EXPECT_EQ(original_copy_path("/v/movie.mkv", "a/b"), std::nullopt);
  // The explicit length of 4 keeps the NUL and the x after it; a plain C string would stop at the
  // NUL.
  EXPECT_EQ(original_copy_path("/v/movie.mkv", std::string("ja\0x", 4)), std::nullopt);
}

// Each test gets a fresh home holding a videos folder with one dummy video. The DataDirs are
// derived from that home, so fallback writes stay inside the temporary folder.
class SaveSrtTest : public testing::Test {
 protected:
  void SetUp() override {
    dirs_ = data_dirs_in_home(home_.path());
    fs::create_directories(videos_);
    write_file(video_, "not really a video");
  }

  // home_ is declared first so it is constructed before videos_ and video_, whose initialisers use
  // it; cues_ likewise precedes srt_.
  TempDir home_;
  DataDirs dirs_;
  fs::path videos_ = home_ / "videos";
  fs::path video_ = videos_ / "movie.mp4";
  const std::vector<Cue> cues_ = {{0, 1000, "Hello"}, {1500, 2500, "world"}};
  const std::string srt_ = format_srt(cues_);
};

TEST_F(SaveSrtTest, written_beside_the_video) {
  const auto saved = save_srt(dirs_, video_, srt_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, videos_ / "movie.srt");
  EXPECT_EQ(read_file(*saved), srt_);
  // The written bytes are checked against python3-srt and ffmpeg as well as compared to srt_.
  test::expect_readers_agree(*saved, cues_);

  // A video without an extension gets .srt appended instead of replacing anything.
  write_file(videos_ / "clip", "v");
  EXPECT_EQ(*save_srt(dirs_, videos_ / "clip", srt_), videos_ / "clip.srt");
}

TEST_F(SaveSrtTest, falls_back_to_the_data_folder_when_the_target_cannot_be_written) {
  // Tests run as root, so a read-only folder would not stop the write: a folder in the way does.
  const auto video = videos_ / "Holiday.2019.mkv";
  write_file(video, "v");
  // A directory sitting at the exact .srt path makes the write fail however permissions are set.
  fs::create_directories(videos_ / "Holiday.2019.srt");
  const auto saved = save_srt(dirs_, video, srt_);
  ASSERT_TRUE(saved) << display(saved.error());
  EXPECT_EQ(*saved,
            dirs_.data / "subtitles" / ("Holiday.2019-" + job_key(video).substr(0, 8) + ".srt"));
  EXPECT_EQ(read_file(*saved), srt_);
  test::expect_readers_agree(*saved, cues_);
}

TEST_F(SaveSrtTest, fails_with_io_only_when_the_fallback_fails_too) {
  fs::create_directories(videos_ / "movie.srt");
  // Both places are blocked: the .srt path is a directory, and the data folder is a regular file,
  // so no subtitles folder can be made under it.
  write_file(dirs_.data, "a file where the data folder should be");
  const auto saved = save_srt(dirs_, video_, srt_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(holds<errors::Io>(saved.error()));
}

}  // namespace
}  // namespace tessuro
