#include "base/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// Every failure names the file: the same errno from the settings, the library or a subtitle
// reads alike.
EngineError save_failed(const fs::path& path, std::error_code code) {
  return errors::Io{code, "Couldn't save " + path.string() + ": " + os_error_text(code)};
}

EngineError save_failed(const fs::path& path, int err) {
  return save_failed(path, std::error_code(err, std::system_category()));
}

Status write_all(const fs::path& path, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(save_failed(path, errno));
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

// A write killed half-way leaves "<target>.<pid>.tmp" behind, and the next run has another pid:
// such leftovers of processes no longer alive go with the next write of the same target.
void remove_dead_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().native() + ".";
  std::error_code ec;
  fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const long pid = std::stol(std::string(digits));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(save_failed(path, ec));
  }

  remove_dead_temporaries(path);
  const std::string temp = path.native() + "." + std::to_string(::getpid()) + ".tmp";
  // The name is predictable and may lie in a folder others can write: drop a stale file of
  // that name, then create it exclusively and never through a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(save_failed(path, errno));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(save_failed(path, errno));

  Status written = write_all(path, fd, bytes);
  // Without the flush a power loss after the rename can leave an empty target.
  if (written && ::fsync(fd) != 0) written = fail(save_failed(path, errno));
  if (::close(fd) != 0 && written) written = fail(save_failed(path, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(save_failed(path, err));
  }
  sync_folder(parent);
  return {};
}

}  // namespace tessuro
