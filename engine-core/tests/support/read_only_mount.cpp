#include "support/read_only_mount.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessuro::test {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

void ReadOnlyMount::mount_it() {
  if (geteuid() != 0) {
    unavailable_ = "mounting needs root";
    return;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    unavailable_ = errno_text("unshare");
    return;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    unavailable_ = errno_text("private mounts");
    return;
  }
  const char* at = dir_.path().c_str();
  if (mount(at, at, nullptr, MS_BIND, nullptr) != 0) {
    unavailable_ = errno_text("bind mount");
    return;
  }
  mounted_ = true;
  if (mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    unavailable_ = errno_text("read-only remount");
  }
}

ReadOnlyMount::~ReadOnlyMount() {
  // The folder itself is removed by TempDir once the mount is gone.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace tessuro::test
