// The walk's rules: which directories it enters, and how it opens one itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "walk.h"

namespace marrowby::posix {

thread_local int tWorker = -1;

namespace {

// How often the walk, short of descriptors, lets go of what it can and tries again.
constexpr int kOpenTries = 50;

bool IsLimit(int error) {
  return error == EMFILE || error == ENFILE;
}

}  // namespace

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
    path += (*at)->Name();
  }
  return path;
}

// Opens one directory below an open one and checks it is the walk's to enter, and the one it
// was if it was opened before; -1 with error 0 when it must not be entered, or with errno.
int PosixWalk::OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode) {
  error = 0;
  const int fd = openat(parent, dir.CName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  if (belowLeaves_.find(dir.Name()) != belowLeaves_.end() && IsMountPointBelow(PathOf(dir))) {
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
  Dir* child = NewDir(&parent, name, size);
  if (child != nullptr && !parent.Subdirs.Add(child)) {
    FreeDir(child);
    child = nullptr;
  }
  return child;
}

Dir* NewDir(Dir* parent, const char* name, std::size_t size) {
  void* memory = std::malloc(sizeof(Dir) + size + 1);
  if (memory == nullptr) {
    return nullptr;
  }
  Dir* dir = new (memory) Dir(parent, size);
  dir->Maker = tWorker;
  char* stored = reinterpret_cast<char*>(dir + 1);
  std::memcpy(stored, name, size);
  stored[size] = '\0';
  return dir;
}

void FreeDir(Dir* dir) {
  dir->~Dir();
  std::free(dir);
}

Children::~Children() {
  Clear();
  std::free(items_);
}

bool Children::Add(Dir* child) {
  if (size_ == capacity_) {
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    // The list holds addresses: its size is that of an address.
    void* grown = std::realloc(items_, capacity * sizeof(std::uintptr_t));
    if (grown == nullptr) {
      return false;
    }
    items_ = static_cast<Dir**>(grown);
    capacity_ = capacity;
  }
  items_[size_++] = child;
  return true;
}

void Children::Clear() {
  for (std::size_t n = 0; n < size_; ++n) {
    FreeDir(items_[n]);
  }
  size_ = 0;
}

}  // namespace marrowby::posix
