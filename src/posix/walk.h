// The POSIX walk's directory tree, shared by its three files: the listing the logic sees
// (listing.cpp), opening directories and keeping their descriptors (directories.cpp), and the
// workers that read ahead (read_ahead.cpp).
//
// The walk itself is one ordered consumer. Where several CPUs may be used, worker threads read
// directories ahead of it, the earliest the walk will need first, and keep what they read
// until the walk comes to it; so the order of everything the walk prints is its own, whatever
// the timing. A directory is kept open only while it is read: the walk reaches a directory
// again through a parent still open, or down from the nearest one that is, so depth costs no
// descriptors.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

// One getdents64 call's worth.
constexpr std::size_t kReadSize = 64 * 1024;
// A directory larger than this is not read ahead: the walk reads it itself, as it goes.
constexpr std::size_t kPrefetchLimit = 1024 * 1024;
// How far the workers may read ahead of the walk.
constexpr std::size_t kWindowDirectories = 2048;
constexpr std::size_t kWindowBytes = 64 * 1024 * 1024;
// Cold reads wait for the disk, so more workers than CPUs pay (2 CPUs, cold: 8 workers read
// twice as fast as 1, 12 or 16 hardly faster than 8); past 8 the one lock they share costs
// more than they gain on trees of small directories (15 CPUs, warm, 38,000 directories of 14
// entries: 8 workers 0.40 s, 15 workers 0.68 s, the walk alone 0.67 s).
constexpr int kMinWorkers = 8;
constexpr int kMaxWorkers = 8;
constexpr std::size_t kWorkerStack = 256 * 1024;
// Descriptors left for a worker to close, at most.
constexpr std::size_t kClosingLimit = 8;

enum class State {
  Queued,    // known from its parent's listing, not read yet
  Reading,   // being read, by a worker or by the walk
  Read,      // read ahead: its entries wait for the walk
  TooLarge,  // left for the walk to read
  Failed,    // could not be opened; Error says why
  Skipped,   // must not be entered
  Taken,     // the walk has it
  Done,      // the walk is through with it and everything below it
};

