// Workers that read directories ahead of the walk, the earliest it will need first, and keep
// what they read until the walk comes to it: their start and join, the list of directories
// still to read, the window, and how the walk takes a directory from them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "descriptor_cache.h"
#include "dir_tree.h"
#include "walk_rules.h"

namespace marrowby::posix {

// One getdents64 call's worth.
constexpr std::size_t kReadSize = 64 * 1024;
// A directory larger than this is not read ahead: the walk reads it itself, as it goes.
constexpr std::size_t kPrefetchLimit = 4 * 1024 * 1024;
// How far the workers may read ahead of the walk; once full, they start again when the walk
// has made room for a quarter of it. Each directory in it holds a descriptor, and about 1.3
// KiB (warm, 15 CPUs, 1M files: 4,096 directories 1.15 to 1.3 times as fast as 2,048, for 2
// MB more; 8,192 only 1.03 to 1.09 times faster again, for 3.5 MB more).
constexpr std::size_t kWindowDirectories = 4096;
constexpr std::size_t kWindowBytes = 64 * 1024 * 1024;
// The workers the walk starts with where it may use several CPUs: three for every four CPUs,
// at least kStartWorkers and at most kMostStartWorkers (warm, 15 CPUs, 1M files: 11 workers
// 1.3 times as fast as 8 for 1.07 times the CPU; 14 no faster than 11 for 1.14 times the CPU;
// 2 CPUs: 8 workers faster than 1 or 2). Cold reads wait for the disk,
// so more workers than CPUs pay there (15 CPUs, cold, 1M files: 64 workers 1.7 times as fast
// as 8); the walk adds some when it has waited long for the directory it needs while reads
// wait for the disk, or a read of its own did, up to kMaxWorkers. Warm, reads never wait for
// the disk, so the walk keeps the workers it started with, and idle ones sleep.
constexpr int kStartWorkers = 8;
constexpr int kMostStartWorkers = 16;
constexpr int kMaxWorkers = 64;
// A directory read that takes this long, and for which the thread read from the disk, waited
// for the disk: then the walk adds kGrowBy workers at a time (cold, this machine's root, 15
// CPUs: 64 workers reached after 40 to 140 ms, against 300 ms one at a time).
constexpr long kSlowReadNanoseconds = 500 * 1000;
constexpr int kGrowBy = 4;
constexpr std::size_t kWorkerStack = 256 * 1024;
// The malloc arenas that the walk's threads share.
constexpr int kMallocArenas = 2;

// The workers' lock is held for a few pointer moves at a time: a thread that finds it taken
// spins a while before it sleeps, since a sleep and a wake-up cost more than the wait (15 CPUs,
// 14 workers: the pthread mutex's sleeps and wake-ups took about a fifth of the workers' time;
// with this lock the workers take 1.25 to 1.3 times the ordered probe's CPU, with that 1.47).
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  // 0 free, 1 taken, 2 taken and a thread may sleep on it.
  std::atomic<std::uint32_t> word_ = 0;
};

// Workers wait here, under the lock, for a directory to read or for room; each wake-up moves
// the word on, so none that comes between the look and the sleep is lost.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void wait(std::unique_lock<Lock>& held);
  void notify_one();
  void notify_all();

 private:
  std::atomic<std::uint32_t> word_ = 0;
};

// What the walk hands back to one worker, to free in its own malloc arena.
struct alignas(64) Returned {
  std::atomic<Chunk*> Chunks = nullptr;
  std::atomic<Dir*> Dirs = nullptr;
};

class ReadAhead {
 public:
  ReadAhead(const WalkRules& rules, DescriptorCache& descriptors, int workers, int maxWorkers,
            std::size_t window)
      : rules_(rules),
        descriptors_(descriptors),
        startWorkers_(workers),
        maxWorkers_(maxWorkers),
        window_(window) {}
  // Stops and joins the workers, and frees what the walk handed back to them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The workers the walk starts with, once its first directory (fd) is open.
  void Start(int fd);
  // The early end stops the workers at once; what they read is let go of. Joins them.
  void Stop();

  // The walk takes a directory: read ahead already, open until its file pass is through
  // (Taken), or read now by the walk itself, open (Reading); Failed or Skipped otherwise.
  void Take(Dir& dir);
  // The walk read a directory itself to its end: its subdirectories become known to the
  // workers, and its own use of the descriptor is over.
  void TookAll(Dir& dir);
  // The walk is through with the entries of a directory read ahead: the room they took is
  // free again, and so is its descriptor, once its subdirectories are open.
  void Consumed(Dir& dir);
  // Frees what lies below a directory the walk has been through.
  void Finished(Dir& dir);

 private:
  // More workers, as many as the walk may still have.
  void Grow(int more);
  static void* Worker(void* self);
  void Work();
  State ReadAll(Dir& dir, int parent, char* scratch, int& fd);
  void Publish(Dir& dir, State state);
  void Unlink(Dir& dir);
  void SpliceChildren(Dir& dir, Dir* after);
  // Frees what the walk handed back to a worker.
  void Collect(int worker);
  void GiveBack(Dir* dir);
  // One idle worker at a time, and only for work no running worker will take first: each one
  // that finds more work than its own wakes the next.
  void WakeWorker() {
    if (idle_ > 0) {
      work_.notify_one();
    }
  }
  bool WindowFull() const {
    return windowDirectories_.load(std::memory_order_relaxed) >= window_ ||
           windowBytes_.load(std::memory_order_relaxed) >= kWindowBytes;
  }

  const WalkRules& rules_;
  DescriptorCache& descriptors_;
  int startWorkers_;
  int maxWorkers_;   // the walk's alone
  int workers_ = 0;  // started: the walk's alone to read and write
  std::atomic<int> nextWorker_ = 0;
  // Workers' reads that waited for the disk, and how many of them the walk has seen.
  std::atomic<std::uint64_t> slowReads_ = 0;
  std::uint64_t slowSeen_ = 0;
  std::size_t window_;

  Lock mutex_;            // the workers' lock
  Signal work_;           // workers wait for a directory to read, or for room
  std::size_t idle_ = 0;  // workers waiting
  Dir* pendingHead_ = nullptr;
  Dir* pendingTail_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> windowDirectories_ = 0;
  std::atomic<std::size_t> windowBytes_ = 0;
  std::atomic<bool> roomWanted_ = false;  // the walk wakes them when it has made room
  // The walk waits for one directory being read; a worker that publishes it bumps handed_.
  std::atomic<Dir*> waitingFor_ = nullptr;
  std::atomic<std::uint32_t> handed_ = 0;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  Returned returned_[kMaxWorkers];
  std::vector<pthread_t> threads_;
};

// Threads that read ahead at the start, besides the walk's own: none where one CPU is all
// there is, or as many as a test asks.
int WorkersFor(int asked);

}  // namespace marrowby::posix
