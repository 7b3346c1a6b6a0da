// Workers that read directories ahead of the walk, the earliest it will need first, and keep
// what they read until the walk comes to it.
#include <fcntl.h>
#include <pthread.h>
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

PosixWalk::~PosixWalk() {
  {
    const std::lock_guard<Lock> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (const pthread_t thread : threads_) {
    pthread_join(thread, nullptr);
  }
  for (const int fd : closing_) {
    close(fd);
  }
  FreeAll();
}

void PosixWalk::Take(Dir& dir) {
  std::unique_lock<Lock> lock(mutex_);
  waitingFor_ = &dir;
  while (dir.Is == State::Reading) {
    read_.wait(lock);
  }
  waitingFor_ = nullptr;
  if (dir.Is == State::Read) {
    // Its entries are identified relative to it: it stays open until the walk is through
    // them, and one that can no longer be reached is said to be unreadable.
    dir.Is = State::Taken;
    lock.unlock();
    int error = 0;
    if (Handle(dir, error) < 0) {
      Consumed(dir);
      dir.Error = error;
      dir.Is = State::Failed;
    }
    return;
  }
  if (dir.Is != State::Queued && dir.Is != State::ForWalk) {
    return;  // Skipped or Failed
  }
  // Not read ahead: the walk reads it itself.
  Unlink(dir);
  lock.unlock();
  const State entered = Enter(dir);
  dir.Is = entered == State::Taken ? State::Reading : entered;
}

void PosixWalk::TookAll(Dir& dir) {
  const std::lock_guard<Lock> lock(mutex_);
  dir.Is = State::Taken;
  if (workers_ > 0 && !dir.Subdirs.empty()) {
    SpliceChildren(dir, nullptr);
    WakeWorker();
  }
}

void PosixWalk::Consumed(Dir& dir) {
  bool wasFull;
  {
    const std::lock_guard<Lock> lock(mutex_);
    wasFull = WindowFull();
    --windowDirectories_;
    windowBytes_ -= dir.Bytes;
    dir.Bytes = 0;
  }
  std::vector<Buffer>().swap(dir.Entries);
  if (wasFull) {
    const std::lock_guard<Lock> lock(mutex_);
    WakeWorker();
  }
}

void PosixWalk::Finished(Dir& dir) {
  std::vector<std::unique_ptr<Dir>> freed;  // let go of after the lock
  const std::lock_guard<Lock> lock(mutex_);
  if (dir.Is != State::Taken) {
    return;  // never walked, or through already
  }
  for (const std::unique_ptr<Dir>& child : dir.Subdirs) {
    if (child != nullptr && child->Is != State::Done && child->Is != State::Skipped &&
        child->Is != State::Failed) {
      return;  // not walked: workers may still be below it
    }
  }
  for (std::unique_ptr<Dir>& child : dir.Subdirs) {
    if (child != nullptr && child->Fd >= 0) {
      CloseHandle(*child);
    }
  }
  freed.swap(dir.Subdirs);
  dir.Is = State::Done;
}

// Once the workers are gone: without a stack frame a level, however deep the walk ended.
void PosixWalk::FreeAll() {
  std::vector<std::unique_ptr<Dir>> left;
  left.swap(roots_);
  while (!left.empty()) {
    std::unique_ptr<Dir> dir = std::move(left.back());
    left.pop_back();
    for (std::unique_ptr<Dir>& child : dir->Subdirs) {
      if (child != nullptr) {
        left.push_back(std::move(child));
      }
    }
    if (dir->Fd >= 0) {
      close(dir->Fd);
    }
  }
  cacheHead_ = cacheTail_ = nullptr;
}

void* PosixWalk::Worker(void* walk) {
  static_cast<PosixWalk*>(walk)->Work();
  return nullptr;
}

// A worker takes the lock twice for each directory: to take it, with its parent's descriptor
// where that is open, and to hand over what it read.
void PosixWalk::Work() {
  const std::unique_ptr<char, FreeMemory> scratch(static_cast<char*>(std::malloc(kReadSize)));
  if (scratch == nullptr) {
    return;  // the walk reads alone
  }
  std::vector<int> closing;
  closing.reserve(kClosingLimit);
  std::unique_lock<Lock> lock(mutex_);
  while (!stop_) {
    Dir* next = nullptr;
    if (!WindowFull()) {
      for (Dir* at = pendingHead_; at != nullptr; at = at->PendingNext) {
        if (at->Is == State::Queued) {
          next = at;
          break;
        }
      }
    }
    if (next == nullptr) {
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    next->Is = State::Reading;
    ++windowDirectories_;
    for (const Dir* at = next->PendingNext; at != nullptr; at = at->PendingNext) {
      if (at->Is == State::Queued) {
        WakeWorker();
        break;
      }
    }
    Dir& parent = *next->Parent;
    const bool pinned = parent.Fd >= 0;
    if (pinned) {
      Pin(parent);
    }
    const int parentFd = parent.Fd;
    closing.swap(closing_);
    lock.unlock();
    for (const int fd : closing) {
      close(fd);
    }
    closing.clear();
    int fd = -1;
    State read = ReadAhead(*next, parentFd, scratch.get(), fd);
    if (read == State::Failed &&
        (next->Error == EMFILE || next->Error == ENFILE || next->Error == ENOMEM)) {
      // A limit of this moment, not the directory's: the walk tries it again itself.
      next->Error = 0;
      read = State::ForWalk;
    }
    lock.lock();
    if (pinned) {
      Unpin(parent);
    }
    if (fd >= 0) {
      // Kept open for a while: its subdirectories come next.
      next->Fd = fd;
      ++cached_;
      Cache(*next);
    }
    next->Is = read;
    if (read == State::Read) {
      windowBytes_ += next->Bytes;
      SpliceChildren(*next, next);
    } else {
      --windowDirectories_;
    }
    Unlink(*next);
    if (waitingFor_ == next) {
      read_.notify_one();
    }
  }
}

// Reads a whole directory ahead of the walk, with what its subdirectories are; fd stays open
// when it was read to its end.
State PosixWalk::ReadAhead(Dir& dir, int parent, char* scratch, int& fd) {
  const State opened = Open(dir, parent, fd);
  if (opened != State::Taken) {
    return opened;
  }
  bool complete = false;
  while (dir.Bytes < kPrefetchLimit && !stop_) {
    const ssize_t got = getdents64(fd, scratch, kReadSize);
    if (got <= 0) {
      complete = true;
      dir.Error = got < 0 ? errno : 0;
      break;
    }
    const std::size_t size = static_cast<std::size_t>(got);
    for (std::size_t offset = 0; offset < size;) {
      auto* record = reinterpret_cast<struct dirent64*>(scratch + offset);
      offset += record->d_reclen;
      ResolveType(fd, *record);
      if (record->d_type == DT_DIR && !IsDot(record->d_name)) {
        MakeChild(dir, record->d_name, std::strlen(record->d_name));
      }
    }
    Buffer kept{std::unique_ptr<char, FreeMemory>(static_cast<char*>(std::malloc(size))), size};
    if (kept.Data == nullptr) {
      break;  // short of memory: the walk reads it
    }
    std::memcpy(kept.Data.get(), scratch, size);
    dir.Entries.push_back(std::move(kept));
    dir.Bytes += size;
  }
  if (complete) {
    return State::Read;
  }
  // Too large to keep, no memory to keep it, or the walk has ended: the walk reads it again
  // from its start.
  close(fd);
  fd = -1;
  std::vector<Buffer>().swap(dir.Entries);
  std::vector<std::unique_ptr<Dir>>().swap(dir.Subdirs);
  dir.Bytes = 0;
  return State::ForWalk;
}

// Threads that read ahead, besides the walk's own: none where one CPU is all there is.
int WorkersFor(int asked) {
  if (asked >= 0) {
    return asked;
  }
  cpu_set_t cpus;
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    count = CPU_COUNT(&cpus);
  }
  return count <= 1 ? 0 : std::clamp(count, kMinWorkers, kMaxWorkers);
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
