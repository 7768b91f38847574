#include "commands/file_lines.hpp"

#include <utility>

#include <tessuro/mounts.hpp>

namespace tessuro::shell {

void FileLines::post(const std::string& path, std::function<void()> task) {
  // Read again for each call: a share mounted since has a line of its own.
  const std::vector<std::string> mounts = read_mount_points();
  const std::size_t at = mount_of(path, mounts);
  const std::string place = at < mounts.size() ? mounts[at] : std::string();
  std::unique_ptr<CommandWorker>& line = lines_[place];
  if (!line) line = std::make_unique<CommandWorker>();
  line->post(std::move(task));
}

std::vector<CommandWorker*> FileLines::lines() const {
  std::vector<CommandWorker*> all;
  for (const auto& [place, line] : lines_) all.push_back(line.get());
  return all;
}

}  // namespace tessuro::shell
