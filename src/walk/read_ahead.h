// The walk's engine: workers that read directories ahead of the walk, the earliest it will need
// first, and keep what they read until the walk comes to it; their start and end, the list of
// directories still to read, the window, and the hand-over of each directory to the walk. It
// talks to the system through one seam alone (DirectorySource), and includes no platform header.
//
// How the threads share it
//
// The walk itself is one ordered consumer: it alone prints, so the order of what it prints is
// its own, whatever the timing. Workers read directories ahead of it, the earliest in the
// walk's order first, and keep what they read until the walk comes to it, within a window of
// directories and of bytes (every byte a worker allocated counts until it is freed).
//
// The hand-over. A directory's Stage (dir_tree.h's State) is changed by ReadAhead alone:
//   Queued     known from its parent's listing. A worker (under the workers' lock) takes it by
//              compare-and-swap to Reading; the walk, needing it first, to Streaming.
//   Reading    a worker reads it: the one request out for it. The worker alone writes the
//              directory's fields until it publishes Read, ForWalk, Failed or Skipped with a
//              release store, after splicing its subdirectories into the pending list; the
//              walk waits for that (a spin, then a wait on handed_).
//   Read       read ahead: Entries, Bytes, Subdirs, Id, Error and Handle are the walk's from
//              here. It keeps a claim on its parent until the walk takes it: unless a worker
//              opened it by its name moments ago (kFreshOpenNanoseconds), the walk looks once
//              more that its name there leads to it on the walk's volume (StillThere), and
//              where it does not, lets go of it all (Stale) and opens what the name leads to
//              now, as it would alone. Where such looks wait for a server, workers look the
//              names of a directory's subdirectories up as the walk takes it (LookAhead), so
//              that the walk's own looks find them fresh. (The path the system keeps for an
//              open directory cannot stand in there: a server's rename is not in it.)
//   ForWalk    handed back (too large to keep, short of room or memory, a limit of the
//              moment: out of handles or memory): the walk reads it itself.
//   Failed     could not be opened; Error says why. Skipped: must not be entered.
//   Streaming  the walk reads it itself, as it goes through its files.
//   Taken      the walk goes through its files, or is through them and in its subdirectories.
//   Done       the walk is through with it and all below it.
// After the walk takes a directory only the walk touches it, apart from the atomics below.
// Memory goes back to the worker that allocated it (ReadAhead's ToFree, one per worker): the
// walk pushes a directory's read buffers there once through its files (it frees them itself
// where the window's bytes run short), and the directories below one it is through with; the
// worker frees them between two reads.
//
// Who owns what:
//   the source       whatever holds for the whole walk (its root, its rules): set by the walk
//                    before the first worker starts, then read only.
//   HandleCache      each Dir's Handle, Claims and Pins (atomics, any thread), the ring of
//                    handles left to close (one writer, the walk; any reader), and whether
//                    closes are left to workers (the walk's alone).
//   ReadAhead        each Dir's Stage; its Pending links, the pending list's ends, the idle
//                    count and the names to look up ahead under the workers' lock (the
//                    compiler checks it: MARROWBY_GUARDED_BY); the window's counts, the stop,
//                    the wait words and the read counts as atomics; the worker count, the roots
//                    and the stale directories the walk's alone. Error is the reader's until it
//                    publishes, then the walk's.
//   the listing      the walk's read buffers: the walk's alone.
//
// The end. Workers are never joined: the walk's end sets the stop, wakes them, waits only for
// those between two reads (awake_: gone in a moment, and none must outlive the process's own
// end) and lets go; each worker lets go as it leaves, and the last one out frees the trees and
// closes what they hold. So neither an early end nor the normal one waits for a worker still
// inside a read (a hung server's directory keeps only that thread).
//
// Giving way (memory short for what the logic holds): the walk stops the workers as its end
// does, but goes on alone. What was handed back to them, and the handles left to them to close,
// become the walk's; each directory Read and not taken yet is let go of (Stale) and a new one
// put in its place for the walk to read (ForWalk). A worker still inside a read publishes it as
// ever; the walk keeps taking its directories out of the pending list, where such a worker still
// splices.
//
// Pieces. Where entries are examined (listed ids not trusted), a large read's examinations are
// shared: whoever read it (a worker reading ahead, or the walk reading a directory itself) sorts
// it, marks where each piece of kPieceEntries entries to examine begins, and offers the chunk
// (Offer): it goes on a queue under the workers' lock, which workers take pieces from before
// any directory, each piece claimed in order by one fetch-and-add of Claimed. Whoever offered
// it joins its pieces in order (Join): one nobody has claimed yet it claims and examines itself,
// one a worker has it waits for (Done). Results go straight into the chunk's Seen records, one
// writer each. The chunk's memory is its owner's (the reader's, then the walk's as ever); a
// worker inside one of its pieces holds it too (Holders, counted under the lock while the chunk
// is queued). The owner takes it off the queue and stops further claims (Settle): a worker
// reader waits for the pieces claimed, the walk does not (a server that never answers keeps
// only that worker) and leaves the chunk to the last worker out of it to free. Whether pieces
// are shared at all is measured once a walk (share_): the first large read's first piece is
// examined alone and timed; where it did not wait, they are shared; where it waited, the rest
// of that read is shared and timed against it, and a server that answers one look at a time in
// a directory (no faster shared) has every read examined by its reader alone from then on.
//
// Handles: a directory read stays open (Handle) while uses of it are still to come (Claims):
// the walk's own file pass, and one open of each subdirectory (held, for one read ahead, until
// the walk has taken it). The last claim let go closes it. A worker about to open below a
// directory pins it (Pins); the walk, short of handles, may drop a directory Read and not taken
// yet, or an ancestor, that no worker pins (Pins becomes -1 for good, and its Handle is closed):
// its subdirectories are then the walk's, reached again from the root, each step checked
// against the id it had, and a directory Read whose handle was dropped is opened again by the
// walk as it takes it (Reopen). Once dropped so, the window holds no more directories than half
// of what it held then. The walk takes the
// workers' lock only to splice what it read itself, and to wake workers waiting for room or
// for work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "walk/dir_tree.h"
#include "walk/directory_source.h"
#include "walk/handle_cache.h"
#include "walk/lock.h"
#include "walk/thread_safety.h"
#include "walk/walk_plan.h"

