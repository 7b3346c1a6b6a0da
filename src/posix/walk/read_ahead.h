// Workers that read directories ahead of the walk, the earliest it will need first, and keep
// what they read until the walk comes to it: their start and end, the list of directories
// still to read, the window, and the hand-over of each directory to the walk (walk.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "descriptor_cache.h"
#include "dir_tree.h"
#include "thread_safety.h"
#include "walk_plan.h"
#include "walk_rules.h"

namespace marrowby::posix {

// One getdents64 call's worth.
constexpr std::size_t kReadSize = 64 * 1024;
// A directory larger than this is not read ahead: the walk reads it itself, as it goes.
constexpr std::size_t kPrefetchLimit = 4 * 1024 * 1024;
// A read that takes this long and blocked (the disk, a network server, a FUSE daemon: the
// thread slept in it, it did not wait for a CPU), or a wait of the walk's this long for a
// directory a worker reads, adds kGrowBy workers (cold, this machine's root, 15 CPUs: 64
// workers reached after 40 to 140 ms, against 300 ms one at a time).
constexpr long kSlowReadNanoseconds = 500 * 1000;
constexpr int kGrowBy = 4;
constexpr std::size_t kWorkerStack = 256 * 1024;
// Names the walk will look at again, that workers look up ahead of it where such a look waits
// for a server, so that the walk's own look finds them known (slowfs, 100,000 files: 12.1 s
// with none, 11.6 s one level ahead, 9.8 s two).
constexpr std::size_t kLooksAhead = 1024;
// The looks timed after a slow one, of which most must have slept for looks to count as slow.
constexpr int kLooksTimed = 8;
// A directory read ahead that a worker opened by its name this recently is taken as that open
// found it: the open was the look. Older, its name is looked at again, a system call on the
// walk's own path (warm, 1M files: with every one looked at, 1.6 to 2 times the walk's time;
// with a full window the walk takes what was read 10 ms before on 15 CPUs, 35 ms on 2).
constexpr long kFreshOpenNanoseconds = 50 * 1000 * 1000;

// A name to look up ahead of the walk: its directory's descriptor (a duplicate) and the name.
struct LookAhead {
  int Fd = -1;
  char Name[256] = {};
};
// The malloc arenas that the walk's threads share where memory is limited.
constexpr int kMallocArenas = 2;

// The workers' lock is held for a few pointer moves at a time: a thread that finds it taken
// spins a while before it sleeps, since a sleep and a wake-up cost more than the wait (15 CPUs,
// 14 workers: the pthread mutex's sleeps and wake-ups took about a fifth of the workers' time;
// with this lock the workers take 1.25 to 1.3 times the ordered probe's CPU, with that 1.47).
class CAPABILITY("mutex") SpinFutexLock {
 public:
  SpinFutexLock() = default;
  SpinFutexLock(const SpinFutexLock&) = delete;
  SpinFutexLock& operator=(const SpinFutexLock&) = delete;
  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  // 0 free, 1 taken, 2 taken and a thread may sleep on it.
  std::atomic<std::uint32_t> word_ = 0;
};

// Threads wait here, with the lock held, for a change; each wake-up moves the word on, so none
// that comes between the look and the sleep is lost.
class FutexSignal {
 public:
  FutexSignal() = default;
  FutexSignal(const FutexSignal&) = delete;
  FutexSignal& operator=(const FutexSignal&) = delete;
  // Lets go of the lock while it sleeps, and takes it again.
  void wait(SpinFutexLock& lock) REQUIRES(lock);
  void notify_one();
  void notify_all();

 private:
  std::atomic<std::uint32_t> word_ = 0;
};

// What the walk hands back to one worker, to free in its own malloc arena.
struct alignas(64) ToFree {
  std::atomic<Chunk*> Chunks = nullptr;
  std::atomic<Dir*> Dirs = nullptr;
};

class ReadAhead {
 public:
  // release frees whatever holds this object, once the walk and every worker have let go.
  ReadAhead(const WalkRules& rules, DescriptorCache& descriptors, const WalkPlan& plan,
            void (*release)(void* owner), void* owner)
      : rules_(rules),
        descriptors_(descriptors),
        plan_(plan),
        maxWorkers_(plan.MaxWorkers),
        trimmedAt_(plan.WindowBytes),
        release_(release),
        owner_(owner),
        windowLimit_(plan.WindowBytes) {}
  // Once every thread has let go: frees the trees, and what was handed back to workers.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The walk's root, open: the walk reads it itself; then the workers start.
  void TakeRoot(Dir& root, int fd);
  // The walk takes a directory, which may come back as another (a new one in its place where
  // its name led elsewhere by now): Taken (read ahead, open until its file pass is through),
  // Streaming (the walk reads it now itself, open), Failed or Skipped.
  State Take(Dir*& dir);
  // The walk is through with a directory's files (its listing to its end, where it read it
  // itself): its subdirectories are known, the room its entries took is free, and its own use
  // of its descriptor is over.
  void FilePassDone(Dir& dir);
  // Frees what lies below a directory the walk has been through.
  void Finished(Dir& dir);
  // The logic holds this many bytes of the walk's results: the window shrinks to what is left
  // of the workers' share beside them, and is given back to the system as it shrinks; where
  // too little is left to read ahead, the workers give way.
  void Holding(std::uint64_t held);
  // Memory is short: the workers stop for good, and what they read that the walk has not
  // taken is let go of (the walk reads it again itself, as it goes).
  void GiveWay();
  // The walk's end: the workers stop at once; the walk waits only for those not inside a read
  // to go, and lets go; the last worker out frees it all.
  void Leave();

