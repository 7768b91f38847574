/*
 * Serves a FUSE mount from a thread of its own by speaking the kernel protocol directly on
 * /dev/fuse. mount_it opens the device, mounts it in a private namespace and starts serve(), which
 * reads one request at a time and answers each with at most one write. The mode the object was
 * built with, kept in one of several optional fields, decides how each request is answered.
 * serve_reads and serve_slow_listing take every request but the handshake for their modes. The
 * test thread and the server share state under mutex_, and changed_ wakes waiters when a lookup or
 * read is held or the file is released. release() wakes the server through an eventfd, joins it
 * and closes the device.
 */
#include "support/stalled_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/private_mounts.hpp"

namespace tessuro::test {

namespace {

// Writes one reply; FUSE takes a reply in a single write.
void reply(int fd, std::uint64_t unique, int error, const void* body, std::size_t size) {
  // Header and body go out in one buffer, because the kernel takes a reply only as a single write
  // whose header len counts both: 16 + 16 = 32 bytes for an open reply.
  std::vector<char> out(sizeof(fuse_out_header) + size);
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(out.size());
  // 0 or a negative errno as the callers pass it (-ENOENT, -EIO); error replies carry no body.
  header.error = error;
  header.unique = unique;
  std::memcpy(out.data(), &header, sizeof header);
  if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
  (void)!write(fd, out.data(), out.size());
}

}  // namespace

// Each constructor sets at most one mode field before mount_it. The default sets none, so every
// lookup is held unanswered.
StalledMount::StalledMount() : mount_point_(dir_ / "mount") {
  mount_it();
}

// An empty `at` mounts on the object's own folder; otherwise on the given path, which mount_it
// creates when missing.
StalledMount::StalledMount(FailingListing listing)
    : mount_point_(listing.at.empty() ? dir_ / "mount" : listing.at), listing_(std::move(listing)) {
  mount_it();
}

StalledMount::StalledMount(SlowLookups slow) : mount_point_(dir_ / "mount"), slow_(slow) {
  mount_it();
}

StalledMount::StalledMount(FailingLookups failing)
    : mount_point_(dir_ / "mount"), failing_(failing) {
  mount_it();
}

StalledMount::StalledMount(StalledReads reads)
    : mount_point_(dir_ / "mount"), reads_(std::move(reads)) {
  mount_it();
}

StalledMount::StalledMount(SlowListing listing)
    : mount_point_(dir_ / "mount"), slow_listing_(listing) {
  mount_it();
}

namespace {

// The attributes of the mount's root (node 1) and of the one file of StalledReads (node 2).
fuse_attr node_attr(std::uint64_t node, std::uint64_t size) {
  fuse_attr attr{};
  attr.ino = node;
  // Node 1 always gets folder attributes, and any other node those of a regular file of `size`
  // bytes.
  if (node == 1) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0644;
    attr.nlink = 1;
    attr.size = size;
  }
  return attr;
}

}  // namespace

void StalledMount::mount_it() {
  // Made before mounting, since mount needs an existing target; a failure here throws.
  std::filesystem::create_directories(mount_point_);
  // A private namespace: the mount vanishes with this process, whatever happens to it.
  unavailable_ = enter_private_mounts();
  if (!unavailable_.empty()) return;
  fuse_fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd_ < 0) {
    unavailable_ = errno_text("/dev/fuse");
    return;
  }
  // fd= ties the mount to this descriptor; the rest give the root's mode and its owning user and
  // group.
  const std::string options =
      "fd=" + std::to_string(fuse_fd_) + ",rootmode=40000,user_id=0,group_id=0";
  if (mount("stalled", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = errno_text("mount");
    return;
  }
  // Set before the server starts, so the destructor detaches the mount even if a later step fails.
  mounted_ = true;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: serve() reads fuse_fd_, stop_fd_ and the mode fields, and all of them are set by
  // now.
  server_ = std::thread([this] { serve(); });
}

