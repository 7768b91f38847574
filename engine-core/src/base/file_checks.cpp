#include "base/file_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tessuro {

namespace {

using Clock = std::chrono::steady_clock;

// /proc/self/mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescape_mount_point(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

struct FileChecks::State {
  // One call's paths and answers, shared with the helpers that check them. `paths` may be read
  // only under the mutex and only while the call has not given up (`abandoned`).
  struct Batch {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<const std::filesystem::path*> paths;
    std::vector<Answer> answers;
    std::size_t outstanding = 0;
    std::vector<std::size_t> left;  // unanswered, per task (one per mount)
    std::atomic<bool> abandoned{false};
  };

  // The paths of one call that lie on one mount.
  struct Task {
    std::shared_ptr<Batch> batch;
    std::size_t slot;  // in the batch's `left`
    std::vector<std::size_t> indices;
  };

  // The helper thread of one mount and its queue.
  struct Helper {
    std::deque<Task> queue;
    std::condition_variable work;
    bool started = false;
    // When the check in progress began (steady clock ticks), 0 while none is.
    std::atomic<Clock::rep> checking_since{0};

    // In one check for at least `bound`: as good as stalled.
    bool stuck(Clock::rep now, Clock::rep bound) const {
      const Clock::rep since = checking_since;
      return since != 0 && now - since >= bound;
    }
  };

  static void check(Task& task, Helper& helper) {
    Batch& batch = *task.batch;
    std::string path;  // reused: a copy of the caller's, which may go while the check is stuck
    std::unique_lock lock(batch.mutex);
    for (const std::size_t index : task.indices) {
      if (batch.abandoned) return;
      path.assign(batch.paths[index]->native());
      lock.unlock();
      helper.checking_since = Clock::now().time_since_epoch().count();
      struct stat st {};
      const bool file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      helper.checking_since = 0;
      lock.lock();
      if (batch.abandoned) return;
      batch.answers[index] = file ? Answer::file : Answer::not_file;
      --batch.left[task.slot];
      if (--batch.outstanding == 0) batch.answered.notify_all();
    }
  }

  static void serve(const std::shared_ptr<State>& state, Helper& helper) noexcept;

  std::mutex mutex;
  std::map<std::string, Helper, std::less<>> helpers;  // by mount point; nodes never move
  bool closing = false;
};

FileChecks::FileChecks() : state_(std::make_shared<State>()) {}

FileChecks::~FileChecks() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  for (auto& [mount, helper] : state_->helpers) helper.work.notify_all();
}

std::vector<FileChecks::Answer> FileChecks::are_files(
    std::vector<const std::filesystem::path*> paths, std::chrono::milliseconds bound) {
  const std::size_t count = paths.size();
  if (count == 0) return {};
  const std::vector<std::string> mounts = read_mount_points();
  std::vector<std::vector<std::size_t>> by_mount(mounts.size() + 1);
  for (std::size_t i = 0; i < count; ++i)
    by_mount[mount_of(paths[i]->native(), mounts)].push_back(i);

  auto batch = std::make_shared<State::Batch>();
  batch->paths = std::move(paths);
  batch->answers.assign(count, Answer::unanswered);
  const Clock::rep stuck_after = std::chrono::duration_cast<Clock::duration>(bound).count();
  std::vector<const State::Helper*> asked;  // by task slot
  {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    std::lock_guard lock(state_->mutex);
    std::lock_guard hold(batch->mutex);  // helpers never take the state's lock while holding it
    for (std::size_t m = 0; m < by_mount.size(); ++m) {
      if (by_mount[m].empty()) continue;
      const std::string_view mount = m < mounts.size() ? std::string_view(mounts[m]) : "";
      auto found = state_->helpers.find(mount);
      if (found == state_->helpers.end()) {
        found = state_->helpers.try_emplace(std::string(mount)).first;
      }
      State::Helper& helper = found->second;
      // Already stuck: its files are listed as they stand, and nothing piles up behind it.
      if (helper.stuck(now, stuck_after)) continue;
      if (!helper.started) {
        try {
          std::thread([state = state_, &helper] { State::serve(state, helper); }).detach();
        } catch (const std::system_error&) {
          continue;  // no thread: unanswered
        }
        helper.started = true;
      }
      // What calls that gave up waiting left queued is dropped unchecked.
      std::erase_if(helper.queue,
                    [](const State::Task& task) { return task.batch->abandoned.load(); });
      batch->outstanding += by_mount[m].size();
      batch->left.push_back(by_mount[m].size());
      helper.queue.push_back(State::Task{batch, asked.size(), std::move(by_mount[m])});
      asked.push_back(&helper);
      helper.work.notify_one();
    }
  }
  // The bound is each check's: a mount whose checks go on answering is waited for however many
  // files it holds; one whose check has not answered within the bound is given up. Woken when
  // the last answer is in, or when a helper may have become stuck.
  std::unique_lock lock(batch->mutex);
  while (batch->outstanding > 0) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep wake = 0;
    for (std::size_t slot = 0; slot < asked.size(); ++slot) {
      if (batch->left[slot] == 0 || asked[slot]->stuck(now, stuck_after)) continue;
      const Clock::rep since = asked[slot]->checking_since;
      const Clock::rep at = (since != 0 ? since : now) + stuck_after;
      if (wake == 0 || at < wake) wake = at;
    }
    if (wake == 0) break;  // every mount still asked is stuck
    batch->answered.wait_until(lock, Clock::time_point(Clock::duration(wake)),
                               [&] { return batch->outstanding == 0; });
  }
  batch->abandoned = true;
  // A helper still stuck in a check keeps only its copy of that one path.
  batch->paths = {};
  return std::move(batch->answers);
}

void FileChecks::State::serve(const std::shared_ptr<State>& state, Helper& helper) noexcept {
  std::unique_lock lock(state->mutex);
  for (;;) {
    helper.work.wait(lock, [&] { return state->closing || !helper.queue.empty(); });
    if (state->closing) return;
    Task task = std::move(helper.queue.front());
    helper.queue.pop_front();
    lock.unlock();
    check(task, helper);
    task = {};
    lock.lock();
  }
}

std::vector<std::string> read_mount_points() {
  std::vector<std::string> mounts;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // id, parent id, major:minor, root, then the mount point.
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    if (end == std::string::npos) continue;
    mounts.push_back(unescape_mount_point(std::string_view(line).substr(start, end - start)));
  }
  std::sort(mounts.begin(), mounts.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::size_t mount_of(std::string_view path, const std::vector<std::string>& mount_points) {
  if (path.empty() || path.front() != '/') return mount_points.size();
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    const std::string& mount = mount_points[i];
    if (mount == "/") return i;
    if (path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
        (path.size() == mount.size() || path[mount.size()] == '/')) {
      return i;
    }
  }
  return mount_points.size();
}

}  // namespace tessuro