namespace marrowby::walk {

// Whether pieces are shared: not measured yet, being measured, measured to pay, or not.
constexpr int kShareUntried = 0;
constexpr int kShareTrying = 1;
constexpr int kShareYes = 2;
constexpr int kShareNo = 3;
// Shared, a read's examinations must go at least this many times faster than its first piece
// alone for pieces to be worth sharing where looks wait (a server that serves the looks of one
// directory one at a time: about once).
constexpr int kSharedAtLeast = 2;

// One read's worth.
constexpr std::size_t kReadSize = 64 * 1024;
// A directory larger than this is not read ahead: the walk reads it itself, as it goes.
constexpr std::size_t kPrefetchLimit = 4 * 1024 * 1024;
// A read that takes this long and blocked (the disk, a network server, a FUSE daemon: the
// thread slept in it, it did not wait for a CPU), or a wait of the walk's this long for a
// directory a worker reads, adds kGrowBy workers (cold, this machine's root, 15 CPUs: 64
// workers reached after 40 to 140 ms, against 300 ms one at a time).
constexpr long long kSlowReadNanoseconds = 500 * 1000;
constexpr int kGrowBy = 4;
// Reads that slept count only where they are at least this many since the walk last grew, and
// at least one in kBlockedShare of the reads since: on tmpfs a read sleeps now and then, for
// memory the process maps (15 CPUs, 300,000 files: two reads of thousands, which grew the
// workers from 11 to 24 and more), where on a disk or a server nearly every one does.
constexpr std::uint64_t kLeastBlocked = 2;
constexpr std::uint64_t kBlockedShare = 8;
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
constexpr long long kFreshOpenNanoseconds = 50 * 1000 * 1000;

// A name to look up ahead of the walk: its directory's handle (a duplicate) and the name.
struct LookAhead {
  DirHandle Directory = kNoHandle;
  char Name[256] = {};
};
// What the walk hands back to one worker, to free in its own malloc arena.
struct alignas(64) ToFree {
  std::atomic<Chunk*> Chunks = nullptr;
  std::atomic<Dir*> Dirs = nullptr;
};

class ReadAhead {
 public:
  // release frees whatever holds this object, once the walk and every worker have let go.
  ReadAhead(DirectorySource& source, HandleCache& handles, const WalkPlan& plan,
            void (*release)(void* owner), void* owner)
      : source_(source),
        handles_(handles),
        plan_(plan),
        maxWorkers_(plan.MaxWorkers),
        trimmedAt_(plan.WindowBytes),
        release_(release),
        owner_(owner),
        windowLimit_(plan.WindowBytes),
        windowDirectoriesLimit_(plan.WindowDirectories) {
    handles_.WhenShort(&ReadAhead::ReclaimFor, this);
  }
  // Once every thread has let go: frees the trees, and what was handed back to workers.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The walk's root, open: the walk reads it itself; then the workers start.
  void TakeRoot(Dir& root, DirHandle handle);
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

