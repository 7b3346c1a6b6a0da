// The walk's directories: opened by its rules, kept open while uses of them are still to come,
// and reached again by path where the walk had to let go of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "walk.h"

namespace marrowby::posix {

namespace {

// How often the walk, short of descriptors, lets go of what it can and tries again.
constexpr int kOpenTries = 50;

bool IsLimit(int error) {
  return error == EMFILE || error == ENFILE;
}

}  // namespace

bool Closing::Put(int fd) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kClosingSlots) {
    return false;
  }
  slots_[head % kClosingSlots].store(fd, std::memory_order_relaxed);
  head_.store(head + 1, std::memory_order_release);
  return true;
}

int Closing::Get() {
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

std::string PosixWalk::PathOf(const Dir& dir) const {
  std::vector<const Dir*> chain;
  for (const Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  std::string path = root_;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (path.back() != '/') {
      path += '/';
    }
    path += (*at)->Name;
  }
  return path;
}

// Opens one directory below an open one and checks it is the walk's to enter, and the one it
// was if it was opened before; -1 with error 0 when it must not be entered, or with errno.
int PosixWalk::OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode) {
  error = 0;
  const int fd = openat(parent, dir.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No longer a directory, or a symbolic link now: not one to enter.
    error = errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    return -1;
  }
  Node node;
  if (!StatAt(fd, "", node)) {
    error = errno;
    close(fd);
    return -1;
  }
  if (!OnRootMount(node, true) || (dir.Inode != 0 && node.Inode != dir.Inode)) {
    close(fd);
    return -1;
  }
  inode = node.Inode;
  return fd;
}

// The one place that decides whether the walk enters a directory: never a mount point, never
// another device or mount, never a symbolic link. The walk and its workers alike.
State PosixWalk::Open(Dir& dir, int parent, int& fd) {
  fd = -1;
  if (belowLeaves_.count(dir.Name) != 0 && IsMountPointBelow(PathOf(dir))) {
    return State::Skipped;
  }
  int error = 0;
  std::uint64_t inode = 0;
  fd = OpenBelow(parent, dir, error, inode);
  if (fd < 0) {
    dir.Error = error;
    return error != 0 ? State::Failed : State::Skipped;
  }
  dir.Inode = inode;
  return State::Taken;
}

State PosixWalk::OpenForWalk(Dir& dir, int& fd) {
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
      opened = Open(dir, parentFd, fd);
      if (reached) {
        close(parentFd);
      }
    }
    if (opened != State::Failed || !IsLimit(dir.Error) || attempt == kOpenTries) {
      return opened;
    }
    // Short of descriptors: close what waits to be closed, let go of the ancestors no worker
    // is using, or give the workers a moment to let go of theirs.
    bool freed = false;
    for (int waiting = closing_.Get(); waiting >= 0; waiting = closing_.Get()) {
      close(waiting);
      freed = true;
    }
    if (!DropAncestors(dir) && !freed) {
      const struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// From the root down, each step checked against the inode it had: two descriptors at most.
int PosixWalk::ReachByPath(const Dir& dir, int& error) {
  error = 0;
  std::vector<const Dir*> chain;
  for (const Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != rootDevice_ || info.st_ino != roots_[0]->Inode) {
    close(fd);
    error = ENOENT;
    return -1;
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    std::uint64_t inode = 0;
    const int next = OpenBelow(fd, **at, error, inode);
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
bool PosixWalk::DropAncestors(const Dir& dir) {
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

bool PosixWalk::PinParent(Dir& dir) {
  std::atomic<int>& pins = dir.Parent->Pins;
  int now = pins.load();
  do {
    if (now < 0) {
      return false;  // dropped by the walk: the directory is the walk's to open
    }
  } while (!pins.compare_exchange_weak(now, now + 1));
  return true;
}

void PosixWalk::Unclaim(Dir& dir, bool byWalk) {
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

// With workers about, the walk leaves its descriptors for them to close.
void PosixWalk::CloseDescriptor(int fd) {
  if (workers_ == 0 || !closing_.Put(fd)) {
    close(fd);
  }
}

std::unique_ptr<char[]> PosixWalk::TakeBuffer() {
  if (buffers_.empty()) {
    return std::make_unique_for_overwrite<char[]>(kReadSize);
  }
  std::unique_ptr<char[]> buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void PosixWalk::GiveBuffer(std::unique_ptr<char[]> buffer) {
  buffers_.push_back(std::move(buffer));
}

Dir* PosixWalk::MakeChild(Dir& parent, const char* name, std::size_t size) {
  parent.Subdirs.push_back(std::make_unique<Dir>(&parent, name, size));
  return parent.Subdirs.back().get();
}

}  // namespace marrowby::posix
