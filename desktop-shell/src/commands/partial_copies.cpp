#include "commands/partial_copies.hpp"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace tessuro::shell {

namespace {

struct Record {
  std::mutex mutex;
  std::set<std::string> paths;
  bool quitting = false;
};

// Never destroyed: a copy's helper may still use it while the process ends.
Record& record() {
  static auto* instance = new Record();
  return *instance;
}

}  // namespace

bool hold_partial_copy(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (r.quitting) return false;
  r.paths.insert(path);
  return true;
}

void drop_partial_copy(const std::string& path) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path);
}

void remove_partial_copies() {
  Record& r = record();
  std::set<std::string> paths;
  {
    std::lock_guard lock(r.mutex);
    r.quitting = true;
    paths = std::exchange(r.paths, {});
  }
  // The copy that made one may still write into it, or rename it: then it finds it gone.
  for (const std::string& path : paths) (void)::unlink(path.c_str());
}

}  // namespace tessuro::shell
