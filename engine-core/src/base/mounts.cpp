/*
 * Lists the system's mount points and finds which one holds a path. read_mount_points takes the
 * fifth field of each line of /proc/self/mountinfo and undoes its escapes. It orders the list
 * longest first, so mount_of, scanning in order, meets the deepest mount that contains a path
 * before any shorter one.
 */
#include <algorithm>
#include <fstream>

#include <tessuro/mounts.hpp>

namespace tessuro {

namespace {

// /proc/self/mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescape_mount_point(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash with three octal digits is decoded, the first digit 0 to 3 so the value
    // fits a byte: "\040" gives 4*8 = 32, a space. Anything else is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> read_mount_points() {
  std::vector<std::string> mounts;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // id, parent id, major:minor, root, then the mount point.
    std::size_t start = 0;
    // Four spaces are skipped, which leaves start at the fifth field; a line with fewer fields is
    // dropped.
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    if (end == std::string::npos) continue;
    mounts.push_back(unescape_mount_point(std::string_view(line).substr(start, end - start)));
  }
  // Longer strings come first and ties go by text, so equal entries sit together for unique to
  // remove.
  std::sort(mounts.begin(), mounts.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::size_t mount_of(std::string_view path, const std::vector<std::string>& mount_points) {
  // A relative or empty path matches nothing and gets the list's size.
  if (path.empty() || path.front() != '/') return mount_points.size();
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    const std::string& mount = mount_points[i];
    if (mount == "/") return i;
    // The byte after the prefix must end the path or be a separator. With "/mnt/a" and "/mnt"
    // listed, "/mnt/ab" passes "/mnt/a" by and matches "/mnt".
    if (path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
        (path.size() == mount.size() || path[mount.size()] == '/')) {
      return i;
    }
  }
  return mount_points.size();
}

}  // namespace tessuro