StalledMount::~StalledMount() {
  // release() joins the server before the members it reads are destroyed. It resets its
  // descriptors, so an earlier call from the test is harmless. MNT_DETACH unmounts lazily.
  release();
  if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
}

void StalledMount::serve() {
  // One request per read, so the buffer must fit the largest request; the handshake's max_write of
  // 4096 keeps that far below 1 MiB.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    pollfd fds[2] = {{fuse_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is checked before the device, so release() ends the loop even while requests are
    // pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fuse_fd_, buffer.data(), buffer.size());
    // Interrupted or retryable reads loop; any other error, or a read too short for a header, ends
    // the server.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      return;
    }
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    // StalledReads and SlowListing take every request but the handshake; the other modes share the
    // switch below.
    if (reads_ && in.opcode != FUSE_INIT) {
      serve_reads(in, buffer.data() + sizeof in);
      continue;
    }
    if (slow_listing_ && in.opcode != FUSE_INIT) {
      serve_slow_listing(in, buffer.data() + sizeof in);
      continue;
    }
    switch (in.opcode) {
      // The handshake answers with the version of the headers built against and echoes the
      // kernel's readahead.
      case FUSE_INIT: {
        fuse_init_in init_in{};
        std::memcpy(&init_in, buffer.data() + sizeof in, sizeof init_in);
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_readahead = init_in.max_readahead;
        init.max_background = 4;
        init.congestion_threshold = 3;
        init.max_write = 4096;
        init.time_gran = 1;
        reply(fuse_fd_, in.unique, 0, &init, sizeof init);
        break;
      }
      case FUSE_GETATTR:
        // Outside FailingListing, getattr, opendir and readdir are refused with ENOSYS.
        if (!listing_) {
          reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
          break;
        }
        {
          // The mount's root: a folder last written in 1970.
          fuse_attr_out attr{};
          attr.attr.ino = in.nodeid;
          attr.attr.mode = S_IFDIR | 0755;
          attr.attr.nlink = 2;
          reply(fuse_fd_, in.unique, 0, &attr, sizeof attr);
        }
        break;
      case FUSE_OPENDIR:
        if (listing_) {
          fuse_open_out open{};
          open.fh = 1;
          reply(fuse_fd_, in.unique, 0, &open, sizeof open);
        } else {
          reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
        }
        break;
      case FUSE_READDIR:
        if (listing_) {
          fuse_read_in read_in{};
          std::memcpy(&read_in, buffer.data() + sizeof in, sizeof read_in);
          // The first reply ends at a nonzero offset, so the kernel's next read fails. With names
          // {a, b}, offs 1 and 2 go out, the next read comes at 2 and gets EIO. With no names, the
          // empty reply ends the listing with no error.
          if (read_in.offset != 0) {
            reply(fuse_fd_, in.unique, -EIO, nullptr, 0);  // the listing fails part-way
            break;
          }
          std::vector<char> entries;
          std::uint64_t at = 0;
          for (const std::string& name : listing_->names) {
            fuse_dirent d{};
            // Inode numbers start at 100, clear of the root's 1; off is the 1-based offset of the
            // next entry.
            d.ino = 100 + at;
            d.off = ++at;
            d.namelen = static_cast<std::uint32_t>(name.size());
            d.type = DT_DIR;
            // The name follows 24 bytes of fixed fields and is padded to 8: a 5-byte name takes 24
            // + 5 = 29, rounded to 32.
            const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
            // Names past the kernel's buffer are dropped; the next read then comes at a nonzero
            // offset and fails.
            if (entries.size() + size > read_in.size) break;
            const std::size_t start = entries.size();
            entries.resize(start + size, '\0');
            std::memcpy(entries.data() + start, &d, FUSE_NAME_OFFSET);
            std::memcpy(entries.data() + start + FUSE_NAME_OFFSET, name.data(), name.size());
          }
          reply(fuse_fd_, in.unique, 0, entries.data(), entries.size());
        } else {
          reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
        }
        break;
      case FUSE_RELEASEDIR:
        reply(fuse_fd_, in.unique, 0, nullptr, 0);
        break;
      // Checked in a fixed order (listing, failing, slow). Each constructor sets one mode, so at
      // most one applies.
      case FUSE_LOOKUP: {
        if (listing_) {
          reply(fuse_fd_, in.unique, -ENOENT, nullptr, 0);
          break;
        }
        // Only this mode counts lookups, for lookups().
        if (failing_) {
          {
            std::lock_guard lock(mutex_);
            ++lookups_;
          }
          reply(fuse_fd_, in.unique, -failing_->error, nullptr, 0);
          break;
        }
        if (slow_) {
          // Sleeps on the server thread, so every other request waits behind it too.
          std::this_thread::sleep_for(slow_->delay);
          reply(fuse_fd_, in.unique, -ENOENT, nullptr, 0);
          break;
        }
        // Never answered: the caller waits as on a server that stopped responding.
        std::lock_guard lock(mutex_);
        lookup_seen_ = true;
        changed_.notify_all();
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // these take no reply
      default:
        reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
    }
  }
}