inline bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The walk's one lock is held for a few pointer moves at a time, by many threads: waiting a
// little before sleeping costs far less than the sleep.
class Lock {
 public:
  Lock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Lock() { pthread_mutex_destroy(&mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class Signal {
 public:
  Signal() { pthread_cond_init(&condition_, nullptr); }
  ~Signal() { pthread_cond_destroy(&condition_); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void wait(std::unique_lock<Lock>& held) {
    pthread_cond_wait(&condition_, held.mutex()->Native());
  }
  void notify_one() { pthread_cond_signal(&condition_); }
  void notify_all() { pthread_cond_broadcast(&condition_); }

 private:
  pthread_cond_t condition_;
};

struct Buffer {
  std::unique_ptr<char[]> Data;
  std::size_t Size = 0;
};

// One directory of the walk, known from its parent's listing. Its parent owns it; the walk
// frees it once the walk has been through it and everything below.
struct Dir {
  Dir(Dir* parent, const char* name, std::size_t size) : Parent(parent), Name(name, size) {}

  Dir* Parent;
  std::string Name;
  std::uint64_t Inode = 0;  // once opened: what it must be when opened again
  State Is = State::Queued;
  int Error = 0;  // why it could not be opened, or why its listing stopped short
  // A descriptor while it is open; Pins say how many are using it, and the cache keeps it
  // open afterwards as long as there is room.
  int Fd = -1;
  int Pins = 0;
  Dir* CachePrev = nullptr;
  Dir* CacheNext = nullptr;
  // The order of directories still to be read: the walk's own.
  bool Pending = false;
  Dir* PendingPrev = nullptr;
  Dir* PendingNext = nullptr;
  // What a worker read ahead.
  std::vector<Buffer> Entries;
  std::size_t Bytes = 0;
  std::vector<std::unique_ptr<Dir>> Subdirs;
};

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes, int workers, std::size_t cacheLimit)
      : root_(std::move(root)),
        targetName_(std::move(targetName)),
        belowRoot_(std::move(belowRoot)),
        trustIndexes_(trustIndexes),
        workers_(workers),
        cacheLimit_(cacheLimit) {
    for (const std::string& point : belowRoot_) {
      belowLeaves_.insert(point.substr(point.rfind('/') + 1));
    }
  }
  ~PosixWalk() override;
  PosixWalk(const PosixWalk&) = delete;
  PosixWalk& operator=(const PosixWalk&) = delete;

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  // Names are bytes, compared exactly in any case.
  bool TargetNameExact() const override { return true; }
  char Separator() const override { return '/'; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override;

  bool TrustsIndexes() const { return trustIndexes_; }
  bool IsMountPointBelow(const std::string& path) const { return belowRoot_.count(path) != 0; }

  // The device alone does not tell a bind mount of the same file system; the mount does,
  // where the system says which one a node is on. Only directories must share the root's
  // device: overlayfs may show a file with the device of the layer it comes from.
  bool OnRootMount(const Node& node, bool isDirectory) const {
    if (isDirectory && node.Device != rootDevice_) {
      return false;
    }
    return !node.HasMount || !rootMount_.has_value() || node.Mount == *rootMount_;
  }

  // The walk takes a directory: read ahead already, or read now by the walk itself (Reading).
  void Take(Dir& dir);
  // The walk read a directory itself: its subdirectories become known to the workers.
  void TookAll(Dir& dir);
  // The walk is through with a directory read ahead: the room it took is free again.
  void Consumed(Dir& dir);
  // Frees what lies below a directory the walk has been through, where nothing else uses it.
  void Finished(Dir& dir);
  Dir* MakeChild(Dir& parent, const char* name, std::size_t size);

  // Opens a subdirectory by the walk's rules, pinned: Taken when open, else Skipped or Failed.
  State Enter(Dir& dir);
  // The same rules, with a descriptor of the parent pinned already (or -1 to find one); the
  // descriptor it opens is the caller's.
  State Open(Dir& dir, int parent, int& fd);
  // A descriptor of a directory opened before, pinned until Release.
  int Handle(Dir& dir, int& error);
  void Release(Dir& dir);

  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buffer);

  // Reads what a DT_UNKNOWN entry is; the type written in the entry in place.
  void ResolveType(int fd, struct dirent64& record) const {
    if (record.d_type != DT_UNKNOWN) {
      return;
    }
    Node node;
    if (StatAt(fd, record.d_name, node)) {
      record.d_type = S_ISDIR(node.Mode) ? DT_DIR : S_ISLNK(node.Mode) ? DT_LNK : DT_REG;
    }
  }

 private:
  std::string PathOf(const Dir& dir) const;
  int OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode);
  int OpenRootAgain(int& error);
  void Pin(Dir& dir);
  void Unpin(Dir& dir);
  void Cache(Dir& dir);
  void Uncache(Dir& dir);
  void CloseHandle(Dir& dir);
  bool FreeHandles();
  void Unlink(Dir& dir);
  void SpliceChildren(Dir& dir, Dir* after);
  void Free(Dir& dir);
  // One idle worker at a time, and only for work no running worker will take first: each one
  // that finds more work than its own wakes the next. Waking every worker for each directory
  // costs more than reading it.
  void WakeWorker() {
    if (idle_ > 0) {
      work_.notify_one();
    }
  }
  bool WindowFull() const {
    return windowDirectories_ >= kWindowDirectories || windowBytes_ >= kWindowBytes;
  }
  static void* Worker(void* walk);
  void Work();
  State ReadAhead(Dir& dir, int parent, char* scratch, int& fd);

  std::string root_;
  std::string targetName_;
  std::unordered_set<std::string> belowRoot_;
  std::unordered_set<std::string> belowLeaves_;
  bool trustIndexes_;
  int workers_;
  std::size_t cacheLimit_;
  std::uint64_t rootDevice_ = 0;
  std::optional<std::uint64_t> rootMount_;
  std::vector<std::unique_ptr<Dir>> roots_;

  Lock mutex_;
  Signal work_;  // workers wait for a directory to read, or for room
  Signal read_;  // the walk waits for a directory being read ahead
  std::atomic<bool> stop_ = false;
  std::size_t idle_ = 0;       // workers waiting for work
  Dir* waitingFor_ = nullptr;  // what the walk waits for
  Dir* pendingHead_ = nullptr;
  Dir* pendingTail_ = nullptr;
  std::size_t windowDirectories_ = 0;
  std::size_t windowBytes_ = 0;
  Dir* cacheHead_ = nullptr;  // most recently used first
  Dir* cacheTail_ = nullptr;
  std::size_t cached_ = 0;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<pthread_t> threads_;
  std::vector<int> closing_;  // descriptors to close outside the lock
};

// Threads that read ahead, besides the walk's own: none where one CPU is all there is.
int WorkersFor(int forced);

}  // namespace marrowby::posix
