#include "base/file_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = FileChecks::Answer;

std::vector<const fs::path*> pointers(const std::vector<fs::path>& paths) {
  std::vector<const fs::path*> out;
  out.reserve(paths.size());
  for (const fs::path& p : paths) out.push_back(&p);
  return out;
}

TEST(FileChecks, each_path_is_answered_a_file_or_not_links_followed) {
  test::TempDir dir;
  test::write_file(dir / "real.srt", "x");
  fs::create_directories(dir / "folder.srt");
  fs::create_symlink(dir / "real.srt", dir / "link.srt");
  fs::create_symlink(dir / "gone.srt", dir / "broken.srt");
  fs::create_symlink("real.srt", dir / "relative link.srt");
  fs::create_symlink("../" + dir.path().filename().native() + "/link.srt", dir / "chain.srt");
  fs::create_symlink("loop.srt", dir / "loop.srt");
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {{"real.srt", Answer::file},          {"missing.srt", Answer::gone},
                        {"folder.srt", Answer::not_file},    {"link.srt", Answer::file},
                        {"relative link.srt", Answer::file}, {"chain.srt", Answer::file},
                        {"broken.srt", Answer::gone},        {"loop.srt", Answer::unknown},
                        {"real.srt/x", Answer::gone},        {"no folder/x.srt", Answer::gone}};
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(dir / c.name);
  paths.emplace_back("relative-and-missing.srt");
  FileChecks checks;
  for (int call = 0; call < 3; ++call) {
    const std::vector<FileChecks::Checked> answers = checks.are_files(pointers(paths), 20s);
    ASSERT_EQ(answers.size(), paths.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answers[i].answer, cases[i].answer) << cases[i].name << ", call " << call;
      EXPECT_TRUE(answers[i].fresh) << cases[i].name << ", call " << call;
    }
    EXPECT_EQ(answers.back().answer, Answer::gone);
  }
  EXPECT_TRUE(checks.are_files({}, 20s).empty());
}

// A check that fails says nothing of the file: a mount whose every lookup fails with EIO (a
// failing disk, a stale network handle) or EACCES (a folder the engine may not search), at its
// root, in a folder of it, and through a link, answers "could not tell", never "gone".
TEST(FileChecks, a_lookup_that_fails_could_not_tell) {
  for (const int error : {EIO, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    test::StalledMount mount(test::FailingLookups{error});
    if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
    test::TempDir home;
    fs::create_symlink(mount.path() / "show/a.srt", home / "linked.srt");
    fs::create_directory_symlink(mount.path() / "show", home / "show");
    const std::vector<fs::path> paths = {mount.path() / "a.srt", mount.path() / "show/a.srt",
                                         mount.path() / "show/season 1/a.srt", home / "linked.srt",
                                         home / "show/b.srt"};
    FileChecks checks;
    for (int call = 0; call < 2; ++call) {
      const std::vector<FileChecks::Checked> answers = checks.are_files(pointers(paths), 20s);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(answers[i].answer, Answer::unknown) << paths[i] << ", call " << call;
        EXPECT_TRUE(answers[i].fresh) << paths[i] << ", call " << call;
      }
    }
  }
}

// A check that a call did not wait for answers a later call, but not as that call's own: a
// folder first found missing, then reached (a drive plugged back in) on a mount that hangs,
// keeps its earlier answer, not fresh; an answer that a check of the call itself gave is.
TEST(FileChecks, an_answer_from_an_earlier_call_is_not_fresh) {
  test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  test::TempDir home;
  fs::create_directory_symlink(home / "not there", home / "drive");
  const std::vector<fs::path> paths = {home / "drive/show/a.srt", home / "drive/b.srt"};
  FileChecks checks;
  std::vector<FileChecks::Checked> answers = checks.are_files(pointers(paths), 20s);
  for (const FileChecks::Checked& checked : answers) {
    EXPECT_EQ(checked.answer, Answer::gone);
    EXPECT_TRUE(checked.fresh);
  }
  fs::remove(home / "drive");
  fs::create_directory_symlink(mount.path(), home / "drive");
  for (int call = 0; call < 3; ++call) {
    answers = checks.are_files(pointers(paths), 200ms);
    for (const FileChecks::Checked& checked : answers) {
      EXPECT_EQ(checked.answer, Answer::gone) << "call " << call;
      EXPECT_FALSE(checked.fresh) << "call " << call;
    }
  }
  EXPECT_TRUE(mount.wait_for_lookup(10s));
  mount.release();
}

}  // namespace
}  // namespace tessuro