void StalledMount::serve_reads(const fuse_in_header& in, const char* body) {
  switch (in.opcode) {
    case FUSE_LOOKUP: {
      // The body is the nul-terminated name; only `name` directly under the root exists, as node
      // 2.
      if (in.nodeid != 1 || std::string(body) != reads_->name) {
        reply(fuse_fd_, in.unique, -ENOENT, nullptr, 0);
        break;
      }
      fuse_entry_out entry{};
      entry.nodeid = 2;
      entry.attr = node_attr(2, reads_->size);
      reply(fuse_fd_, in.unique, 0, &entry, sizeof entry);
      break;
    }
    case FUSE_GETATTR: {
      fuse_attr_out attr{};
      attr.attr = node_attr(in.nodeid, reads_->size);
      reply(fuse_fd_, in.unique, 0, &attr, sizeof attr);
      break;
    }
    case FUSE_OPEN: {
      fuse_open_out open{};
      open.fh = 1;
      open.open_flags = FOPEN_DIRECT_IO;  // every read reaches the server
      reply(fuse_fd_, in.unique, 0, &open, sizeof open);
      break;
    }
    case FUSE_READ: {
      fuse_read_in read_in{};
      std::memcpy(&read_in, body, sizeof read_in);
      std::lock_guard lock(mutex_);
      // A read from offset 0 is always answered; later ones only after resume().
      if (read_in.offset == 0 || resumed_) {
        // The file's first bytes come; the server stops answering after them, until resumed.
        answer_read(in.unique, read_in.offset, read_in.size);
        break;
      }
      // Not answered yet: the reader waits as on a server that stopped responding mid-file.
      held_reads_.push_back({in.unique, read_in.offset, read_in.size});
      // Reuses lookup_seen_, so wait_for_lookup also reports a held read.
      lookup_seen_ = true;
      changed_.notify_all();
      break;
    }
    case FUSE_RELEASE: {
      reply(fuse_fd_, in.unique, 0, nullptr, 0);
      std::lock_guard lock(mutex_);
      // Set only after the reply is written, so a true wait_for_release means the kernel has its
      // answer.
      released_ = true;
      changed_.notify_all();
      break;
    }
    case FUSE_FLUSH:
      reply(fuse_fd_, in.unique, 0, nullptr, 0);
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      break;  // these take no reply
    default:
      reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
  }
}

void StalledMount::answer_read(std::uint64_t unique, std::uint64_t offset, std::uint32_t size) {
  // Bytes left past `offset`, clamped at 0. For a 10-byte file, a 4096-byte read at 4 gets 6 bytes
  // of 'x'; one at 12 gets an empty reply, which the reader sees as end of file.
  const std::uint64_t left = offset < reads_->size ? reads_->size - offset : 0;
  const std::vector<char> bytes(std::min<std::uint64_t>(size, left), 'x');
  reply(fuse_fd_, unique, 0, bytes.data(), bytes.size());
}

