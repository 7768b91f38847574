/*
 * Keeps numbered lists of paths behind one mutex: hold stores a list under the next number, let_go
 * drops it, and paths merges every list in number order without repeats. The responder feeds hold
 * from a failed add's text.
 */
#include "commands/held_drops.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "commands/file_steps.hpp"

namespace tessuro::shell {

std::uint64_t HeldDrops::hold(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_++;
  held_.emplace(number, std::move(paths));
  return number;
}

void HeldDrops::let_go(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  held_.erase(number);
}

std::vector<std::string> HeldDrops::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  std::set<std::string_view> seen;
  for (const auto& [number, paths] : held_) {
    for (const std::string& path : paths) {
      // The set keeps views into strings owned by held_, valid only while the lock is held; the
      // first copy of each path wins.
      if (seen.insert(path).second) all.push_back(path);
    }
  }
  return all;
}

namespace {

class KeptDropResponder final : public Responder {
 public:
  explicit KeptDropResponder(HeldDrops& held) : held_(held) {}
  void succeed(std::string) override {}
  void part(std::string) override {}
  // The add's refusal names each file that did not answer, one a line.
  void fail(std::string text) override {
    // A line counts only when it ends with what no_answer_text gives for an empty path and has
    // text before it; that text is taken as the path.
    const std::string tail = no_answer_text("");
    std::vector<std::string> silent;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.size() > tail.size() && line.ends_with(tail)) {
        silent.emplace_back(line.substr(0, line.size() - tail.size()));
      }
      // At the last line end equals the size, so start passes it and the loop stops. A trailing
      // newline yields an empty line, which is skipped.
      start = end + 1;
    }
    // The number is thrown away, so nothing here ever lets these paths go.
    if (!silent.empty()) (void)held_.hold(std::move(silent));
  }

 private:
  HeldDrops& held_;
};

}  // namespace

std::unique_ptr<Responder> kept_drop_responder(HeldDrops& held) {
  return std::make_unique<KeptDropResponder>(held);
}

}  // namespace tessuro::shell
