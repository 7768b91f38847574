#include "commands/file_lines.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include <tessuro/mounts.hpp>

#include "commands/file_steps.hpp"

namespace tessuro::shell {

std::string line_of(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    // No mount name starts with a NUL: a place nothing else shares.
    static std::atomic<std::uint64_t> apart{0};
    return std::string(1, '\0') + std::to_string(++apart);
  }
  std::string line;
  for (const std::string& path : paths) {
    if (!line.empty()) line += '\n';
    line += mount_place(path);
  }
  return line;
}

void FileLines::post(const std::vector<std::string>& paths, std::function<void()> task) {
  pool_.post(line_of(paths), std::move(task));
}

}  // namespace tessuro::shell
