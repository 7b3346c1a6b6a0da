// The POSIX walk's directory tree, shared by its files: the listing the logic sees
// (listing.cpp), the walk's rules for entering a directory (directories.cpp), its descriptors
// (descriptors.cpp), and the workers that read ahead and hand over (read_ahead.cpp).
//
// How the threads share it
//
// The walk itself is one ordered consumer: it alone prints, so the order of what it prints is
// its own, whatever the timing. Workers read directories ahead of it, the earliest in the
// walk's order first, and keep what they read until the walk comes to it, within a window of
// directories and bytes.
//
// A directory (Dir) passes through these states, in its atomic Is:
//   Queued   known from its parent's listing. A worker (under the workers' lock) or the walk
//            (with no lock) takes it by compare-and-swap to Reading; whoever wins reads it.
//   Reading  being read. A worker publishes Read, ForWalk, Failed or Skipped with a release
//            store once it has spliced its subdirectories into the pending list; the walk
//            waits for that (a spin, then a futex wait on handed_).
//   Read     read ahead: Entries, Bytes, Subdirs, Inode, Error and Fd are the walk's from here.
//   ForWalk  a worker handed it back (too large to keep, or a limit of the moment: EMFILE,
//            ENOMEM, no memory for its entries): the walk reads it itself.
//   Failed   could not be opened; Error says why. Skipped: must not be entered.
//   Taken    the walk has it (read ahead, or read by the walk itself, Reading until its
//            listing is through). Done: the walk is through with it and all below it.
// Only the thread that set Reading writes a directory's fields until it publishes; after the
// walk takes a directory, only the walk touches it, apart from the atomics below. Memory goes
// back to the worker that allocated it (Returned, one per worker): the walk pushes a
// directory's read buffers there once through its files, and the directories below one it is
// through with; the worker frees them between two reads.
//
// Descriptors: a directory read stays open (Fd) while uses of it are still to come (Claims):
// the walk's own file pass, and one open of each subdirectory. The last claim let go closes
// it. A worker about to open below a directory pins it (Pins); the walk, short of
// descriptors, may drop an ancestor no worker pins (Pins becomes -1 for good, and its Fd is
// closed): its subdirectories are then the walk's, reached again by path from the root, each
// step checked against the inode it had. The pending list, the workers' idle count and the
// window's wake-up are under the workers' lock; the walk takes that lock only to splice
// what it read itself, and to wake workers waiting for room or for work.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
constexpr std::size_t kPrefetchLimit = 4 * 1024 * 1024;
// How far the workers may read ahead of the walk; once full, they start again when the walk
// has made room for a quarter of it.
constexpr std::size_t kWindowDirectories = 2048;
constexpr std::size_t kWindowBytes = 64 * 1024 * 1024;
// The workers the walk starts with where it may use several CPUs. Cold reads wait for the disk,
// so more workers than CPUs pay there (15 CPUs, cold, 1M files: 64 workers 1.7 times as fast
// as 8); the walk adds one each time it finds the directory it needs still being read, or a
// read of its own slow, up to kMaxWorkers. Warm, it seldom waits, and idle workers sleep.
constexpr int kStartWorkers = 8;
constexpr int kMaxWorkers = 64;
// A directory read that takes this long waits for the disk.
constexpr long kSlowReadNanoseconds = 500 * 1000;
constexpr std::size_t kWorkerStack = 256 * 1024;
// The malloc arenas that the walk's threads share.
constexpr int kMallocArenas = 2;
// Descriptors the walk leaves for workers to close.
constexpr std::size_t kClosingSlots = 4096;

enum class State {
  Queued,
  Reading,
  Read,
  ForWalk,
  Failed,
  Skipped,
  Taken,
  Done,
};

inline bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The workers' lock is held for a few pointer moves at a time: waiting a little before
// sleeping costs far less than the sleep.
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

// Workers allocate with malloc, which may fail without ending the program: a worker that runs
// short hands its directory to the walk.
struct FreeMemory {
  void operator()(char* memory) const { std::free(memory); }
};

// One getdents64 answer kept, its records right after it. What workers allocate, workers free:
// the walk hands it back (a free from another thread's malloc arena waits for that arena).
struct Chunk {
  Chunk* Next = nullptr;
  std::size_t Size = 0;
  char* Data() { return reinterpret_cast<char*>(this + 1); }
};

struct Dir;

// A directory's subdirectories, owned; allocated with malloc like the directories themselves.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Dir* operator[](std::size_t n) const { return items_[n]; }
  Dir* const* begin() const { return items_; }
  Dir* const* end() const { return items_ + size_; }
  // False when memory ran out; the child is then the caller's still.
  bool Add(Dir* child);
  // Gives up every child to the caller, who frees them.
  void Release() { size_ = 0; }
  // Frees every child (which must have no children of its own left).
  void Clear();

 private:
  Dir** items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One directory of the walk, known from its parent's listing. Its parent owns it; the walk
// frees it once the walk has been through it and everything below. Made by NewDir, its name
// right after it.
struct Dir {
  Dir(Dir* parent, std::size_t nameSize) : Parent(parent), NameSize(nameSize) {}

  std::string_view Name() const { return {CName(), NameSize}; }
  const char* CName() const { return reinterpret_cast<const char*>(this + 1); }

