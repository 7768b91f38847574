#include "watch/watch_candidates.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include <tessuro/filters.hpp>
#include <tessuro/path_compare.hpp>
#include <tessuro/utf8.hpp>

#include "base/path_compare.hpp"
#include "formats/srt_placement.hpp"
#include "watch/filters.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

bool begins_with_dot(std::string_view raw_name) {
  return utf8_lossy(raw_name).starts_with('.');
}

std::uint64_t whole_seconds_since_epoch(const struct statx_timestamp& t) {
  // The fraction is dropped; a time before 1970 counts as 0.
  return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}

}  // namespace

const WatchFolder* is_inside_watch_folder(const fs::path& path,
                                          std::span<const WatchFolder> folders) {
  const std::vector<std::string_view> parts = path_components(path.native());
  const bool has_parent = !parts.empty() && parts.back() != "/";
  for (const WatchFolder& folder : folders) {
    const std::vector<std::string_view> base = path_components(folder.path.native());
    if (folder.recursive) {
      if (parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
        return &folder;
      }
    } else if (has_parent && parts.size() - 1 == base.size() &&
               std::equal(base.begin(), base.end(), parts.begin())) {
      return &folder;
    }
  }
  return nullptr;
}

bool is_candidate(const fs::path& path, const WatchFolder& folder) {
  // Cheap name tests first, then one attribute read of the subtitle path, the pattern search,
  // and last the attribute read of the video itself.
  const std::string name = utf8_lossy(final_name(path).value_or(""));
  if (name.starts_with('.')) return false;
  if (!is_video_file(path)) return false;
  if (has_srt_beside(path)) return false;
  if (folder.jav_only && !matches_video_code(name)) return false;

  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_MTIME | STATX_BTIME, &st) != 0) {
    return false;
  }
  if (!S_ISREG(st.stx_mode)) return false;
  if (folder.backfill) return true;

  // A file copied in keeps its old write time but gets a new birth time; either counts.
  std::uint64_t newest = whole_seconds_since_epoch(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) newest = std::max(newest, whole_seconds_since_epoch(st.stx_btime));
  return newest >= folder.added_at;
}

std::vector<fs::path> scan_folder(const WatchFolder& folder) {
  std::vector<fs::path> found;
  // An explicit stack keeps a deep tree off the call stack.
  std::vector<fs::path> stack{folder.path};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed, or an entry that fails, ends only this folder's listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      // The kind as listed, links not followed.
      const fs::file_status status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        const auto name = final_name(entry.path());
        if (folder.recursive && name && !begins_with_dot(*name)) stack.push_back(entry.path());
      } else if (fs::is_regular_file(status)) {
        if (is_candidate(entry.path(), folder)) found.push_back(entry.path());
      }
    }
  }
  return found;
}

std::vector<fs::path> scan_watch_folders(std::span<const WatchFolder> folders) {
  std::vector<fs::path> all;
  for (const WatchFolder& folder : folders) {
    std::vector<fs::path> one = scan_folder(folder);
    all.insert(all.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  return all;
}

}  // namespace tessuro
