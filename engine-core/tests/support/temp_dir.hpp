#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessuro::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers that fail the current test on error.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Sets both times of `path` itself (a link is not followed). Fails the current test on error.
void set_write_time(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0);

// Makes folders nested under `dir` until their path is longer than the system allows in one
// call (PATH_MAX), and an empty file `leaf` in the deepest. Fails the current test on error.
void nest_past_path_limit(const std::filesystem::path& dir, std::string_view leaf);

// Sets an environment variable for one scope and restores it after. Only for use before any
// thread is started (setenv is not thread-safe).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tessuro::test
