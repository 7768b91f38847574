#include "base/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessuro {

namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable; a failure here cannot undo the write, so it is ignored.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(io_error(ec));
  }

  const std::string temp = path.native() + "." + std::to_string(::getpid()) + ".tmp";
  // The name is predictable and may lie in a folder others can write: drop a stale file of
  // that name, then create it exclusively and never through a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(io_error_from_errno(errno));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(io_error_from_errno(errno));

  Status written = write_all(fd, bytes);
  // Without the flush a power loss after the rename can leave an empty target.
  if (written && ::fsync(fd) != 0) written = fail(io_error_from_errno(errno));
  if (::close(fd) != 0 && written) written = fail(io_error_from_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error_from_errno(err));
  }
  sync_folder(parent);
  return {};
}

}  // namespace tessuro
