#pragma once
// Whether files exist, asked on helper threads that serve every call: one per mount that holds
// files asked for, so that a check stuck on a stalled mount holds up only the files of that
// mount, and no call starts another check there while one is stuck.
//
// Threads: are_files may be called from any thread, by several at once. The helpers belong to
// the FileChecks; its destruction never waits for them (one stuck in a check ends once that
// returns, and touches nothing of the caller's after the call that asked it has returned).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/mounts.hpp>

namespace tessuro {

class FileChecks {
 public:
  enum class Answer : unsigned char {
    unanswered,  // its mount's helper is stuck in a check (not answered within the bound)
    file,
    not_file,  // missing, a broken link, a folder, or any error
  };

  FileChecks();
  ~FileChecks();
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  // For each path, whether it names a file, links followed (a link to a file counts). Waits
  // until every answer is in, or until each mount whose answers are missing has a check that
  // has not answered within `bound` (the files it holds stay unanswered). The paths need to stay
  // valid only until this returns.
  std::vector<Answer> are_files(std::vector<const std::filesystem::path*> paths,
                                std::chrono::milliseconds bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessuro
