#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes.hpp"

namespace tessuro::shell::test {
namespace {

namespace fs = std::filesystem;
using tessuro::test::read_file;
using tessuro::test::write_file;

class FileCommandsTest : public CommandsTest {};

TEST_F(FileCommandsTest, open_url_hands_on_only_https_addresses) {
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://", true},
      {"https://elevenlabs.io/app/sign-up", true},
      {"http://example.org", false},
      {"HTTPS://example.org", false},
      {"Https://example.org", false},
      {" https://example.org", false},
      {"https:/", false},  // 7 bytes
      {"", false},
      {"file:///etc/passwd", false},
      {"/home/me/a.srt", false},
  };
  for (const auto& c : cases) {
    opener_.calls.clear();
    const Reply reply = call("open_url", {{"url", c.url}});
    EXPECT_EQ(reply.ok, c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(opener_.calls, std::vector<std::string>{"uri " + c.url});
    } else {
      EXPECT_EQ(reply.text, "Only https links can be opened") << c.url;
      EXPECT_TRUE(opener_.calls.empty()) << c.url;
    }
  }
}

TEST_F(FileCommandsTest, opener_failures_are_answered_with_its_text) {
  opener_.failure = "No application is registered for this file";
  const fs::path file = files_.path() / "a.srt";
  write_file(file, "x");
  for (const auto& [name, args] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"open_url", {{"url", "https://x.example"}}},
           {"open_file", {{"path", file.string()}}},
           {"reveal", {{"path", file.string()}}}}) {
    const Reply reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.text, "No application is registered for this file") << name;
  }
}

TEST_F(FileCommandsTest, open_file_checks_nothing_itself) {
  const fs::path folder = files_.path() / "sub";
  fs::create_directory(folder);
  EXPECT_EQ(value_of(call("open_file", {{"path", folder.string()}})), nullptr);
  EXPECT_EQ(value_of(call("open_file", {{"path", "/no/such/file.srt"}})), nullptr);
  EXPECT_EQ(opener_.calls,
            (std::vector<std::string>{"path " + folder.string(), "path /no/such/file.srt"}));
  // Read only up to the NUL, the path would name another file.
  const Reply nul = call("open_file", {{"path", std::string("/tmp/a\0b", 8)}});
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(opener_.calls.size(), 2u);
}

TEST_F(FileCommandsTest, reveal_refuses_before_the_file_manager_is_asked) {
  const fs::path file = files_.path() / "a.srt";
  write_file(file, "x");
  const struct {
    const char* name;
    std::string path;
    const char* error;
  } refused[] = {
      {"empty", "", "There is no file to show"},
      {"NUL", (file.string() + std::string("\0x", 2)), "A file name can't hold a NUL character"},
      {"deleted after listing", (files_.path() / "gone.srt").string(),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    const Reply reply = call("reveal", {{"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.text, c.error) << c.name;
  }
  EXPECT_TRUE(opener_.calls.empty());

  EXPECT_EQ(value_of(call("reveal", {{"path", file.string()}})), nullptr);
  // A relative path is taken from the current folder and handed on whole.
  const fs::path previous = fs::current_path();
  fs::current_path(files_.path());
  const Reply relative = call("reveal", {{"path", "a.srt"}});
  fs::current_path(previous);
  EXPECT_EQ(value_of(relative), nullptr);
  EXPECT_EQ(opener_.calls,
            (std::vector<std::string>{"reveal " + file.string(), "reveal " + file.string()}));
}

TEST_F(FileCommandsTest, save_copy_replaces_and_reports_system_errors) {
  const fs::path from = files_.path() / "a.srt";
  const fs::path to = files_.path() / "b.srt";
  write_file(from, "new subtitles");
  write_file(to, "old, longer content that must go");
  EXPECT_EQ(value_of(call("save_copy", {{"from", from.string()}, {"to", to.string()}})), nullptr);
  EXPECT_EQ(read_file(to), "new subtitles");

  const fs::path gone = files_.path() / "gone.srt";
  const fs::path no_dir = files_.path() / "no/dir/b.srt";
  const fs::path folder = files_.path() / "folder";
  fs::create_directory(folder);
  // Each failure names the file it is about: the one read or the one written.
  const struct {
    const char* name;
    std::string from, to;
    std::string error;
  } failures[] = {
      {"source missing", gone.string(), to.string(),
       "Couldn't read " + gone.string() + ": No such file or directory (os error 2)"},
      {"destination folder missing", from.string(), no_dir.string(),
       "Couldn't save a copy to " + no_dir.string() + ": No such file or directory (os error 2)"},
      {"source a folder", files_.path().string(), (files_.path() / "c.srt").string(),
       "Couldn't read " + files_.path().string() + ": Is a directory (os error 21)"},
      {"destination a folder", from.string(), folder.string(),
       "Couldn't save a copy to " + folder.string() + ": Is a directory (os error 21)"},
      {"NUL in the destination", from.string(), to.string() + std::string("\0", 1),
       "A file name can't hold a NUL character"},
  };
  for (const auto& c : failures) {
    const Reply reply = call("save_copy", {{"from", c.from}, {"to", c.to}});
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.text, c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(files_.path() / "no"));
  EXPECT_EQ(read_file(to), "new subtitles");
}

TEST_F(FileCommandsTest, save_copy_onto_the_file_itself_keeps_its_bytes) {
  const fs::path srt = files_.path() / "a.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  fs::create_hard_link(srt, files_.path() / "hard.srt");
  fs::create_symlink(srt, files_.path() / "soft.srt");
  for (const fs::path& to : {srt, files_.path() / "." / "a.srt", files_.path() / "hard.srt",
                             files_.path() / "soft.srt"}) {
    EXPECT_EQ(value_of(call("save_copy", {{"from", srt.string()}, {"to", to.string()}})), nullptr)
        << to;
    EXPECT_EQ(read_file(srt), "1\n00:00:00,000 --> 00:00:01,000\nhello\n") << to;
  }
}

}  // namespace
}  // namespace tessuro::shell::test