  // Whether the examinations of what the walk reads itself are offered in pieces.
  bool SharesLooks() const;
  // Offers a sorted chunk's pieces to the workers, where they are shared and enough; its owner
  // then joins every one it needs, and settles it.
  void Offer(Chunk& chunk) MARROWBY_EXCLUDES(lock_);
  // The chunk's piece is examined: by the worker that took it, or now by the caller, with
  // every piece before it nobody took.
  void Join(Chunk& chunk, std::uint32_t piece);
  // No further piece of the chunk is taken. wait: the pieces taken are waited for, and the
  // chunk is its owner's alone after. Otherwise false where a worker is still inside one, which
  // then frees it.
  bool Settle(Chunk& chunk, bool wait) MARROWBY_EXCLUDES(lock_);
  // A chunk for the walk's own reads with its examinations shared, and back once settled.
  Chunk* TakeChunk();
  void GiveChunk(Chunk* chunk);

  DirectorySource& Source() { return source_; }
  // Has the walk call ready(context) before each thing of its own that may wait.
  void BeforeWaiting(void (*ready)(void*), void* context) {
    ready_ = ready;
    readyContext_ = context;
  }
  // The walk is about to do what may wait: a read, a look, a wait for a worker.
  void MayWait() {
    if (ready_ != nullptr) {
      ready_(readyContext_);
    }
  }
  // The walk's own read buffers, kept for the next directory it reads itself.
  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buffer);

 private:
  static void Worker(void* self);
  void Work(int self) MARROWBY_EXCLUDES(lock_);
  // A worker goes into a read, out of one, or away.
  void Asleep();
  void Awake() { awake_.fetch_add(1); }
  // More workers, as many as the walk may still have.
  void Grow(int more);
  void Release();
  State ReadAll(Dir& dir, DirHandle parent, char* scratch, DirHandle& handle);
  // A worker's read, its pieces joined (complete) or let go of.
  void SettleRead(Dir& dir, bool complete);
  // Examines a piece claimed, and says so to whoever waits for it.
  void ExamineClaimed(Chunk& chunk, std::uint32_t piece);
  void Unqueue(Chunk& chunk) MARROWBY_REQUIRES(lock_);
  // The trial of whether pieces are worth sharing: the chunk's first piece, alone.
  bool TryAlone(Chunk& chunk);
  void Decide(Chunk& chunk);
  // Whether a read's examinations may go to pieces now (not while they are being measured).
  bool MayShare() const;
  // Waits for a piece that a worker took.
  void WaitPiece(Chunk& chunk, std::uint32_t piece);
  // The walk waited from sleeping on: more workers, where reads have waited meanwhile.
  void GrowAfterWait(long long sleeping);
  // When a trial's piece was done, the latest so far.
  static void NoteDone(Chunk& chunk, long long now);
  bool Keep(Dir& dir, const char* scratch, std::size_t size, DirHandle handle);
  void Publish(Dir& dir, State state);
  // The walk's check that a directory read ahead is still the one its name leads to.
  bool StillThere(const Dir& dir);
  bool LookAgain(const Dir& dir);
  // Has workers look up the names of a directory's subdirectories read ahead, and theirs.
  void LookAheadBelow(const Dir& dir);
  void AskLooks(const Dir& dir) MARROWBY_REQUIRES(lock_);
  void Discard(Dir& dir);
  // A new directory in one's place, for the walk to read itself; the one replaced is let go of.
  Dir* Replace(Dir& dir);
  // Waits for the workers between two reads to go.
  void WaitForWorkers();
  // Short of handles (the walk's alone): the directories read ahead let go of their handles,
  // no worker is using, and the workers read ahead no further than half of what they held.
  bool ReclaimHandles();
  static bool ReclaimFor(void* self) { return static_cast<ReadAhead*>(self)->ReclaimHandles(); }
  // A directory read ahead whose handle the walk took back: opened again as it was, Taken;
  // otherwise read again as the walk would alone.
  State Reopen(Dir*& slot);
  // Workers read ahead still: none has given way.
  bool Reading() const { return workers_ > 0 && !gaveWay_; }
  void Unlink(Dir& dir) MARROWBY_REQUIRES(lock_);
  void SpliceChildren(Dir& dir, Dir* after) MARROWBY_REQUIRES(lock_);
  bool ClaimBytes(std::size_t bytes);
  void FreeBytes(std::size_t bytes);
  // Frees what the walk handed back to a worker.
  void Collect(int worker);
  void GiveBack(Dir* dir);
  // One idle worker at a time, and only for work no running worker will take first: each one
  // that finds more work than its own wakes the next.
  void WakeWorker() MARROWBY_REQUIRES(lock_) {
    if (idle_ > 0) {
      work_.notify_one();
    }
  }
  // Sequentially consistent, as the walk's making room and its look at roomWanted_ are: a
  // worker that says it wants room and then finds none is sure to be woken.
  bool WindowFull() const {
    return windowDirectories_.load() >= windowDirectoriesLimit_.load() ||
           windowBytes_.load() >= windowLimit_.load();
  }
  bool WindowHasRoom() const {
    const std::size_t limit = windowLimit_.load();
    const std::size_t directories = windowDirectoriesLimit_.load();
    return windowDirectories_.load() <= directories - directories / 4 &&
           windowBytes_.load() <= limit - limit / 4;
  }

