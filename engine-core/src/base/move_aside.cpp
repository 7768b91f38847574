#include "base/move_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace tessuro {

namespace {

EngineError aside_failed(const std::filesystem::path& path, int err) {
  const std::error_code code(err, std::system_category());
  return errors::Io{code, "Couldn't move " + path.string() + " aside: " + os_error_text(code)};
}

}  // namespace

Status move_aside(const std::filesystem::path& path, bool owner_only) {
  // Best effort: a file the user can't change the mode of is still kept. Only a regular file
  // itself: a link's target (say /dev/null) or a folder is left as it is.
  struct stat st {};
  if (owner_only && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  }
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    const std::string target = path.native() + ".invalid-" + std::to_string(ms);
    // RENAME_NOREPLACE: an earlier aside file of the same millisecond must not be lost either.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno == ENOENT) return {};
    if (errno != EEXIST) return fail(aside_failed(path, errno));
  }
  return fail(aside_failed(path, EEXIST));
}

}  // namespace tessuro
