#pragma once
// Whether files exist, asked on helper threads that serve every call, so that a check stuck on
// a stalled mount holds up only the files it has not answered.
//
// Files are checked a folder at a time: the folder is opened (links and `..` resolved by the
// system, not read from the path's text) and the device it lies on is learned there. A helper
// whose check has not answered for a while marks that device as stalled: other helpers take on
// the rest of the work, and no new check is started on that device until the stuck one answers.
// A subtitle that is itself a link is followed on a check of its own. When the mount table
// changes (a stalled mount lazily unmounted, another mounted in its place), what was learned
// about devices is dropped and the files held behind a stuck check are asked again.
//
// Answers are kept between calls: a check that a call did not wait for goes on, and its answer
// serves the next call.
//
// Threads: are_files may be called from any thread, by several at once. The helpers belong to
// the FileChecks; its destruction never waits for them (one stuck in a check ends once that
// returns, and touches nothing of the caller's after the call that asked it has returned).

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <tessuro/mounts.hpp>

namespace tessuro {

class FileChecks {
 public:
  enum class Answer : unsigned char {
    unanswered,  // not checked yet: its check has not answered (a stalled or slow mount)
    file,
    not_file,  // missing, a broken link, a folder, or any error
  };

  FileChecks();
  ~FileChecks();
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  // For each path, whether it names a file, links followed (a link to a file counts). Returns
  // once every path is checked anew, once what is left waits only on checks that have not
  // answered for `bound`, or after `bound` at the latest. A path not checked anew by then gets
  // the answer of its last check that answered (unanswered when none has). The paths need to
  // stay valid only until this returns.
  std::vector<Answer> are_files(std::vector<const std::filesystem::path*> paths,
                                std::chrono::milliseconds bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessuro
