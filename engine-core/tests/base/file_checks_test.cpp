#include "base/file_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileChecks, each_path_is_answered_a_file_or_not_links_followed) {
  test::TempDir dir;
  test::write_file(dir / "real.srt", "x");
  fs::create_directories(dir / "folder.srt");
  fs::create_symlink(dir / "real.srt", dir / "link.srt");
  fs::create_symlink(dir / "gone.srt", dir / "broken.srt");
  using Answer = FileChecks::Answer;
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {{"real.srt", Answer::file},       {"missing.srt", Answer::not_file},
                        {"folder.srt", Answer::not_file}, {"link.srt", Answer::file},
                        {"broken.srt", Answer::not_file}, {"real.srt/x", Answer::not_file}};
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(dir / c.name);
  paths.emplace_back("relative-and-missing.srt");
  std::vector<const fs::path*> asked;
  asked.reserve(paths.size());
  for (const fs::path& p : paths) asked.push_back(&p);
  FileChecks checks;
  for (int call = 0; call < 3; ++call) {
    const std::vector<Answer> answers = checks.are_files(asked, 20s);
    ASSERT_EQ(answers.size(), paths.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answers[i], cases[i].answer) << cases[i].name << ", call " << call;
    }
    EXPECT_EQ(answers.back(), Answer::not_file);
  }
  EXPECT_TRUE(checks.are_files({}, 20s).empty());
}

}  // namespace
}  // namespace tessuro
