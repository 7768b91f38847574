// The Linux file-system watcher, on inotify. One thread per watcher waits on the inotify
// descriptor and an eventfd that destruction fires.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "watch/fs_watcher.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

// Created, written and closed, or moved in. Plain writes are left out: a large copy would send
// one event per write, and the loop learns the size itself on its ticks.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, FsEventHandler handler)
      : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    ::close(fd_);
    ::close(wake_fd_);
  }

  void start() {
    thread_ = std::jthread([this] { run(); });
  }

  Status watch(const fs::path& folder, bool recursive) override {
    const int wd = add_one(folder, recursive);
    if (wd < 0) return fail(io_error_from_errno(-wd));
    if (recursive) add_tree_below(folder, nullptr);
    return {};
  }

 private:
  struct Watched {
    fs::path dir;  // as registered, so event paths keep the configured folder's spelling
    bool recursive = false;
  };

  // Gives the watch descriptor or -errno.
  int add_one(const fs::path& dir, bool recursive) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), kEventMask);
    if (wd < 0) return -errno;
    std::lock_guard lock(mutex_);
    // The same folder registered twice (overlapping folders) shares one descriptor.
    Watched& w = watches_[wd];
    w.dir = dir;
    w.recursive = w.recursive || recursive;
    return wd;
  }

  // Watches every folder below `top` (links are not followed); a folder that cannot be watched
  // or listed is passed over. With `found`, also collects the paths of what is already there,
  // since a new folder may be filled before its watch takes hold.
  void add_tree_below(const fs::path& top, std::vector<fs::path>* found) {
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        std::error_code type_ec;
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (found) found->push_back(it->path());
        if (fs::is_directory(status) && add_one(it->path(), true) >= 0) stack.push_back(it->path());
      }
    }
  }

  void deliver(std::variant<FsEvent, FsWatchError> event) noexcept {
    try {
      handler_(std::move(event));
    } catch (...) {
      // The handler must not throw; nothing can be done with it here.
    }
  }

  void run() noexcept {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver(FsWatchError{"the change watcher stopped reading"});
        return;
      }
      try {
        handle_batch(buffer, static_cast<std::size_t>(n));
      } catch (...) {
        deliver(FsWatchError{"out of memory while reading changes"});
      }
    }
  }

  void handle_batch(const char* buffer, std::size_t size) {
    FsEvent event;
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= size;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        deliver(FsWatchError{"change events were lost"});
        continue;
      }
      Watched watched;
      {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          watches_.erase(it);
          continue;
        }
        watched = it->second;
      }
      if (ev->len == 0) continue;  // about the watched folder itself
      const fs::path path = watched.dir / ev->name;
      event.paths.push_back(path);
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && watched.recursive &&
          add_one(path, true) >= 0) {
        add_tree_below(path, &event.paths);
      }
    }
    if (!event.paths.empty()) deliver(std::move(event));
  }

  const int fd_;
  const int wake_fd_;
  FsEventHandler handler_;
  std::mutex mutex_;
  std::unordered_map<int, Watched> watches_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> create_fs_watcher(FsEventHandler handler) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno(errno));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_from_errno(err));
  }
  auto watcher = std::make_unique<InotifyWatcher>(fd, wake, std::move(handler));
  try {
    watcher->start();
  } catch (const std::system_error& e) {
    return fail(io_error(e.code()));
  }
  return std::unique_ptr<FsWatcher>(std::move(watcher));
}

}  // namespace tessuro
