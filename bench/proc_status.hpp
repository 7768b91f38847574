#pragma once
// A field of this process's /proc/self/status in KiB (VmRSS, VmHWM, …), or -1 when absent.

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace bench
