/*
 * Reads a whole regular file within a byte bound and classifies the failures. read_whole_file
 * opens without blocking and checks type and size with fstat on the open descriptor, then reads 64
 * KiB at a time. Every exit after the open goes through refuse, which closes the descriptor.
 */
#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tessuro {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = -1;
  do {
    // O_NONBLOCK: opening a FIFO without a writer (or some devices) would wait forever.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error_from_errno(errno));
  const auto refuse = [fd](EngineError error) -> Result<std::string> {
    ::close(fd);
    return fail(std::move(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(io_error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return refuse(io_error_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(io_error(std::string("not a regular file")));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return refuse(io_error_from_errno(EFBIG));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(io_error_from_errno(errno));
    if (n == 0) break;
    // The file may have grown since fstat (or, like files under /proc, report no size).
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) {
      return refuse(io_error_from_errno(EFBIG));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool is_missing_file(const EngineError& error) {
  const auto* io = std::get_if<errors::Io>(&error);
  return io != nullptr && io->code == std::errc::no_such_file_or_directory;
}

bool is_present_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // Any error from status, a missing file among them, yields false.
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace tessuro
