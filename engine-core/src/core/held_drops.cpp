/*
 * Keeps dropped paths in one file in the data folder, each followed by a NUL byte, until the next
 * take reads and deletes it. Keeping an empty list removes the file instead.
 */
#include <filesystem>
#include <system_error>

#include <tessuro/held_drops.hpp>

#include "base/atomic_write.hpp"
#include "base/read_file.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

fs::path held_drops_file(const DataDirs& dirs) {
  return dirs.data / "held-drops";
}

// Far above any drop a person makes; a bound, so a stray huge file never fills memory.
constexpr std::size_t kMaxHeldBytes = std::size_t{16} << 20;

}  // namespace

Status keep_held_drops(const DataDirs& dirs, const std::vector<std::string>& paths) {
  const fs::path file = held_drops_file(dirs);
  if (paths.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(io_error("cannot remove " + file.string() + ": " + ec.message()));
    return {};
  }
  std::string bytes;
  for (const std::string& path : paths) {
    bytes += path;
    bytes += '\0';
  }
  // Written atomically, readable and writable by the owner only.
  return write_atomic(file, bytes, 0600);
}

std::vector<std::string> take_held_drops(const DataDirs& dirs) {
  const fs::path file = held_drops_file(dirs);
  const Result<std::string> bytes = read_whole_file(file, kMaxHeldBytes);
  std::vector<std::string> paths;
  if (!bytes && is_missing_file(bytes.error())) return paths;
  std::error_code ec;
  // Removed once read, even when reading failed, so an unreadable or oversized file is not met
  // again by the next take.
  fs::remove(file, ec);
  if (!bytes) return paths;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes->find('\0', start)) != std::string::npos; start = end + 1) {
    // Empty entries are skipped and bytes after the last NUL are ignored: "a\0\0b" gives only "a".
    if (end > start) paths.push_back(bytes->substr(start, end - start));
  }
  return paths;
}

}  // namespace tessuro
