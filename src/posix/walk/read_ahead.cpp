// Workers that read directories ahead of the walk, the earliest it will need first, and keep
// what they read until the walk comes to it; how the walk takes a directory from them.
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "read_ahead.h"

namespace marrowby::posix {

namespace {

// How long the walk spins on a directory being read before it sleeps, and a thread on the
// workers' lock.
constexpr int kSpins = 4000;
constexpr int kLockSpins = 1000;
// Descriptors a worker closes for the walk for each read, at most.
constexpr int kClosesPerRead = 64;
// A worker frees and closes for the walk once in this many reads.
constexpr int kReadsBetweenTidying = 16;

bool IsLimit(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// An arena of its own for each thread where the address space has no limit; under a limit,
// two for them all.
int ArenasFor(int workers) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
    return workers + 1;
  }
  return kMallocArenas;
}

// Whether this thread has read from a disk since it last asked. A read that took long may have
// waited for a CPU, or a lock, which more workers would only make worse.
bool ReadFromDisk() {
  thread_local long seen = 0;
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0 || usage.ru_inblock == seen) {
    return false;
  }
  seen = usage.ru_inblock;
  return true;
}

// The futex itself: std::atomic's wait yields the CPU before it sleeps, and a thread that yields
// on a busy machine may wait a long time for it again (measured: 230 ms once); the walk
// must not.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int threads = 1) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads, nullptr,
          nullptr, 0);
}

long Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  sched_yield();
#endif
}

}  // namespace

void Lock::lock() {
  for (int spin = 0; spin < kLockSpins; ++spin) {
    std::uint32_t free = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
      return;
    }
    Relax();
  }
  while (word_.exchange(2, std::memory_order_acquire) != 0) {
    FutexWait(word_, 2);
  }
}

void Lock::unlock() {
  if (word_.exchange(0, std::memory_order_release) == 2) {
    FutexWake(word_);
  }
}

void Signal::wait(std::unique_lock<Lock>& held) {
  const std::uint32_t seen = word_.load();
  held.unlock();
  FutexWait(word_, seen);
  held.lock();
}

void Signal::notify_one() {
  word_.fetch_add(1);
  FutexWake(word_);
}

void Signal::notify_all() {
  word_.fetch_add(1);
  FutexWake(word_, INT_MAX);
}

ReadAhead::~ReadAhead() {
  Stop();
  for (int worker = 0; worker < kMaxWorkers; ++worker) {
    Collect(worker);
  }
}

void ReadAhead::Collect(int worker) {
  Returned& returned = returned_[worker];
  if (returned.Chunks.load(std::memory_order_relaxed) != nullptr) {
    FreeChunks(returned.Chunks.exchange(nullptr, std::memory_order_acquire));
  }
  if (returned.Dirs.load(std::memory_order_relaxed) != nullptr) {
    for (Dir* dir = returned.Dirs.exchange(nullptr, std::memory_order_acquire); dir != nullptr;) {
      Dir* next = dir->NextFree;
      FreeDir(dir);
      dir = next;
    }
  }
}

// A directory the walk is through with goes back to the worker that made it; the walk's own
// it frees.
void ReadAhead::GiveBack(Dir* dir) {
  if (dir->Maker < 0) {
    FreeDir(dir);
    return;
  }
  std::atomic<Dir*>& dirs = returned_[dir->Maker].Dirs;
  dir->NextFree = dirs.load(std::memory_order_relaxed);
  while (!dirs.compare_exchange_weak(dir->NextFree, dir, std::memory_order_release)) {
  }
}

void ReadAhead::Start(int fd) {
  if (maxWorkers_ == 0 || !threads_.empty()) {
    return;
  }
  // Every directory in the window is open, and so may be those left to close.
  DescriptorCache::ReserveTable(fd, static_cast<long>(window_ + kClosingSlots) + 4L * maxWorkers_);
  // Each thread would have malloc reserve an arena of 64 MiB of address space for itself: a
  // few serve them all, so that an address space limit the walk alone fits, the workers fit
  // too.
  mallopt(M_ARENA_MAX, ArenasFor(maxWorkers_));
  threads_.reserve(static_cast<std::size_t>(maxWorkers_));
  Grow(startWorkers_);
}

