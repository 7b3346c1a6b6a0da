// The walk's directories: opened by its rules, reached again through an open parent or down
// from the nearest open one, their descriptors kept in a small cache.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "walk.h"

namespace marrowby::posix {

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
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, dir.Name.c_str(), flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    bool freed;
    {
      const std::lock_guard<Lock> lock(mutex_);
      freed = FreeHandles();
    }
    if (freed) {
      fd = openat(parent, dir.Name.c_str(), flags);
    }
  }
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

int PosixWalk::OpenRootAgain(int& error) {
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != rootDevice_ || info.st_ino != roots_[0]->Inode) {
    close(fd);
    return -1;
  }
  return fd;
}

// The one place that decides whether the walk enters a directory: never a mount point, never
// another device or mount, never a symbolic link.
State PosixWalk::Open(Dir& dir, int parent, int& fd) {
  fd = -1;
  if (belowLeaves_.count(dir.Name) != 0 && IsMountPointBelow(PathOf(dir))) {
    return State::Skipped;
  }
  int error = 0;
  if (parent < 0) {
    parent = Handle(*dir.Parent, error);
    if (parent < 0) {
      dir.Error = error;
      return State::Failed;
    }
    std::uint64_t inode = 0;
    fd = OpenBelow(parent, dir, error, inode);
    Release(*dir.Parent);
    dir.Inode = inode;
  } else {
    std::uint64_t inode = 0;
    fd = OpenBelow(parent, dir, error, inode);
    dir.Inode = inode;
  }
  if (fd < 0) {
    dir.Error = error;
    return error != 0 ? State::Failed : State::Skipped;
  }
  return State::Taken;
}

State PosixWalk::Enter(Dir& dir) {
  int fd = -1;
  const State opened = Open(dir, -1, fd);
  if (opened != State::Taken) {
    return opened;
  }
  const std::lock_guard<Lock> lock(mutex_);
  if (dir.Fd >= 0) {
    CloseHandle(dir);  // a read starts at the beginning, on a descriptor of its own
  }
  dir.Fd = fd;
  dir.Pins = 1;
  ++cached_;
  return State::Taken;
}

void PosixWalk::Pin(Dir& dir) {
  if (dir.Pins++ == 0) {
    Uncache(dir);
  }
}

void PosixWalk::Unpin(Dir& dir) {
  if (--dir.Pins == 0) {
    Cache(dir);
  }
}

int PosixWalk::Handle(Dir& dir, int& error) {
  error = 0;
  std::vector<Dir*> chain;  // from dir up to the nearest directory still open
  Dir* held = nullptr;
  {
    const std::lock_guard<Lock> lock(mutex_);
    for (Dir* at = &dir; at != nullptr; at = at->Parent) {
      if (at->Fd >= 0) {
        held = at;
        break;
      }
      chain.push_back(at);
    }
    if (held != nullptr) {
      Pin(*held);
    }
    if (held == &dir) {
      return dir.Fd;
    }
  }
  // Down from there, each step checked against what it was; each one stays open for the next
  // time as long as there is room.
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    Dir& step = **at;
    std::uint64_t inode = 0;
    const int next =
        held == nullptr ? OpenRootAgain(error) : OpenBelow(held->Fd, step, error, inode);
    const std::lock_guard<Lock> lock(mutex_);
    if (held != nullptr) {
      Unpin(*held);
      held = nullptr;
    }
    if (next < 0) {
      if (error == 0) {
        error = ENOENT;  // no longer the directory it was
      }
      return -1;
    }
    if (step.Fd >= 0) {
      close(next);  // opened meanwhile by another thread
    } else {
      step.Fd = next;
      ++cached_;
    }
    Pin(step);
    held = &step;
  }
  return dir.Fd;
}

void PosixWalk::Release(Dir& dir) {
  const std::lock_guard<Lock> lock(mutex_);
  if (dir.Fd >= 0) {
    Unpin(dir);
  }
}

void PosixWalk::Cache(Dir& dir) {
  dir.CachePrev = nullptr;
  dir.CacheNext = cacheHead_;
  if (cacheHead_ != nullptr) {
    cacheHead_->CachePrev = &dir;
  } else {
    cacheTail_ = &dir;
  }
  cacheHead_ = &dir;
  while (cached_ > cacheLimit_ && cacheTail_ != nullptr) {
    CloseHandle(*cacheTail_);
  }
}

void PosixWalk::Uncache(Dir& dir) {
  if (dir.CachePrev != nullptr) {
    dir.CachePrev->CacheNext = dir.CacheNext;
  } else if (cacheHead_ == &dir) {
    cacheHead_ = dir.CacheNext;
  } else {
    return;  // not in the cache
  }
  if (dir.CacheNext != nullptr) {
    dir.CacheNext->CachePrev = dir.CachePrev;
  } else {
    cacheTail_ = dir.CachePrev;
  }
  dir.CachePrev = dir.CacheNext = nullptr;
}

// With workers about, a descriptor is closed by the next worker once it has let go of the
// lock, not under it.
void PosixWalk::CloseHandle(Dir& dir) {
  Uncache(dir);
  if (workers_ > 0 && closing_.size() < kClosingLimit) {
    closing_.push_back(dir.Fd);
  } else {
    close(dir.Fd);
  }
  dir.Fd = -1;
  --cached_;
}

bool PosixWalk::FreeHandles() {
  const bool any = cacheTail_ != nullptr || !closing_.empty();
  while (cacheTail_ != nullptr) {
    CloseHandle(*cacheTail_);
  }
  for (const int fd : closing_) {
    close(fd);
  }
  closing_.clear();
  return any;
}

std::unique_ptr<char[]> PosixWalk::TakeBuffer() {
  const std::lock_guard<Lock> lock(mutex_);
  if (buffers_.empty()) {
    return std::make_unique_for_overwrite<char[]>(kReadSize);
  }
  std::unique_ptr<char[]> buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void PosixWalk::GiveBuffer(std::unique_ptr<char[]> buffer) {
  const std::lock_guard<Lock> lock(mutex_);
  buffers_.push_back(std::move(buffer));
}

Dir* PosixWalk::MakeChild(Dir& parent, const char* name, std::size_t size) {
  parent.Subdirs.push_back(std::make_unique<Dir>(&parent, name, size));
  return parent.Subdirs.back().get();
}

void PosixWalk::Unlink(Dir& dir) {
  if (!dir.Pending) {
    return;
  }
  (dir.PendingPrev != nullptr ? dir.PendingPrev->PendingNext : pendingHead_) = dir.PendingNext;
  (dir.PendingNext != nullptr ? dir.PendingNext->PendingPrev : pendingTail_) = dir.PendingPrev;
  dir.PendingPrev = dir.PendingNext = nullptr;
  dir.Pending = false;
}

// The subdirectories come next in the walk's order: right after their parent, or first.
void PosixWalk::SpliceChildren(Dir& dir, Dir* after) {
  for (const std::unique_ptr<Dir>& child : dir.Subdirs) {
    Dir& c = *child;
    c.PendingPrev = after;
    c.PendingNext = after != nullptr ? after->PendingNext : pendingHead_;
    (c.PendingNext != nullptr ? c.PendingNext->PendingPrev : pendingTail_) = &c;
    (after != nullptr ? after->PendingNext : pendingHead_) = &c;
    c.Pending = true;
    after = &c;
  }
}

}  // namespace marrowby::posix
