#include "support/read_only_mount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include "support/private_mounts.hpp"

namespace tessuro::test {

void ReadOnlyMount::mount_it() {
  unavailable_ = enter_private_mounts();
  if (!unavailable_.empty()) return;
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
