// The walk's descriptors: a directory open while uses of it are still to come, closed by the
// last; the walk's closes left to workers; ancestors let go of when descriptors run short, and
// reached again by path.
#include "descriptor_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

namespace marrowby::posix {

namespace {

// How often the walk, short of descriptors, lets go of what it can and tries again.
constexpr int kOpenTries = 50;

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

}  // namespace

bool CloseRing::Put(int fd) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kClosingSlots) {
    return false;
  }
  slots_[head % kClosingSlots].store(fd, std::memory_order_relaxed);
  head_.store(head + 1, std::memory_order_release);
  return true;
}

int CloseRing::Get() {
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (tail >= head_.load(std::memory_order_acquire)) {
      return -1;
    }
    // Read before the slot is claimed: the writer reuses it only once the tail is past it.
    const int fd = slots_[tail % kClosingSlots].load(std::memory_order_relaxed);
    if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) {
      return fd;
    }
  }
}

DescriptorCache::~DescriptorCache() {
  CloseLeft(static_cast<int>(kClosingSlots));
}

bool DescriptorCache::CloseLeft(int most) {
  bool closed = false;
  for (int n = 0; n < most; ++n) {
    const int fd = closing_.Get();
    if (fd < 0) {
      break;
    }
    close(fd);
    closed = true;
  }
  return closed;
}

State DescriptorCache::OpenForWalk(Dir& dir, int& fd) {
  Dir& parent = *dir.Parent;
  for (int attempt = 0;; ++attempt) {
    dir.Error = 0;
    int parentFd = parent.Fd.load(std::memory_order_acquire);
    const bool reached = parentFd < 0;
    State opened = State::Failed;
    if (reached) {
      parentFd = ReachByPath(parent, dir.Error);
    }
    if (parentFd >= 0) {
      opened = rules_.Open(dir, parentFd, fd);
      if (reached) {
        close(parentFd);
      }
    }
    if (opened != State::Failed || !OutOfDescriptors(dir.Error) || attempt == kOpenTries) {
      return opened;
    }
    // Short of descriptors: close what waits to be closed, let go of the ancestors no worker
    // is using, or give the workers a moment to let go of theirs.
    const bool freed = CloseLeft(static_cast<int>(kClosingSlots));
    if (!DropAncestors(dir) && !freed) {
      const struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// From the root down, each step checked against the inode it had: two descriptors at most.
int DescriptorCache::ReachByPath(const Dir& dir, int& error) {
  error = 0;
  std::vector<const Dir*> chain;
  for (const Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  int fd = open(rules_.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != rules_.RootDevice() ||
      info.st_ino != rules_.RootInode()) {
    close(fd);
    error = ENOENT;
    return -1;
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    std::uint64_t inode = 0;
    const int next = rules_.OpenBelow(fd, **at, error, inode);
    close(fd);
    if (next < 0) {
      if (error == 0) {
        error = ENOENT;  // no longer the directory it was
      }
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Lets go of the descriptors of the ancestors above a directory's parent that no worker is
// using; their subdirectories are the walk's from then on.
bool DescriptorCache::DropAncestors(const Dir& dir) {
  bool dropped = false;
  for (Dir* at = dir.Parent->Parent; at != nullptr; at = at->Parent) {
    int unpinned = 0;
    if (at->Pins.compare_exchange_strong(unpinned, -1)) {
      const int fd = at->Fd.exchange(-1);
      if (fd >= 0) {
        close(fd);
        dropped = true;
      }
    }
  }
  return dropped;
}

bool DescriptorCache::PinParent(Dir& dir) {
  std::atomic<int>& pins = dir.Parent->Pins;
  int now = pins.load();
  do {
    if (now < 0) {
      return false;  // dropped by the walk: the directory is the walk's to open
    }
  } while (!pins.compare_exchange_weak(now, now + 1));
  return true;
}

void DescriptorCache::Unclaim(Dir& dir, bool byWalk) {
  if (dir.Claims.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const int fd = dir.Fd.exchange(-1);
    if (fd < 0) {
      return;
    }
    if (byWalk) {
      CloseDescriptor(fd);
    } else {
      close(fd);
    }
  }
}

void DescriptorCache::FilePassDone(Dir& dir) {
  const int uses = static_cast<int>(dir.Subdirs.size());
  dir.Claims.store(uses, std::memory_order_release);
  if (uses == 0) {
    const int fd = dir.Fd.exchange(-1);
    if (fd >= 0) {
      CloseDescriptor(fd);
    }
  }
}

// With workers about, the walk leaves its descriptors for them to close.
void DescriptorCache::CloseDescriptor(int fd) {
  if (!closesLeft_ || !closing_.Put(fd)) {
    close(fd);
  }
}

// The kernel grows the table by doubling, and in a process of several threads each growth
// waits for an RCU grace period with every open of the process stalled behind it (measured:
// 10 to 25 ms a growth, five growths on the way to 2,000 descriptors). Grown while the walk
// is alone, it waits for nothing.
void DescriptorCache::ReserveTable(int fd, long highest) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = std::min(highest, static_cast<long>(limit.rlim_cur) - 1);
  }
  const int reserved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (reserved >= 0) {
    close(reserved);
  }
}

long OpenDescriptors(long limit) {
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    long count = 0;
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
      const ssize_t got = getdents64(listing, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      for (ssize_t offset = 0; offset < got;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += record->d_reclen;
        count += IsDot(record->d_name) ? 0 : 1;
      }
    }
    close(listing);
    return count - 1;  // not the listing itself
  }
  // No /proc: ask each descriptor up to the limit.
  long count = 0;
  for (int fd = 0; fd < limit && fd < 65536; ++fd) {
    count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  }
  return count;
}

}  // namespace marrowby::posix
