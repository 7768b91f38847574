#pragma once
// Whether files exist, asked on helper threads that serve every call, so that a check stuck on
// a stalled mount holds up only the files it has not answered.
//
// Files are checked a folder at a time. The folder's path is resolved by the system (links and
// `..` too, not read from the path's text), a part at a time whenever the system cannot resolve
// it from what it holds, so that before every lookup that may wait for a server the device it
// waits on is known. A helper whose lookup has not answered for a while marks that device as
// stalled: other helpers take on the rest of the work, and no new lookup is started on that
// device until the stuck one answers. Helpers stuck on devices that never answered are bounded,
// and some helpers are always kept for devices that answer, so no number of hung shares starves
// the checks on other devices. A subtitle that is itself a link is followed on a check of its
// own, resolved the same way. When the mount table changes (a stalled mount lazily unmounted,
// another mounted in its place), what was learned about devices is dropped and the files held
// behind a stuck check are asked again. No descriptor of a folder is kept past the lookup that
// opened it: a drive can be ejected while its files are checked.
//
// Answers are kept between calls: a check that a call did not wait for goes on, and its answer
// serves the next call; each answer says whether a check of this call gave it.
//
// Threads: are_files may be called from any thread, by several at once. The helpers belong to
// the FileChecks; its destruction never waits for them (one stuck in a check ends once that
// returns, and touches nothing of the caller's after the call that asked it has returned).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tessuro {

class FileChecks {
 public:
  enum class Answer : unsigned char {
    unanswered,  // no check of it has answered yet (a stalled or slow mount)
    file,        // a regular file, links followed
    gone,        // no such file, or a part of its folder's path is not a folder
    not_file,    // something else stands there: a folder, a device, a socket
    unknown,     // could not tell: the check failed (EIO, EACCES, EMFILE, a loop of links...)
  };
  struct Checked {
    Answer answer = Answer::unanswered;
    bool fresh = false;  // given by a check that this call started
  };

  FileChecks();
  ~FileChecks();
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  // For each path, what its newest check that answered found. Returns once every path is
  // checked anew, once what is left waits only on checks that have not answered for `bound`,
  // or after `bound` at the latest. A path whose check from an earlier call still runs waits
  // for that one (its answer is then not fresh). The paths need to stay valid only until this
  // returns.
  std::vector<Checked> are_files(std::vector<const std::filesystem::path*> paths,
                                 std::chrono::milliseconds bound);

  // How many checks have answered `gone` so far, of any call: a verdict that nothing was gone
  // holds while this stays the same.
  std::uint64_t gone_answers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessuro
