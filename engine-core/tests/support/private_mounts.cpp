/*
 * Gives the calling thread a mount namespace of its own, or returns why not, as text.
 */
#include "support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessuro::test {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string enter_private_mounts() {
  if (geteuid() != 0) return "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare");
  // Recursively private, so mounts made here never propagate back to the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errno_text("private mounts");
  }
  return {};
}

}  // namespace tessuro::test
