#include "support/file_modes_binding.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/private_mounts.hpp"

namespace tessuro::test {

namespace {

// capget and capset act on the calling thread alone; glibc has no wrapper for them.
bool set_dac_override(bool effective, std::string& why) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    why = errno_text("capget");
    return false;
  }
  constexpr unsigned kBit = 1u << CAP_DAC_OVERRIDE;
  if (effective) {
    data[0].effective |= kBit;
  } else {
    data[0].effective &= ~kBit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    why = errno_text("capset");
    return false;
  }
  return true;
}

}  // namespace

FileModesBinding::FileModesBinding() {
  // Without root file modes bind already.
  if (::geteuid() != 0) return;
  dropped_ = set_dac_override(false, unavailable_);
}

FileModesBinding::~FileModesBinding() {
  std::string why;
  if (dropped_) set_dac_override(true, why);
}

}  // namespace tessuro::test
