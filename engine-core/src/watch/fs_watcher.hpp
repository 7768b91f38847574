#pragma once
// A file-system change watcher: reports the paths of files created, written or moved into the
// folders registered with it. The handler runs on the watcher's own thread, must not block and
// must not throw; no call is made once the watcher has been destroyed.
//
// Threads: watch() may be called from any thread; destruction stops and joins the watcher's
// thread, so it must not happen on that thread (inside the handler).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tessuro/result.hpp>

namespace tessuro {

struct FsEvent {
  std::vector<std::filesystem::path> paths;
};

// Something went wrong in the watcher (for instance, events were lost).
struct FsWatchError {
  std::string text;
};

using FsEventHandler = std::function<void(std::variant<FsEvent, FsWatchError>)>;

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Registers a folder, with all its subfolders (as they appear, too) when `recursive` is set.
  // Each registration succeeds or fails by itself.
  virtual Status watch(const std::filesystem::path& folder, bool recursive) = 0;
};

// The platform's watcher (inotify on Linux). Fails when the facility cannot be set up.
Result<std::unique_ptr<FsWatcher>> create_fs_watcher(FsEventHandler handler);

}  // namespace tessuro