  Dir* Parent;
  std::size_t NameSize;
  std::uint64_t Inode = 0;  // once opened: what it must be when reached again
  std::atomic<State> Is = State::Queued;
  int Error = 0;  // why it could not be opened, or why its listing stopped short
  std::atomic<int> Fd = -1;
  std::atomic<int> Claims = 0;
  std::atomic<int> Pins = 0;
  // The order of directories still to be read (workers' lock): the walk's own.
  bool Pending = false;
  Dir* PendingPrev = nullptr;
  Dir* PendingNext = nullptr;
  // What a worker read ahead.
  Chunk* Entries = nullptr;
  Chunk* LastEntry = nullptr;
  std::size_t Bytes = 0;
  Children Subdirs;
  Dir* NextFree = nullptr;  // once the walk is through with it, for its maker to free
  int Maker = -1;           // the worker that allocated it, -1 for the walk
  int Reader = -1;          // the worker that allocated its entries
};

// Which worker this thread is; -1 for the walk.
extern thread_local int tWorker;

// What the walk hands back to one worker, to free in its own malloc arena.
struct alignas(64) Returned {
  std::atomic<Chunk*> Chunks = nullptr;
  std::atomic<Dir*> Dirs = nullptr;
};

// A directory with its name; null when memory ran out.
Dir* NewDir(Dir* parent, const char* name, std::size_t size);
void FreeDir(Dir* dir);

// Mount points' last components, looked up by a name without a copy of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>()(name);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Descriptors the walk lets go of, closed by a worker between two reads so that the walk does
// not wait for close: one writer (the walk), any number of readers.
class Closing {
 public:
  // False when full: the caller closes it.
  bool Put(int fd);
  // One descriptor to close, or -1.
  int Get();

 private:
  std::atomic<int> slots_[kClosingSlots] = {};
  std::atomic<std::size_t> head_ = 0;
  std::atomic<std::size_t> tail_ = 0;
};

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes, int workers, int maxWorkers, std::size_t window)
      : root_(std::move(root)),
        targetName_(std::move(targetName)),
        belowRoot_(std::move(belowRoot)),
        trustIndexes_(trustIndexes),
        startWorkers_(workers),
        maxWorkers_(maxWorkers),
        window_(window) {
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
  // A new subdirectory; null when memory ran out (a worker then hands its directory back).
  Dir* MakeChild(Dir& parent, const char* name, std::size_t size);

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
  // --- directories.cpp: the walk's rules
  std::string PathOf(const Dir& dir) const;
  int OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode);
  // The one place that decides whether the walk enters a directory, below the parent's
  // descriptor: Taken with fd open, else Skipped, or Failed with Error.
  State Open(Dir& dir, int parent, int& fd);
  // The walk's own open of a subdirectory: through its parent's descriptor, or by path where
  // the walk dropped it; short of descriptors, it drops ancestors and tries again.
  State OpenForWalk(Dir& dir, int& fd);
  // --- descriptors.cpp
  int ReachByPath(const Dir& dir, int& error);
  bool DropAncestors(const Dir& dir);
  // Let go of one use of a directory's descriptor; the last closes it.
  void Unclaim(Dir& dir, bool byWalk);
  // The walk's close: left for a worker where one is about.
  void CloseDescriptor(int fd);
  bool PinParent(Dir& dir);

  // --- read_ahead.cpp: the workers
  void StartWorkers();
  // One worker more, where the walk may have more.
  void Grow();
  bool ReadsAreSlow() const;
  void StopWorkers();
  static void* Worker(void* walk);
  void Work();
  State ReadAhead(Dir& dir, int parent, char* scratch, int& fd);
  void Publish(Dir& dir, State state);
  void Unlink(Dir& dir);
  void SpliceChildren(Dir& dir, Dir* after);
  void FreeAll();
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

  std::string root_;
  std::string targetName_;
  std::unordered_set<std::string> belowRoot_;
  NameSet belowLeaves_;
  bool trustIndexes_;
  int startWorkers_;
  int maxWorkers_;
  int workers_ = 0;  // started: the walk's alone to read and write
  std::atomic<int> nextWorker_ = 0;
  // Reads so far, and those that took long: the workers' and the walk's own.
  std::atomic<std::uint64_t> reads_ = 0;
  std::atomic<std::uint64_t> slowReads_ = 0;
  std::uint64_t ownReads_ = 0;
  std::uint64_t slowOwnReads_ = 0;
  std::size_t window_;
  std::uint64_t rootDevice_ = 0;
  std::optional<std::uint64_t> rootMount_;
  std::vector<Dir*> roots_;

  Lock mutex_;                // the workers' lock
  Signal work_;               // workers wait for a directory to read, or for room
  std::size_t idle_ = 0;      // workers waiting
  bool roomAwaited_ = false;  // a worker waits for room in the window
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
  Closing closing_;
  Returned returned_[kMaxWorkers];
  std::vector<std::unique_ptr<char[]>> buffers_;  // the walk's own
  std::vector<pthread_t> threads_;
};

// Threads that read ahead at the start, besides the walk's own: none where one CPU is all
// there is, or as many as a test asks.
int WorkersFor(int asked);
// How many descriptors the process has open.
long OpenDescriptors(long limit);

}  // namespace marrowby::posix
