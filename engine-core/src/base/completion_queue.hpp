#pragma once
// Results of work running on helper threads, handed back to the one thread that started it.
// push() may be called from any thread; pop() only from the owning thread.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <tessuro/errors.hpp>

namespace tessuro {

template <class T>
class CompletionQueue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }

  // Blocks until a result is there.
  T pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

// The error a helper thread reports when its work threw: nothing may escape a thread.
inline EngineError error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return io_error(std::string(ex.what()));
  } catch (...) {
    return io_error(std::string("unexpected internal error"));
  }
}

}  // namespace tessuro
