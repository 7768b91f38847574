#pragma once
// A folder that stops answering, as a network mount whose server went away: a FUSE mount whose
// server completes the handshake and then leaves every lookup unanswered, so a stat() of a path
// under it blocks until release(). Needs root (mount) and /dev/fuse; the mount lives in a
// private mount namespace, so it never outlives the test process. With a FailingListing it is a
// folder whose listing fails part-way instead; with SlowLookups one whose every lookup answers,
// but slowly; with SlowListing one whose listing answers each read, but slowly.
//
// Threads: construct and destroy on the test's main thread before starting (and after joining)
// the threads that use the folder; wait_for_lookup, wait_for_release and resume from any thread;
// release from the main one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

struct fuse_in_header;

namespace tessuro::test {

// For a mount whose listing fails instead: the folder lists `names` (as folders, in one reply)
// and then fails with EIO; a lookup of any name under it fails (ENOENT), so nothing stalls.
struct FailingListing {
  std::vector<std::string> names;
  std::filesystem::path at;  // the folder mounted on (made when missing); empty: one of its own
};

// For a mount whose every lookup fails instead: each is answered at once with `error` (EIO: a
// failing disk or a stale network handle; EACCES: a folder the engine may not search), so the
// files under it may well be there.
struct FailingLookups {
  int error = 0;
};

// For a mount that answers slowly instead: every lookup under it is answered "no such file",
// each only after `delay`.
struct SlowLookups {
  std::chrono::milliseconds delay;
};

// For a mount that stops answering part-way through a file instead: the folder holds one
// regular file, `name`, of `size` bytes, which can be looked up, stat'ed and opened; a read from
// its start gets bytes, any later read blocks until release(), or until resume() answers it and
// every later read with the rest of the bytes.
struct StalledReads {
  std::string name;
  std::uint64_t size = 0;
};

// For a share that answers each read of a listing, but slowly: the folder lists `count` video
// names (clip0000.mp4, clip0001.mp4, ...), `per_reply` a read, each read answered only after
// `delay`; a lookup of any name under it is answered "no such file", after `lookup_delay`.
struct SlowListing {
  std::size_t count = 0;
  std::size_t per_reply = 1;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds lookup_delay{0};
};

class StalledMount {
 public:
  StalledMount();
  explicit StalledMount(FailingListing listing);
  explicit StalledMount(SlowLookups slow);
  explicit StalledMount(FailingLookups failing);
  explicit StalledMount(StalledReads reads);
  explicit StalledMount(SlowListing listing);
  ~StalledMount();
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  // Empty when the folder is mounted; otherwise why not (the test should skip).
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return mount_point_; }

  // True once some call is blocked in a lookup (with StalledReads: a read) under the folder;
  // false after `limit`.
  bool wait_for_lookup(std::chrono::milliseconds limit);

  // The lookups the server has been asked for so far (with FailingLookups: each one answered).
  std::size_t lookups();

  // Ends the connection: every blocked and later call under the folder fails (ENOTCONN).
  void release();

  // With StalledReads: the server answers again, the reads it held and all later ones. From
  // any thread.
  void resume();
  // With StalledReads: true once the file was closed by everyone who opened it; false after
  // `limit`.
  bool wait_for_release(std::chrono::milliseconds limit);

 private:
  void serve();
  void serve_reads(const fuse_in_header& in, const char* body);
  void serve_slow_listing(const fuse_in_header& in, const char* body);
  void mount_it();
  // Called with mutex_ held.
  void answer_read(std::uint64_t unique, std::uint64_t offset, std::uint32_t size);

  struct HeldRead {
    std::uint64_t unique;
    std::uint64_t offset;
    std::uint32_t size;
  };

  TempDir dir_;
  std::filesystem::path mount_point_;
  std::string unavailable_;
  int fuse_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends serve()
  bool mounted_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool lookup_seen_ = false;
  std::size_t lookups_ = 0;
  std::optional<FailingListing> listing_;
  std::optional<SlowLookups> slow_;
  std::optional<FailingLookups> failing_;
  std::optional<StalledReads> reads_;
  std::vector<HeldRead> held_reads_;
  bool resumed_ = false;
  bool released_ = false;
  std::optional<SlowListing> slow_listing_;
  std::thread server_;
};

}  // namespace tessuro::test