 private:
  static void* Worker(void* self);
  void Work(int self) EXCLUDES(lock_);
  // A worker goes into a read, out of one, or away.
  void Asleep();
  void Awake() { awake_.fetch_add(1); }
  // More workers, as many as the walk may still have.
  void Grow(int more);
  void Release();
  State ReadAll(Dir& dir, int parent, char* scratch, int& fd);
  bool Keep(Dir& dir, const char* scratch, std::size_t size, int fd);
  void Publish(Dir& dir, State state);
  // The walk's check that a directory read ahead is still the one its name leads to.
  bool StillThere(const Dir& dir);
  bool LookAgain(const Dir& dir);
  // Has workers look up the names of a directory's subdirectories read ahead, and theirs.
  void LookAheadBelow(const Dir& dir);
  void AskLooks(const Dir& dir) REQUIRES(lock_);
  void Discard(Dir& dir);
  // A new directory in one's place, for the walk to read itself; the one replaced is let go of.
  Dir* Replace(Dir& dir);
  // Waits for the workers between two reads to go.
  void WaitForWorkers();
  // Workers read ahead still: none has given way.
  bool Reading() const { return workers_ > 0 && !gaveWay_; }
  void Unlink(Dir& dir) REQUIRES(lock_);
  void SpliceChildren(Dir& dir, Dir* after) REQUIRES(lock_);
  bool ClaimBytes(std::size_t bytes);
  void FreeBytes(std::size_t bytes);
  // Frees what the walk handed back to a worker.
  void Collect(int worker);
  void GiveBack(Dir* dir);
  // One idle worker at a time, and only for work no running worker will take first: each one
  // that finds more work than its own wakes the next.
  void WakeWorker() REQUIRES(lock_) {
    if (idle_ > 0) {
      work_.notify_one();
    }
  }
  // Sequentially consistent, as the walk's making room and its look at roomWanted_ are: a
  // worker that says it wants room and then finds none is sure to be woken.
  bool WindowFull() const {
    return windowDirectories_.load() >= plan_.WindowDirectories ||
           windowBytes_.load() >= windowLimit_.load();
  }
  bool WindowHasRoom() const {
    const std::size_t limit = windowLimit_.load();
    return windowDirectories_.load() <= plan_.WindowDirectories - plan_.WindowDirectories / 4 &&
           windowBytes_.load() <= limit - limit / 4;
  }

  const WalkRules& rules_;
  DescriptorCache& descriptors_;
  const WalkPlan plan_;
  // The walk's alone.
  int maxWorkers_;
  int workers_ = 0;
  bool gaveWay_ = false;
  std::size_t trimmedAt_;  // the window's limit when it was last given back to the system
  std::uint64_t blockedSeen_ = 0;
  std::vector<Dir*> roots_;
  std::vector<Dir*> stale_;  // read ahead under a name that led elsewhere, being read below
  // Those holding this object: the walk, and each worker started.
  std::atomic<int> holders_ = 1;
  // Workers started, not gone, and not inside a read: the walk's end waits for these alone.
  std::atomic<std::uint32_t> awake_ = 0;
  void (*release_)(void* owner);
  void* owner_;
  std::atomic<int> nextWorker_ = 0;
  // Workers' reads that blocked and took long.
  std::atomic<std::uint64_t> blockedReads_ = 0;

  SpinFutexLock lock_;
  FutexSignal work_;  // workers wait for a directory to read, or for room
  int idle_ GUARDED_BY(lock_) = 0;
  // Whether a worker may be idle: read by the walk without the lock, where a wrong guess costs
  // a wake-up or a worker.
  std::atomic<bool> anyIdle_ = false;
  // Looks ahead, a ring: the walk adds, workers take.
  LookAhead looks_[kLooksAhead] GUARDED_BY(lock_);
  std::size_t looksHead_ GUARDED_BY(lock_) = 0;
  std::size_t looksTail_ GUARDED_BY(lock_) = 0;
  bool slowLooks_ = false;  // the walk's alone: its looks have waited for a server
  int suspectLooks_ = 0;    // looks still to time after a slow one
  int sleptLooks_ = 0;
  Dir* pendingHead_ GUARDED_BY(lock_) = nullptr;
  Dir* pendingTail_ GUARDED_BY(lock_) = nullptr;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> windowDirectories_ = 0;
  // Every byte of entries that workers allocated and nobody has freed yet, and the most they
  // may (the walk lowers it as the logic holds more).
  std::atomic<std::size_t> windowBytes_ = 0;
  std::atomic<std::size_t> windowLimit_;
  std::atomic<bool> roomWanted_ = false;  // the walk wakes them when it has made room
  // The walk waits for one directory being read; a worker that publishes it bumps handed_.
  std::atomic<Dir*> waitingFor_ = nullptr;
  std::atomic<std::uint32_t> handed_ = 0;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ToFree toFree_[kMaxWorkers];
};

// The CPUs this process may run on.
int UsableCpus();

}  // namespace marrowby::posix