// A worker needs little stack; where no thread can be started the walk reads with those it has.
void ReadAhead::Grow(int more) {
  more = std::min(more, maxWorkers_ - workers_);
  if (more <= 0) {
    return;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    maxWorkers_ = workers_;
    return;
  }
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  for (; more > 0; --more) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &ReadAhead::Worker, this) != 0) {
      maxWorkers_ = workers_;
      break;
    }
    threads_.push_back(thread);
    ++workers_;
    descriptors_.LeaveClosesToWorkers();
  }
  pthread_attr_destroy(&attributes);
}

// The early end stops the workers at once; what they read is let go of.
void ReadAhead::Stop() {
  {
    const std::lock_guard<Lock> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (const pthread_t thread : threads_) {
    pthread_join(thread, nullptr);
  }
  threads_.clear();
}

void ReadAhead::Take(Dir& dir) {
  for (;;) {
    State state = dir.Is.load(std::memory_order_acquire);
    if (state == State::Reading) {
      // A worker reads it: spin a little, then sleep until one hands a directory over.
      waitingFor_.store(&dir);
      for (int spin = 0; spin < kSpins && dir.Is.load(std::memory_order_acquire) == State::Reading;
           ++spin) {
        Relax();
      }
      const long sleeping = Now();
      for (;;) {
        const std::uint32_t seen = handed_.load();
        if (dir.Is.load() != State::Reading) {
          break;
        }
        FutexWait(handed_, seen);
      }
      waitingFor_.store(nullptr, std::memory_order_relaxed);
      // It waited long, and reads have waited for the disk since it last grew: more readers.
      const std::uint64_t slow = slowReads_.load(std::memory_order_relaxed);
      if (slow != slowSeen_ && Now() - sleeping > kSlowReadNanoseconds) {
        slowSeen_ = slow;
        Grow(kGrowBy);
      }
      continue;
    }
    if (state == State::Read) {
      // Open until its entries are identified: the walk's file pass holds a claim on it.
      dir.Is.store(State::Taken, std::memory_order_relaxed);
      return;
    }
    if (state == State::Queued) {
      if (!dir.Is.compare_exchange_strong(state, State::Reading)) {
        continue;  // a worker took it meanwhile
      }
    } else if (state != State::ForWalk) {
      return;  // Skipped or Failed
    }
    // Not read ahead: the walk reads it itself, through its parent (whose claim for this
    // open it then lets go of).
    int fd = -1;
    const long started = Now();
    const State opened = descriptors_.OpenForWalk(dir, fd);
    if (Now() - started > kSlowReadNanoseconds && ReadFromDisk()) {
      Grow(kGrowBy);  // the disk is slow: reads ahead pay even on one CPU
    }
    descriptors_.Unclaim(*dir.Parent, true);
    if (opened != State::Taken) {
      if (dir.Pending) {
        const std::lock_guard<Lock> lock(mutex_);
        Unlink(dir);
      }
      dir.Is.store(opened, std::memory_order_relaxed);
      return;
    }
    descriptors_.Keep(dir, fd);
    dir.Is.store(State::Reading, std::memory_order_relaxed);
    return;
  }
}

void ReadAhead::TookAll(Dir& dir) {
  descriptors_.FilePassDone(dir);
  dir.Is.store(State::Taken, std::memory_order_relaxed);
  if (workers_ == 0) {
    return;
  }
  const std::lock_guard<Lock> lock(mutex_);
  Unlink(dir);
  if (!dir.Subdirs.empty()) {
    // It was the earliest directory still to read: its subdirectories come first.
    SpliceChildren(dir, nullptr);
    WakeWorker();
  }
}

void ReadAhead::Consumed(Dir& dir) {
  windowDirectories_.fetch_sub(1);
  windowBytes_.fetch_sub(dir.Bytes);
  dir.Bytes = 0;
  if (dir.Entries != nullptr) {
    std::atomic<Chunk*>& chunks = returned_[dir.Reader].Chunks;
    Chunk* head = chunks.load(std::memory_order_relaxed);
    do {
      dir.LastEntry->Next = head;
    } while (!chunks.compare_exchange_weak(head, dir.Entries, std::memory_order_release));
    dir.Entries = dir.LastEntry = nullptr;
  }
  descriptors_.Unclaim(dir, true);
  // Workers that wait for room start again once a quarter of the window is free.
  if (roomWanted_.load() && windowDirectories_.load() <= window_ - window_ / 4 &&
      windowBytes_.load() <= kWindowBytes - kWindowBytes / 4) {
    const std::lock_guard<Lock> lock(mutex_);
    roomWanted_.store(false);
    WakeWorker();  // each one that finds more work wakes the next
  }
}

void ReadAhead::Finished(Dir& dir) {
  if (dir.Is.load(std::memory_order_relaxed) != State::Taken) {
    return;  // never walked, or through already
  }
  for (const Dir* child : dir.Subdirs) {
    const State state = child->Is.load(std::memory_order_acquire);
    if (state != State::Done && state != State::Skipped && state != State::Failed) {
      return;  // not walked: workers may still be below it
    }
  }
  // No worker holds any of them now: each one's last touch came before its state.
  for (Dir* freed : dir.Subdirs) {
    GiveBack(freed);
  }
  dir.Subdirs.Release();
  dir.Is.store(State::Done, std::memory_order_release);
}

void* ReadAhead::Worker(void* self) {
  auto& reads = *static_cast<ReadAhead*>(self);
  tWorker = reads.nextWorker_.fetch_add(1);
  reads.Work();
  return nullptr;
}

// What a worker read (or gave up) becomes the walk's: with a release store, and a wake-up
// only where the walk waits for this very directory. Nothing of the directory is touched
// after the store: the walk may free it at once.
void ReadAhead::Publish(Dir& dir, State state) {
  dir.Is.store(state);
  if (waitingFor_.load() == &dir) {
    handed_.fetch_add(1);
    FutexWake(handed_);
  }
}

// A worker takes the lock once for each directory: to splice in what it read and to take the
// earliest one still queued. It frees and closes for the walk only while it holds no directory
// the walk may be waiting for: every few reads, and before it sleeps.
void ReadAhead::Work() {
  const std::unique_ptr<char, FreeMemory> scratch(static_cast<char*>(std::malloc(kReadSize)));
  if (scratch == nullptr) {
    return;  // the walk reads without this one
  }
  int untidy = 0;  // reads since it last freed and closed
  std::unique_lock<Lock> lock(mutex_);
  while (!stop_) {
    if (untidy >= kReadsBetweenTidying) {
      untidy = 0;
      lock.unlock();
      Collect(tWorker);
      descriptors_.CloseLeft(kClosesPerRead * kReadsBetweenTidying);
      lock.lock();
      continue;
    }
    Dir* next = nullptr;
    const bool full = WindowFull();
    if (!full) {
      for (Dir* at = pendingHead_; at != nullptr; at = at->PendingNext) {
        State queued = State::Queued;
        if (at->Is.load(std::memory_order_relaxed) == State::Queued &&
            at->Is.compare_exchange_strong(queued, State::Reading)) {
          next = at;
          break;
        }
      }
    }
    if (next == nullptr) {
      if (untidy > 0) {
        untidy = kReadsBetweenTidying;  // tidy first, then look again
        continue;
      }
      if (full) {
        roomWanted_.store(true);
        if (!WindowFull()) {
          continue;  // the walk made room meanwhile
        }
      }
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    ++untidy;
    windowDirectories_.fetch_add(1);
    for (const Dir* at = next->PendingNext; at != nullptr; at = at->PendingNext) {
      if (at->Is.load(std::memory_order_relaxed) == State::Queued) {
        WakeWorker();
        break;
      }
    }
    lock.unlock();
    Dir& parent = *next->Parent;
    int fd = -1;
    State read = State::ForWalk;
    if (descriptors_.PinParent(*next)) {
      const long started = Now();
      read = ReadAll(*next, parent.Fd.load(std::memory_order_acquire), scratch.get(), fd);
      descriptors_.UnpinParent(*next);
      if (Now() - started > kSlowReadNanoseconds && ReadFromDisk()) {
        slowReads_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (read == State::Failed && IsLimit(next->Error)) {
      // A limit of this moment, not the directory's: the walk tries it again itself.
      next->Error = 0;
      read = State::ForWalk;
    }
    if (read != State::ForWalk) {
      descriptors_.Unclaim(parent, false);  // handed back, the walk's own open uses this claim
    }
    lock.lock();
    if (read == State::Read) {
      windowBytes_.fetch_add(next->Bytes);
      descriptors_.Hold(*next, fd, 1 + static_cast<int>(next->Subdirs.size()));
      SpliceChildren(*next, next);
    } else {
      windowDirectories_.fetch_sub(1);
    }
    Unlink(*next);
    Publish(*next, read);
  }
}

// Reads a whole directory ahead of the walk, with what its subdirectories are; fd stays open
// when it was read to its end.
State ReadAhead::ReadAll(Dir& dir, int parent, char* scratch, int& fd) {
  const State opened = rules_.Open(dir, parent, fd);
  if (opened != State::Taken) {
    return opened;
  }
  bool complete = false;
  bool shortOfMemory = false;
  while (dir.Bytes < kPrefetchLimit && !stop_.load(std::memory_order_relaxed)) {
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
      rules_.ResolveType(fd, *record);
      if (record->d_type == DT_DIR && !IsDot(record->d_name) &&
          MakeChild(dir, record->d_name, std::strlen(record->d_name)) == nullptr) {
        shortOfMemory = true;
      }
    }
    if (shortOfMemory) {
      break;  // short of memory: the walk reads it
    }
    auto* kept = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size));
    if (kept == nullptr) {
      break;  // short of memory: the walk reads it
    }
    kept->Next = nullptr;
    kept->Size = size;
    std::memcpy(kept->Data(), scratch, size);
    dir.Reader = tWorker;
    (dir.LastEntry != nullptr ? dir.LastEntry->Next : dir.Entries) = kept;
    dir.LastEntry = kept;
    dir.Bytes += size;
  }
  if (complete) {
    return State::Read;
  }
  // Too large to keep, no memory to keep it, or the walk has ended: the walk reads it again
  // from its start.
  close(fd);
  fd = -1;
  FreeChunks(dir.Entries);
  dir.Entries = dir.LastEntry = nullptr;
  dir.Subdirs.Clear();
  dir.Bytes = 0;
  return State::ForWalk;
}

void ReadAhead::Unlink(Dir& dir) {
  if (!dir.Pending) {
    return;
  }
  (dir.PendingPrev != nullptr ? dir.PendingPrev->PendingNext : pendingHead_) = dir.PendingNext;
  (dir.PendingNext != nullptr ? dir.PendingNext->PendingPrev : pendingTail_) = dir.PendingPrev;
  dir.PendingPrev = dir.PendingNext = nullptr;
  dir.Pending = false;
}

// The subdirectories come next in the walk's order: right after their parent, or first.
void ReadAhead::SpliceChildren(Dir& dir, Dir* after) {
  for (Dir* child : dir.Subdirs) {
    Dir& c = *child;
    c.PendingPrev = after;
    c.PendingNext = after != nullptr ? after->PendingNext : pendingHead_;
    (c.PendingNext != nullptr ? c.PendingNext->PendingPrev : pendingTail_) = &c;
    (after != nullptr ? after->PendingNext : pendingHead_) = &c;
    c.Pending = true;
    after = &c;
  }
}

int WorkersFor(int asked) {
  if (asked >= 0) {
    return std::min(asked, kMaxWorkers);
  }
  cpu_set_t cpus;
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    count = CPU_COUNT(&cpus);
  }
  return count <= 1 ? 0 : std::clamp(count * 3 / 4, kStartWorkers, kMostStartWorkers);
}

}  // namespace marrowby::posix