void StalledMount::resume() {
  std::lock_guard lock(mutex_);
  resumed_ = true;
  // Answers under mutex_, so a read arriving meanwhile waits on the lock and then sees resumed_.
  for (const HeldRead& held : held_reads_) answer_read(held.unique, held.offset, held.size);
  held_reads_.clear();
}

bool StalledMount::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return released_; });
}

void StalledMount::serve_slow_listing(const fuse_in_header& in, const char* body) {
  switch (in.opcode) {
    case FUSE_GETATTR: {
      fuse_attr_out attr{};
      // Whatever node is asked for, the folder's attributes answer.
      attr.attr = node_attr(1, 0);
      reply(fuse_fd_, in.unique, 0, &attr, sizeof attr);
      break;
    }
    case FUSE_OPENDIR: {
      fuse_open_out open{};
      open.fh = 1;
      reply(fuse_fd_, in.unique, 0, &open, sizeof open);
      break;
    }
    case FUSE_READDIR: {
      fuse_read_in read_in{};
      std::memcpy(&read_in, body, sizeof read_in);
      // Slept on the server thread, so other requests wait too.
      std::this_thread::sleep_for(slow_listing_->delay);
      std::vector<char> entries;
      // Each reply covers up to per_reply names from the kernel's offset. With count 5 and
      // per_reply 2, reads at 0, 2, 4 and 5 get 2, 2, 1 and 0 names, and the empty one ends the
      // listing.
      const std::uint64_t end =
          std::min<std::uint64_t>(read_in.offset + slow_listing_->per_reply, slow_listing_->count);
      for (std::uint64_t at = read_in.offset; at < end; ++at) {
        char name[32];
        // Entry 3 becomes clip0003.mp4, 12 characters; even a 20-digit number fits the 32-byte
        // buffer.
        const int length =
            std::snprintf(name, sizeof name, "clip%04llu.mp4", static_cast<unsigned long long>(at));
        fuse_dirent d{};
        d.ino = 100 + at;
        d.off = at + 1;
        d.namelen = static_cast<std::uint32_t>(length);
        d.type = DT_REG;
        const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + d.namelen);
        // A name that doesn't fit ends this reply early; the off of the last one sent makes the
        // kernel's next read start at it.
        if (entries.size() + size > read_in.size) break;
        const std::size_t start = entries.size();
        entries.resize(start + size, '\0');
        std::memcpy(entries.data() + start, &d, FUSE_NAME_OFFSET);
        std::memcpy(entries.data() + start + FUSE_NAME_OFFSET, name, d.namelen);
      }
      reply(fuse_fd_, in.unique, 0, entries.data(), entries.size());
      break;
    }
    case FUSE_RELEASEDIR:
      reply(fuse_fd_, in.unique, 0, nullptr, 0);
      break;
    case FUSE_LOOKUP:
      std::this_thread::sleep_for(slow_listing_->lookup_delay);
      reply(fuse_fd_, in.unique, -ENOENT, nullptr, 0);
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      break;  // these take no reply
    default:
      reply(fuse_fd_, in.unique, -ENOSYS, nullptr, 0);
  }
}

std::size_t StalledMount::lookups() {
  std::lock_guard lock(mutex_);
  return lookups_;
}

bool StalledMount::wait_for_lookup(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return lookup_seen_; });
}

void StalledMount::release() {
  // Only while the server runs: a one in the eventfd wakes its poll, and the join waits for the
  // loop to leave.
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  // Closing the last descriptor of the connection fails every waiting request.
  if (fuse_fd_ >= 0) close(fuse_fd_);
  // Reset to -1, so a second release() or the destructor closes nothing twice.
  fuse_fd_ = -1;
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
}

}  // namespace tessuro::test