  DirectorySource& source_;
  HandleCache& handles_;
  const WalkPlan plan_;
  // The walk's alone.
  int maxWorkers_;
  int workers_ = 0;
  bool gaveWay_ = false;
  std::size_t trimmedAt_;  // the window's limit when it was last given back to the system
  std::uint64_t blockedSeen_ = 0;
  std::vector<Dir*> roots_;
  std::vector<Dir*> stale_;  // read ahead under a name that led elsewhere, being read below
  std::vector<std::unique_ptr<char[]>> buffers_;
  void (*ready_)(void*) = nullptr;
  void* readyContext_ = nullptr;
  // Those holding this object: the walk, and each worker started.
  std::atomic<int> holders_ = 1;
  // Workers started, not gone, and not inside a read: the walk's end waits for these alone.
  std::atomic<std::uint32_t> awake_ = 0;
  void (*release_)(void* owner);
  void* owner_;
  std::atomic<int> nextWorker_ = 0;
  // Workers' reads that blocked and took long.
  std::atomic<std::uint64_t> blockedReads_ = 0;
  // Workers' reads and pieces done, and how many of them and of the blocked ones the walk had
  // seen when it last grew (the walk's alone).
  std::atomic<std::uint64_t> readsDone_ = 0;
  std::uint64_t readsSeen_ = 0;

  // Whether pieces are shared (kShare*), measured once a walk.
  std::atomic<int> share_ = 0;
  std::vector<Chunk*> spareChunks_;  // the walk's, for its own reads

  SpinLock lock_;
  Chunk* piecesHead_ MARROWBY_GUARDED_BY(lock_) = nullptr;
  Chunk* piecesTail_ MARROWBY_GUARDED_BY(lock_) = nullptr;
  Signal work_;  // workers wait for a directory to read, or for room
  int idle_ MARROWBY_GUARDED_BY(lock_) = 0;
  // Whether a worker may be idle: read by the walk without the lock, where a wrong guess costs
  // a wake-up or a worker.
  std::atomic<bool> anyIdle_ = false;
  // Looks ahead, a ring: the walk adds, workers take.
  LookAhead looks_[kLooksAhead] MARROWBY_GUARDED_BY(lock_);
  std::size_t looksHead_ MARROWBY_GUARDED_BY(lock_) = 0;
  std::size_t looksTail_ MARROWBY_GUARDED_BY(lock_) = 0;
  bool slowLooks_ = false;  // the walk's alone: its looks have waited for a server
  int suspectLooks_ = 0;    // looks still to time after a slow one
  int sleptLooks_ = 0;
  Dir* pendingHead_ MARROWBY_GUARDED_BY(lock_) = nullptr;
  Dir* pendingTail_ MARROWBY_GUARDED_BY(lock_) = nullptr;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> windowDirectories_ = 0;
  // Every byte of entries that workers allocated and nobody has freed yet, and the most they
  // may (the walk lowers it as the logic holds more).
  std::atomic<std::size_t> windowBytes_ = 0;
  std::atomic<std::size_t> windowLimit_;
  // The most directories read ahead at once: the plan's, lower once handles ran short.
  std::atomic<std::size_t> windowDirectoriesLimit_;
  std::atomic<bool> roomWanted_ = false;  // the walk wakes them when it has made room
  // The walk waits for one directory being read; a worker that publishes it bumps handed_.
  std::atomic<Dir*> waitingFor_ = nullptr;
  std::atomic<std::uint32_t> handed_ = 0;
  ToFree toFree_[kMaxWorkers];
};

}  // namespace marrowby::walk
