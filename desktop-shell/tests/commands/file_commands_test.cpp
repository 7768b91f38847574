#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <tessuro/job_queue.hpp>

#include "commands/command_worker.hpp"
#include "commands/file_lines.hpp"
#include "commands/file_steps.hpp"
#include "commands/partial_copies.hpp"
#include "fakes.hpp"
#include "support/private_mounts.hpp"
#include "support/stalled_mount.hpp"

namespace tessuro::shell::test {
namespace {

namespace fs = std::filesystem;
using tessuro::test::read_file;
using tessuro::test::write_file;

class FileCommandsTest : public CommandsTest {
 protected:
  // Calls on files run on `line`, as in the program, instead of on the caller.
  void run_files_on(CommandWorker& line) {
    context_.file_line = [&line](const std::vector<std::string>&, std::function<void()> task) {
      line.post(std::move(task));
    };
  }
};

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
  const fs::path pipe = files_.path() / "pipe.srt";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A file whose read fails at its first byte.
  const std::string unreadable = "/proc/self/mem";
  // Each failure names the file it is about: the one read or the one written; what is wrong
  // with a file that is not a regular one is told without opening it (a pipe would wait for a
  // writer).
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
      {"source a pipe", pipe.string(), to.string(),
       "Couldn't read " + pipe.string() + ": not a regular file"},
      {"source a device", "/dev/null", to.string(), "Couldn't read /dev/null: not a regular file"},
      {"destination a pipe", from.string(), pipe.string(),
       "Couldn't save a copy to " + pipe.string() + ": not a regular file"},
      {"source failing part-way", unreadable, to.string(),
       "Couldn't read " + unreadable + ": Input/output error (os error 5)"},
  };
  for (const auto& c : failures) {
    const Reply reply = call("save_copy", {{"from", c.from}, {"to", c.to}});
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.text, c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(files_.path() / "no"));
  // A failed copy leaves the destination as it was, and nothing beside it.
  EXPECT_EQ(read_file(to), "new subtitles");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(files_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.srt", "b.srt", "folder", "pipe.srt"}));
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

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileCommandsTest, save_copy_onto_a_link_writes_into_the_file_it_leads_to) {
  const fs::path from = files_.path() / "a.srt";
  write_file(from, "new subtitles");
  const fs::path here = files_.path() / "here";
  const fs::path there = files_.path() / "there";
  fs::create_directories(here);
  fs::create_directories(there / "deeper");
  // Each link is made in `here` and leads, maybe through another link, to a file in `there`.
  const struct {
    const char* name;
    std::string link;
    std::vector<std::pair<fs::path, fs::path>> links;  // link, what it holds
    fs::path file;                                     // the file it leads to
  } cases[] = {
      {"absolute", "abs.srt", {{here / "abs.srt", there / "abs.srt"}}, there / "abs.srt"},
      {"relative", "rel.srt", {{here / "rel.srt", "../there/rel.srt"}}, there / "rel.srt"},
      {"through a second link",
       "chain.srt",
       {{here / "chain.srt", here / "next.srt"}, {here / "next.srt", "../there/chain.srt"}},
       there / "chain.srt"},
      {"through a linked folder",
       "in-folder.srt",
       {{here / "in-folder.srt", "../there/linked/in-folder.srt"}, {there / "linked", "deeper"}},
       there / "deeper" / "in-folder.srt"},
  };
  for (const auto& c : cases) {
    write_file(c.file, "an earlier copy");
    for (const auto& [link, holds] : c.links) fs::create_symlink(holds, link);
    const fs::path to = here / c.link;
    EXPECT_EQ(value_of(call("save_copy", {{"from", from.string()}, {"to", to.string()}})), nullptr)
        << c.name;
    EXPECT_EQ(read_file(c.file), "new subtitles") << c.name;
    for (const auto& [link, holds] : c.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << c.name << " " << link;
      EXPECT_EQ(fs::read_symlink(link), holds) << c.name;
    }
  }
  // Nothing was left beside the links or the files.
  EXPECT_EQ(names_in(here), (std::vector<std::string>{"abs.srt", "chain.srt", "in-folder.srt",
                                                      "next.srt", "rel.srt"}));
  EXPECT_EQ(names_in(there),
            (std::vector<std::string>{"abs.srt", "chain.srt", "deeper", "linked", "rel.srt"}));
  EXPECT_EQ(names_in(there / "deeper"), std::vector<std::string>{"in-folder.srt"});
}

TEST_F(FileCommandsTest, save_copy_refuses_a_link_to_nothing_and_leaves_it) {
  const fs::path from = files_.path() / "a.srt";
  write_file(from, "new subtitles");
  const fs::path link = files_.path() / "link.srt";
  const fs::path gone = files_.path() / "gone" / "b.srt";
  fs::create_symlink(gone, link);
  const Reply refused = call("save_copy", {{"from", from.string()}, {"to", link.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Couldn't save a copy to " + link.string() + ": it is a link to " +
                              gone.string() + ", which does not exist");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), gone);
  EXPECT_FALSE(fs::exists(files_.path() / "gone"));
  EXPECT_EQ(names_in(files_.path()), (std::vector<std::string>{"a.srt", "link.srt"}));
  // Saved under another name, the copy is made.
  const fs::path other = files_.path() / "b.srt";
  EXPECT_EQ(value_of(call("save_copy", {{"from", from.string()}, {"to", other.string()}})),
            nullptr);
  EXPECT_EQ(read_file(other), "new subtitles");
}

TEST_F(FileCommandsTest, save_copy_takes_names_as_long_as_the_file_system_allows) {
  const fs::path from = files_.path() / "a.srt";
  write_file(from, "new subtitles");
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\u5b57";  // 3 bytes each
  const struct {
    const char* name;
    std::string file;
    bool there;  // the name is taken already
  } cases[] = {
      {"255 bytes", std::string(251, 'a') + ".srt", false},
      {"255 bytes, replaced", std::string(251, 'b') + ".srt", true},
      {"80 CJK characters", cjk + ".srt", false},
      {"80 CJK characters, replaced", cjk + ".en.srt", true},
      {"255 bytes of CJK and more", cjk + "\u5b57\u5b57\u5b57" + "ab.srt", true},
  };
  std::vector<std::string> made{"a.srt"};
  for (const auto& c : cases) {
    ASSERT_LE(c.file.size(), 255u) << c.name;
    const fs::path to = files_.path() / c.file;
    if (c.there) write_file(to, "an earlier copy");
    const Reply reply = call("save_copy", {{"from", from.string()}, {"to", to.string()}});
    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.text;
    EXPECT_EQ(read_file(to), "new subtitles") << c.name;
    made.push_back(c.file);
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(names_in(files_.path()), made);
}

// Whether `folder`'s file system makes unnamed files, which nothing is left of when the process
// goes.
bool makes_unnamed_files(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(FileCommandsTest, a_copy_whose_process_is_killed_part_way_leaves_nothing_beside_its_target) {
  tessuro::test::StalledMount mount(tessuro::test::StalledReads{"film.srt", 100'000});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  if (!makes_unnamed_files(files_.path())) GTEST_SKIP() << "no O_TMPFILE in " << files_.path();
#if defined(__SANITIZE_THREAD__)
  // The forked copy starts its helper thread, which the thread sanitizer refuses after a fork
  // of a threaded process; the default and address-sanitizer builds run this test.
  GTEST_SKIP() << "no threads after fork under the thread sanitizer";
#endif
  const fs::path to = files_.path() / "copy.srt";
  write_file(to, "an earlier copy");
  const std::string from = (mount.path() / "film.srt").string();
  // The child gets a copy of the file pool as the fork finds it: a thread of an earlier test
  // still ending there could hold its lock, which no thread of the child would ever let go.
  for (int waited = 0; file_threads() != 0 && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A process of its own, held in the copy by the mount, then killed as by a crash.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)call("save_copy", {{"from", from}, {"to", to.string()}});
    for (;;) ::pause();
  }
  const bool held = mount.wait_for_lookup(std::chrono::seconds(30));
  EXPECT_EQ(names_in(files_.path()), std::vector<std::string>{"copy.srt"});
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // A read the server has taken ends only with its answer; then the child dies at once.
  mount.resume();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(held) << "the copy never reached the stalled read";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names_in(files_.path()), std::vector<std::string>{"copy.srt"});
  EXPECT_EQ(read_file(to), "an earlier copy");
}

// From here on this process's opens of an unnamed file fail as on a file system that makes
// none (FUSE, NFS, SMB, vfat): the copy then writes under a hidden name beside its target.
bool refuse_unnamed_files() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The kernel's bit alone: O_TMPFILE also holds O_DIRECTORY, which every listing opens with.
  constexpr std::uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
  // The low half of the flags argument (little-endian).
  constexpr std::uint32_t kFlags = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
  std::array<sock_filter, 9> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
  }};
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST_F(FileCommandsTest,
       a_copy_killed_part_way_without_unnamed_files_is_cleared_at_the_next_start) {
  tessuro::test::StalledMount mount(tessuro::test::StalledReads{"film.srt", 100'000});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no threads after fork under the thread sanitizer";
#endif
  const fs::path share = files_.path() / "share";
  fs::create_directory(share);
  const fs::path to = share / "copy.srt";
  write_file(to, "an earlier copy");
  const fs::path records = partial_copy_records_in(dirs().data);
  keep_partial_copy_records(records);
  const std::string from = (mount.path() / "film.srt").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!refuse_unnamed_files()) ::_exit(3);
    (void)call("save_copy", {{"from", from}, {"to", to.string()}});
    for (;;) ::pause();
  }
  keep_partial_copy_records({});
  const bool held = mount.wait_for_lookup(std::chrono::seconds(30));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  mount.resume();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(held) << "the copy never reached the stalled read (status " << status << ")";
  EXPECT_TRUE(WIFSIGNALED(status));
  // Killed, it left its hidden file beside the target, and the record naming it.
  const std::vector<std::string> left = names_in(share);
  ASSERT_EQ(left.size(), 2U) << ::testing::PrintToString(left);
  const std::string part = (share / left.front()).string();
  EXPECT_TRUE(left.front().starts_with(fmt::format(".tessuro-{:x}-", child))) << part;
  EXPECT_EQ(left.back(), "copy.srt");
  EXPECT_EQ(names_in(records).size(), 1U);
  // The next start clears both; the target is as it was.
  const ClearedCopies cleared = clear_interrupted_copies(records, kFileBound);
  EXPECT_EQ(cleared.removed, std::vector<std::string>{part});
  EXPECT_EQ(names_in(share), std::vector<std::string>{"copy.srt"});
  EXPECT_EQ(read_file(to), "an earlier copy");
  EXPECT_EQ(names_in(records), std::vector<std::string>{});
}

TEST_F(FileCommandsTest, a_copy_given_up_lands_nowhere_when_its_source_answers_again) {
  tessuro::test::StalledMount mount(tessuro::test::StalledReads{"film.srt", 100'000});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  CommandWorker file_line;  // started after the mount, in its namespace
  run_files_on(file_line);
  const fs::path to = files_.path() / "copy.srt";
  write_file(to, "an earlier copy");
  const std::string from = (mount.path() / "film.srt").string();
  const auto save = [&] {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(dispatch_command(context_, "save_copy", {{"from", from}, {"to", to.string()}},
                                 std::make_unique<RecordingResponder>(answers)));
    EXPECT_TRUE(answers->wait(std::chrono::seconds(30)));
    return answers;
  };
  const auto given_up = save();
  EXPECT_FALSE(given_up->ok);
  EXPECT_EQ(given_up->text, from + " did not answer within 2 seconds");
  // The rest of the file comes: the copy left waiting could end, but the person was told it
  // was not saved.
  mount.resume();
  ASSERT_TRUE(mount.wait_for_release(std::chrono::seconds(30)));
  EXPECT_EQ(read_file(to), "an earlier copy");
  EXPECT_EQ(names_in(files_.path()), std::vector<std::string>{"copy.srt"});
  // Asked again, it is copied whole.
  const auto again = save();
  EXPECT_TRUE(again->ok) << again->text;
  EXPECT_EQ(read_file(to), std::string(100'000, 'x'));
}

TEST_F(FileCommandsTest, a_copy_that_stops_answering_part_way_leaves_the_destination_as_it_was) {
  tessuro::test::StalledMount mount(tessuro::test::StalledReads{"film.srt", 100'000});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  CommandWorker file_line;  // started after the mount, in its namespace
  run_files_on(file_line);
  const fs::path to = files_.path() / "copy.srt";
  write_file(to, "an earlier copy");
  const std::string from = (mount.path() / "film.srt").string();
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(files_.path())) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  };
  auto answers = std::make_shared<Answers>();
  ASSERT_TRUE(dispatch_command(context_, "save_copy", {{"from", from}, {"to", to.string()}},
                               std::make_unique<RecordingResponder>(answers)));
  ASSERT_TRUE(answers->wait(std::chrono::seconds(30)));
  EXPECT_FALSE(answers->ok);
  EXPECT_EQ(answers->text, from + " did not answer within 2 seconds");
  EXPECT_TRUE(mount.wait_for_lookup(std::chrono::seconds(1)));
  // Its first part written, where nobody sees it; the destination is as it was.
  EXPECT_EQ(names(), std::vector<std::string>{"copy.srt"});
  EXPECT_EQ(read_file(to), "an earlier copy");
  // Once the read fails, the copy left waiting removes what it had written.
  mount.release();
  for (int i = 0; i < 2000 && names().size() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"copy.srt"});
  EXPECT_EQ(read_file(to), "an earlier copy");
}

// A folder on a mount that stopped answering, and the file lines and list line as the shell
// runs them. The lines start after the mount, in its namespace.
class StalledFolderTest : public CommandsTest {
 protected:
  StalledFolderTest() {
    context_.file_line = [this](const std::vector<std::string>& paths, std::function<void()> task) {
      file_lines_.post(paths, std::move(task));
    };
    context_.list_line = [this](std::function<void()> task) { list_line_.post(std::move(task)); };
    write_file(local_srt_, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  }
  ~StalledFolderTest() override {
    // The calls left waiting on the mount fail once it goes; their helpers then let go of the
    // engine before the fixture does.
    mount_.release();
    (void)helpers_ended();
  }
  // Whether every helper that holds the engine has let go of it.
  bool helpers_ended() {
    for (int i = 0; i < 2000 && engine_.use_count() > holders_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return engine_.use_count() == holders_;
  }
  void SetUp() override {
    if (!mount_.unavailable().empty()) GTEST_SKIP() << mount_.unavailable();
  }
  // Sent as the page sends it; the answer comes later.
  std::shared_ptr<Answers> send(std::string_view name, const nlohmann::json& args) {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(
        dispatch_command(context_, name, args, std::make_unique<RecordingResponder>(answers)));
    return answers;
  }
  std::string stalled(std::string_view name) const { return (mount_.path() / name).string(); }
  static int count(const std::shared_ptr<Answers>& answers) {
    std::lock_guard lock(answers->mutex);
    return answers->count;
  }

  // The names of the jobs queued, in the queue's order.
  std::vector<std::string> queued() {
    std::vector<std::string> names;
    for (const Job& job : list_jobs(engine())) names.push_back(job.video_path.filename());
    return names;
  }
  std::string local(std::string_view name) const { return (files_.path() / name).string(); }

  tessuro::test::StalledMount mount_;
  FileLines file_lines_;  // lines start when first asked: after the mount, in its namespace
  CommandWorker list_line_;
  const fs::path local_srt_ = files_.path() / "local.srt";
  const long holders_ = engine_.use_count();  // the fixture and its command context
};

TEST_F(StalledFolderTest, each_call_on_a_file_that_does_not_answer_is_given_up_within_the_bound) {
  const std::string copy = (files_.path() / "copy.srt").string();
  const struct {
    const char* name;
    nlohmann::json args;
    std::string silent;  // the file named as not answering
  } cases[] = {
      {"add", {{"paths", {stalled("film.mp4")}}}, stalled("film.mp4")},
      {"add", {{"paths", {stalled("films")}}}, stalled("films")},
      {"open_file", {{"path", stalled("film.srt")}}, stalled("film.srt")},
      {"reveal", {{"path", stalled("film.srt")}}, stalled("film.srt")},
      {"save_copy", {{"from", stalled("film.srt")}, {"to", copy}}, stalled("film.srt")},
      {"save_copy",
       {{"from", local_srt_.string()}, {"to", stalled("copy.srt")}},
       stalled("copy.srt")},
  };
  for (const auto& c : cases) {
    const auto answers = send(c.name, c.args);
    // Handed to the file line: the main thread is free at once.
    EXPECT_EQ(count(answers), 0) << c.name;
    ASSERT_TRUE(answers->wait(std::chrono::seconds(30))) << c.name << " " << c.silent;
    EXPECT_FALSE(answers->ok) << c.name;
    EXPECT_EQ(answers->text, c.silent + " did not answer within 2 seconds") << c.name;
  }
  EXPECT_TRUE(mount_.wait_for_lookup(std::chrono::seconds(1)));
  EXPECT_TRUE(opener_.calls.empty());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(list_jobs(engine()).empty());

  // The line goes on with what comes next.
  const auto saved = send("save_copy", {{"from", local_srt_.string()}, {"to", copy}});
  ASSERT_TRUE(saved->wait(std::chrono::seconds(30)));
  EXPECT_TRUE(saved->ok) << saved->text;
  EXPECT_EQ(read_file(copy), read_file(local_srt_));
}

TEST_F(StalledFolderTest, a_drop_queues_every_video_that_answers_and_names_each_that_did_not) {
  const auto silent = [](const std::string& path) {
    return path + " did not answer within 2 seconds";
  };
  const struct {
    std::vector<std::string> dropped;
    std::vector<std::string> queued;  // names of the jobs the drop added
    std::string text;
  } cases[] = {
      // The stalled video in the middle, first, alone, twice.
      {{local("a1.mp4"), stalled("film.mp4"), local("b1.mp4")},
       {"a1.mp4", "b1.mp4"},
       silent(stalled("film.mp4")) + "\n2 other videos were queued"},
      {{stalled("film.mp4"), local("a2.mp4"), local("b2.mp4")},
       {"a2.mp4", "b2.mp4"},
       silent(stalled("film.mp4")) + "\n2 other videos were queued"},
      {{stalled("one.mp4")}, {}, silent(stalled("one.mp4"))},
      {{stalled("films"), local("a3.mp4"), stalled("film.mkv")},
       {"a3.mp4"},
       silent(stalled("films")) + "\n" + silent(stalled("film.mkv")) +
           "\n1 other video was queued"},
  };
  for (const auto& c : cases) {
    for (const std::string& path : c.dropped) {
      if (!path.starts_with(mount_.path().string())) write_file(path, "x");
    }
    const std::vector<std::string> before = queued();
    const auto added = send("add", {{"paths", c.dropped}});
    ASSERT_TRUE(added->wait(std::chrono::seconds(30))) << c.text;
    EXPECT_FALSE(added->ok) << c.text;
    EXPECT_EQ(added->text, c.text);
    std::vector<std::string> now = queued();
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(now, c.queued) << c.text;
  }
  const std::vector<std::string> all = queued();
  // Once the mount answers (here: fails), the given-up drops queue nothing more.
  mount_.release();
  EXPECT_TRUE(helpers_ended());
  EXPECT_EQ(queued(), all);
  // Dropped again, what answers is queued.
  write_file(local("c.mp4"), "x");
  const auto again = send("add", {{"paths", {local("c.mp4")}}});
  ASSERT_TRUE(again->wait(std::chrono::seconds(30)));
  EXPECT_EQ(again->text, "1");
  EXPECT_EQ(queued().back(), "c.mp4");
}

TEST_F(StalledFolderTest, a_call_on_a_mount_that_does_not_answer_holds_no_call_on_another) {
  // Four actions on the stalled mount, then two on local files: the local ones answer while
  // the stalled ones still wait, and those on the mount's line answer in the order they were
  // sent; the drop waits on a line of its own.
  std::vector<std::shared_ptr<Answers>> stalled_calls = {
      send("reveal", {{"path", stalled("film.srt")}}),
      send("open_file", {{"path", stalled("film.srt")}}),
      send("open_file", {{"path", stalled("film.srt")}}),
  };
  const auto dropped = send("add", {{"paths", {stalled("film.mp4")}}});
  write_file(local("here.mp4"), "x");
  const auto added = send("add", {{"paths", {local("here.mp4")}}});
  const auto opened = send("open_file", {{"path", local_srt_.string()}});
  ASSERT_TRUE(added->wait(std::chrono::seconds(30)));
  EXPECT_EQ(added->text, "1");
  ASSERT_TRUE(opened->wait(std::chrono::seconds(30)));
  EXPECT_TRUE(opened->ok) << opened->text;
  EXPECT_EQ(count(stalled_calls.back()), 0);
  EXPECT_EQ(queued(), std::vector<std::string>{"here.mp4"});
  for (std::size_t i = 0; i < stalled_calls.size(); ++i) {
    ASSERT_TRUE(stalled_calls[i]->wait(std::chrono::seconds(30))) << i;
    EXPECT_FALSE(stalled_calls[i]->ok) << i;
    // Each in turn on its own line: none after it has answered yet.
    for (std::size_t j = i + 1; j < stalled_calls.size(); ++j) {
      EXPECT_EQ(count(stalled_calls[j]), 0) << i << " before " << j;
    }
  }
  ASSERT_TRUE(dropped->wait(std::chrono::seconds(30)));
  EXPECT_EQ(dropped->text, stalled("film.mp4") + " did not answer within 2 seconds");
}

// What the window is told of waits on files while it lives, "waiting <path>" and "ended <path>"
// in order; stop() ends the watch and gives them.
class WaitLog {
 public:
  WaitLog() {
    set_file_wait_watcher([told = told_](const std::string& path, bool waiting) {
      std::lock_guard lock(told->mutex);
      told->log.push_back((waiting ? "waiting " : "ended ") + path);
    });
  }
  ~WaitLog() { set_file_wait_watcher(nullptr); }
  WaitLog(const WaitLog&) = delete;
  WaitLog& operator=(const WaitLog&) = delete;

  std::vector<std::string> stop() {
    set_file_wait_watcher(nullptr);
    std::lock_guard lock(told_->mutex);
    return told_->log;
  }

 private:
  struct Told {
    std::mutex mutex;
    std::vector<std::string> log;
  };
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

TEST_F(StalledFolderTest, a_call_that_waits_on_a_file_tells_which_file_until_it_ends) {
  WaitLog told;
  const auto quick = send("reveal", {{"path", local_srt_.string()}});
  ASSERT_TRUE(quick->wait(std::chrono::seconds(30)));
  const auto slow = send("reveal", {{"path", stalled("film.srt")}});
  ASSERT_TRUE(slow->wait(std::chrono::seconds(30)));
  EXPECT_EQ(told.stop(), (std::vector<std::string>{"waiting " + stalled("film.srt"),
                                                   "ended " + stalled("film.srt")}));
}

TEST_F(StalledFolderTest, the_list_answers_while_a_file_action_waits) {
  const auto revealed = send("reveal", {{"path", stalled("film.srt")}});
  ASSERT_TRUE(mount_.wait_for_lookup(std::chrono::seconds(10)));
  const auto listed = send("subtitles", nlohmann::json::object());
  ASSERT_TRUE(listed->wait(std::chrono::seconds(30)));
  EXPECT_EQ(listed->text, "[]");
  EXPECT_EQ(count(revealed), 0);
  ASSERT_TRUE(revealed->wait(std::chrono::seconds(30)));
  EXPECT_EQ(revealed->text, stalled("film.srt") + " did not answer within 2 seconds");
}

// The threads of this process now.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Waits until `done` holds, at most `limit`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(StalledFolderTest, the_stalled_paths_of_a_drop_are_waited_for_together_and_hold_nothing) {
  // Local videos around twenty on the stalled mount: the local ones are queued while the
  // stalled ones still wait, another drop answers meanwhile, and the stalled ones keep only a
  // few threads.
  const std::size_t threads_before = process_threads();
  std::vector<std::string> dropped;
  std::vector<std::string> local_names;
  std::string told;
  for (int i = 0; i < 24; ++i) {
    if (i % 6 == 0) {
      const std::string name = fmt::format("local{:02}.mp4", i);
      write_file(local(name), "x");
      dropped.push_back(local(name));
      local_names.push_back(name);
    } else {
      dropped.push_back(stalled(fmt::format("far{:02}.mp4", i)));
      told += dropped.back() + " did not answer within 2 seconds\n";
    }
  }
  const auto added = send("add", {{"paths", dropped}});
  ASSERT_TRUE(eventually([&] { return queued() == local_names; }))
      << "the local videos were not queued while the stalled ones waited";
  EXPECT_EQ(count(added), 0);
  EXPECT_LE(process_threads(), threads_before + kThreadsPerMount + 2);
  write_file(local("later.mp4"), "x");
  const auto later = send("add", {{"paths", {local("later.mp4")}}});
  ASSERT_TRUE(later->wait(std::chrono::seconds(30)));
  EXPECT_EQ(later->text, "1");
  EXPECT_EQ(count(added), 0) << "the later drop waited for the stalled one";
  ASSERT_TRUE(added->wait(std::chrono::seconds(30)));
  EXPECT_FALSE(added->ok);
  EXPECT_EQ(added->text, told + "4 other videos were queued");
  // What the notice names did not answer, and nothing of it comes later.
  mount_.release();
  EXPECT_TRUE(helpers_ended());
  local_names.push_back("later.mp4");
  EXPECT_EQ(queued(), local_names);
}

TEST_F(StalledFolderTest, copies_to_a_stalled_folder_hold_no_action_on_another_mount) {
  std::vector<std::shared_ptr<Answers>> copies;
  copies.reserve(3);
  for (int i = 0; i < 3; ++i) {
    copies.push_back(send("save_copy", {{"from", local_srt_.string()},
                                        {"to", stalled(fmt::format("copy {}.srt", i))}}));
  }
  const auto from_stalled =
      send("save_copy", {{"from", stalled("film.srt")}, {"to", local("back.srt")}});
  ASSERT_TRUE(mount_.wait_for_lookup(std::chrono::seconds(10)));
  const auto opened = send("open_file", {{"path", local_srt_.string()}});
  const auto copied = send("save_copy", {{"from", local_srt_.string()}, {"to", local("b.srt")}});
  ASSERT_TRUE(opened->wait(std::chrono::seconds(30)));
  EXPECT_TRUE(opened->ok) << opened->text;
  ASSERT_TRUE(copied->wait(std::chrono::seconds(30)));
  EXPECT_TRUE(copied->ok) << copied->text;
  EXPECT_EQ(count(copies.back()), 0) << "a local action waited for the stalled copies";
  EXPECT_EQ(count(from_stalled), 0);
  for (const auto& copy : copies) {
    ASSERT_TRUE(copy->wait(std::chrono::seconds(30)));
    EXPECT_FALSE(copy->ok);
  }
  ASSERT_TRUE(from_stalled->wait(std::chrono::seconds(30)));
  EXPECT_EQ(from_stalled->text, stalled("film.srt") + " did not answer within 2 seconds");
}

TEST_F(FileCommandsTest, a_line_with_nothing_to_do_gives_its_thread_back) {
  // A copy on each of forty mounts: the threads the lines took are given back once they
  // answered, and never more than a few run at once.
  const std::string unavailable = tessuro::test::enter_private_mounts();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  std::vector<fs::path> mounts;
  for (int i = 0; i < 40; ++i) {
    mounts.push_back(files_.path() / fmt::format("m{}", i));
    fs::create_directories(mounts.back());
    ASSERT_EQ(::mount("tmpfs", mounts.back().c_str(), "tmpfs", 0, "size=64k"), 0) << i;
    write_file(mounts.back() / "clip.mp4", "x");
  }
  FileLines lines;
  context_.file_line = [&lines](const std::vector<std::string>& paths, std::function<void()> task) {
    lines.post(paths, std::move(task));
  };
  ASSERT_TRUE(eventually([&] { return file_threads() == 0; }));
  const std::size_t before = process_threads();
  std::vector<std::shared_ptr<Answers>> answers;
  std::size_t most = 0;
  for (const fs::path& mount : mounts) {
    answers.push_back(std::make_shared<Answers>());
    ASSERT_TRUE(dispatch_command(
        context_, "save_copy",
        {{"from", (mount / "clip.mp4").string()}, {"to", (mount / "copy.mp4").string()}},
        std::make_unique<RecordingResponder>(answers.back())));
    most = std::max(most, process_threads());
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer->wait(std::chrono::seconds(30)));
    EXPECT_TRUE(answer->ok) << answer->text;
  }
  // A thread that gave its place back may still be ending, and listed, as the next one starts:
  // a few over the bounds, never one a mount.
  constexpr std::size_t kEnding = 4;
  EXPECT_LE(most, before + kFileLineThreads + kFileThreads + kEnding);
  EXPECT_TRUE(eventually([&] { return process_threads() <= before; }))
      << process_threads() << " threads, " << before << " before";
  for (const fs::path& mount : mounts) (void)::umount2(mount.c_str(), MNT_DETACH);
}

TEST_F(FileCommandsTest, a_wait_on_a_slow_folder_is_shown_once_until_it_ends) {
  // Each read of the listing answers, but only after 400 ms: the window shows the wait from the
  // first slow read to the end, not once per read.
  tessuro::test::StalledMount share(
      tessuro::test::SlowListing{8, 1, std::chrono::milliseconds(400)});
  if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
  WaitLog told;
  const Reply added = call("add", {{"paths", {share.path().string()}}});
  const std::vector<std::string> log = told.stop();
  EXPECT_EQ(added.text, "8");
  EXPECT_EQ(log, (std::vector<std::string>{"waiting " + share.path().string(),
                                           "ended " + share.path().string()}));
}

TEST_F(FileCommandsTest, a_folder_on_a_slow_share_that_answers_each_read_in_time_is_added_whole) {
  // 200 entries, 20 a read, each read taking 250 ms: the listing takes longer than the bound,
  // each of its reads far less.
  tessuro::test::StalledMount share(
      tessuro::test::SlowListing{200, 20, std::chrono::milliseconds(250)});
  if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
  const Reply added = call("add", {{"paths", {share.path().string()}}});
  EXPECT_TRUE(added.ok) << added.text;
  EXPECT_EQ(added.text, "200");
  const std::vector<Job> jobs = list_jobs(engine());
  ASSERT_EQ(jobs.size(), 200U);
  EXPECT_EQ(jobs.front().video_path, share.path() / "clip0000.mp4");
  EXPECT_EQ(jobs.back().video_path, share.path() / "clip0199.mp4");
}

TEST_F(FileCommandsTest,
       the_videos_of_a_folder_on_a_share_that_answers_each_lookup_in_time_are_all_queued_in_order) {
  // 120 videos, each looked up in 30 ms, one after another by the share: 3.6 s in all, longer
  // than the bound, yet no video waits on the share for more than a moment. A video waiting for
  // a thread behind others that answer is not one that does not answer.
  tessuro::test::SlowListing listing{120, 120, std::chrono::milliseconds(0)};
  listing.lookup_delay = std::chrono::milliseconds(30);
  tessuro::test::StalledMount share(listing);
  if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
  WaitLog told;
  const Reply added = call("add", {{"paths", {share.path().string()}}});
  std::vector<std::string> waits = told.stop();
  std::erase_if(waits, [](const std::string& line) { return !line.starts_with("waiting "); });
  EXPECT_TRUE(added.ok) << added.text.substr(0, 400);
  EXPECT_EQ(added.text, "120");
  const std::vector<Job> jobs = list_jobs(engine());
  ASSERT_EQ(jobs.size(), 120U);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].video_path, share.path() / fmt::format("clip{:04}.mp4", i)) << i;
  }
  EXPECT_TRUE(waits.empty()) << waits.size() << " waits shown, the first " << waits.front();
}

}  // namespace
}  // namespace tessuro::shell::test
