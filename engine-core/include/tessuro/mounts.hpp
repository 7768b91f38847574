#pragma once
// layer: base
// Which mount holds a path, told from the path's text alone, so that asking never waits on a
// mount that stopped answering. Callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessuro {

// The mount points listed in /proc/self/mountinfo, longest first; empty when it cannot be read.
std::vector<std::string> read_mount_points();

// The index in `mount_points` (longest first) of the mount that holds `path`, from its text
// alone, so that asking never touches the file system; mount_points.size() for a relative path
// or none found.
std::size_t mount_of(std::string_view path, const std::vector<std::string>& mount_points);

}  // namespace tessuro
