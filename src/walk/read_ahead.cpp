// Workers that read directories ahead of the walk, the earliest it will need first, and keep
// what they read until the walk comes to it; how the walk takes a directory from them.
#include "walk/read_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "walk/records.h"
#include "walk/threads.h"

namespace marrowby::walk {

namespace {

// How long the walk spins on a directory being read before it sleeps.
constexpr int kSpins = 4000;
// Handles a worker closes for the walk for each read, at most.
constexpr int kClosesPerRead = 64;
// A worker frees and closes for the walk once in this many reads.
constexpr int kReadsBetweenTidying = 16;
// Claimed once a chunk is settled: no piece is taken after.
constexpr std::uint32_t kAllClaimed = 1U << 30;
// The smallest record a listing gives (getdents64's, for a name of up to four bytes): the most
// entries one of the walk's own reads may hold.
constexpr std::size_t kLeastRecord = 24;
// Chunks for the walk's own reads kept for the next one.
constexpr std::size_t kSpareChunks = 4;

}  // namespace

bool DirectorySource::StartWorker(void (*entry)(void*), void* argument, std::size_t stack) {
  return StartThread(entry, argument, stack);
}

ReadAhead::~ReadAhead() {
  for (; looksHead_ != looksTail_; ++looksHead_) {
    source_.Close(looks_[looksHead_ % kLooksAhead].Directory);
  }
  for (int worker = 0; worker < kMaxWorkers; ++worker) {
    Collect(worker);
  }
  for (Chunk* chunk : spareChunks_) {
    std::free(chunk);
  }
  FreeTrees(roots_, source_);
}

bool ReadAhead::ClaimBytes(std::size_t bytes) {
  std::size_t now = windowBytes_.load(std::memory_order_relaxed);
  do {
    if (now + bytes > windowLimit_.load(std::memory_order_relaxed)) {
      return false;
    }
  } while (!windowBytes_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void ReadAhead::FreeBytes(std::size_t bytes) {
  windowBytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void ReadAhead::Collect(int worker) {
  ToFree& handed = toFree_[worker];
  if (handed.Chunks.load(std::memory_order_relaxed) != nullptr) {
    FreeBytes(FreeChunks(handed.Chunks.exchange(nullptr, std::memory_order_acquire)));
  }
  if (handed.Dirs.load(std::memory_order_relaxed) != nullptr) {
    for (Dir* dir = handed.Dirs.exchange(nullptr, std::memory_order_acquire); dir != nullptr;) {
      Dir* next = dir->NextFree;
      FreeDir(dir);
      dir = next;
    }
  }
}

// A directory the walk is through with goes back to the worker that made it; the walk's own
// it frees.
void ReadAhead::GiveBack(Dir* dir) {
  if (dir->Maker < 0 || gaveWay_) {
    FreeDir(dir);
    return;
  }
  std::atomic<Dir*>& dirs = toFree_[dir->Maker].Dirs;
  dir->NextFree = dirs.load(std::memory_order_relaxed);
  while (!dirs.compare_exchange_weak(dir->NextFree, dir, std::memory_order_release)) {
  }
}

void ReadAhead::TakeRoot(Dir& root, DirHandle handle) {
  roots_.push_back(&root);
  HandleCache::SetHandle(root, handle);
  root.Stage.store(State::Streaming, std::memory_order_relaxed);
  if (maxWorkers_ == 0 || roots_.size() > 1) {
    if (maxWorkers_ == 0) {
      share_.store(kShareNo, std::memory_order_relaxed);
    }
    return;  // started with the first
  }
  source_.BeforeWorkers(handle, plan_);
  Grow(plan_.Workers);
}

// A worker needs little stack; where no thread can be started the walk reads with those it has.
// Workers are never joined: the walk's end waits for none of them.
void ReadAhead::Grow(int more) {
  more = std::min(more, maxWorkers_ - workers_);
  if (more <= 0) {
    return;
  }
  for (; more > 0; --more) {
    holders_.fetch_add(1, std::memory_order_relaxed);
    Awake();
    if (!source_.StartWorker(&ReadAhead::Worker, this, kWorkerStack)) {
      awake_.fetch_sub(1);
      holders_.fetch_sub(1, std::memory_order_relaxed);
      maxWorkers_ = workers_;
      break;
    }
    ++workers_;
    handles_.LeaveClosesToWorkers();
  }
}

void ReadAhead::Leave() {
  {
    const Held<SpinLock> held(lock_);
    stop_.store(true);
  }
  WaitForWorkers();
  Release();
}

// Those between reads are gone in a moment, and must not outlive the process's own end; one
// inside a read (a hung server's directory) may take for ever, and is left to it.
void ReadAhead::WaitForWorkers() {
  work_.notify_all();
  for (std::uint32_t awake = awake_.load(); awake > 0; awake = awake_.load()) {
    WaitWord(awake_, awake);
  }
}

void ReadAhead::Holding(std::uint64_t held) {
  if (gaveWay_ || maxWorkers_ == 0) {
    return;
  }
  const std::size_t limit = WindowBesideHeld(plan_, held, maxWorkers_);
  if (limit == 0) {
    GiveWay();
    return;
  }
  // Only ever lower: what was freed is given back in steps, and a window that grew again would
  // have to be given back again.
  if (limit >= windowLimit_.load(std::memory_order_relaxed)) {
    return;
  }
  windowLimit_.store(limit);
  if (trimmedAt_ - limit >= kWindowTrimStep) {
    // What the workers freed stays theirs, and counts against the limit, until it is given back.
    trimmedAt_ = limit;
    source_.GiveFreedMemoryBack();
  }
}

void ReadAhead::GiveWay() {
  maxWorkers_ = workers_;  // none more
  if (gaveWay_ || workers_ == 0) {
    return;
  }
  gaveWay_ = true;
  {
    const Held<SpinLock> held(lock_);
    stop_.store(true);
  }
  WaitForWorkers();
  // What was handed back to them, and their closes, are the walk's now.
  for (int worker = 0; worker < kMaxWorkers; ++worker) {
    Collect(worker);
  }
  handles_.CloseOnWalk();
  // The directories read ahead and not taken yet, wherever they are in the tree.
  std::vector<Dir*> left(roots_.begin(), roots_.end());
  while (!left.empty()) {
    Dir& dir = *left.back();
    left.pop_back();
    const State state = dir.Stage.load(std::memory_order_acquire);
    if (state == State::Read) {
      Replace(dir)->Stage.store(State::ForWalk, std::memory_order_relaxed);
    } else if (state == State::Taken || state == State::Streaming) {
      left.insert(left.end(), dir.Subdirs.begin(), dir.Subdirs.end());
    }
  }
  // Freed memory is worth nothing to the limit until it is given back to the system.
  source_.GiveFreedMemoryBack();
}

Dir* ReadAhead::Replace(Dir& dir) {
  Dir* fresh = NewDir(dir.Parent, dir.CName(), dir.NameSize);
  if (fresh == nullptr) {
    OutOfMemory();
  }
  dir.Parent->Subdirs.Replace(&dir, fresh);
  roots_.push_back(&dir);  // freed at the end, with whatever is still open below it
  Discard(dir);
  return fresh;
}

void ReadAhead::Asleep() {
  if (awake_.fetch_sub(1) == 1 && stop_.load()) {
    WakeWord(awake_, true);
  }
}

// The last to let go frees it all: nothing of this object is touched after.
void ReadAhead::Release() {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release_(owner_);
  }
}

State ReadAhead::Take(Dir*& slot) {
  if (!stale_.empty()) {
    // What was being read below a stale directory may be let go of by now.
    std::vector<Dir*> waiting;
    waiting.swap(stale_);
    for (Dir* dir : waiting) {
      Discard(*dir);
    }
  }
  for (;;) {
    Dir& dir = *slot;
    State state = dir.Stage.load(std::memory_order_acquire);
    if (state == State::Reading) {
      // A worker reads it: spin a little, then sleep until one hands a directory over.
      waitingFor_.store(&dir);
      for (int spin = 0;
           spin < kSpins && dir.Stage.load(std::memory_order_acquire) == State::Reading; ++spin) {
        Relax();
      }
      if (dir.Stage.load(std::memory_order_acquire) == State::Reading) {
        MayWait();
      }
      const long long sleeping = Now();
      for (;;) {
        const std::uint32_t seen = handed_.load();
        if (dir.Stage.load() != State::Reading) {
          break;
        }
        WaitWord(handed_, seen);
      }
      waitingFor_.store(nullptr, std::memory_order_relaxed);
      GrowAfterWait(sleeping);
      continue;
    }
    if (state == State::Read) {
      if (dir.Handle.load(std::memory_order_relaxed) == kNoHandle) {
        return Reopen(slot);
      }
      const bool recent = Now() - dir.OpenedAt < kFreshOpenNanoseconds;
      // A look waits only where looks have waited.
      if (!recent && slowLooks_) {
        MayWait();
      }
      const bool there = recent || LookAgain(dir);
      if (there) {
        if (slowLooks_ && Reading()) {
          LookAheadBelow(dir);
        }
        // The claim its read held on its parent, for this look, is over.
        handles_.Unclaim(*dir.Parent, true);
        dir.Stage.store(State::Taken, std::memory_order_relaxed);
        return State::Taken;
      }
      // Renamed, or mounted over, since it was read: the walk does what it would do alone,
      // with a new directory in its place and its parent's claim.
      Dir* fresh = Replace(dir);
      fresh->Stage.store(State::ForWalk, std::memory_order_relaxed);
      slot = fresh;
      continue;
    }
    if (state == State::Queued) {
      if (!dir.Stage.compare_exchange_strong(state, State::Streaming)) {
        continue;  // a worker took it meanwhile
      }
    } else if (state != State::ForWalk) {
      return state;  // Skipped or Failed
    }
    // Not read ahead: the walk reads it itself, through its parent (whose claim for this
    // open it then lets go of).
    DirHandle handle = kNoHandle;
    MayWait();
    const long long started = Now();
    const State opened = handles_.OpenForWalk(dir, handle);
    if (Now() - started > kSlowReadNanoseconds && source_.Waited()) {
      Grow(kGrowBy);  // reads wait: reads ahead pay even on one CPU
    }
    handles_.Unclaim(*dir.Parent, true);
    if (opened != State::Taken) {
      if (dir.Pending) {
        const Held<SpinLock> held(lock_);
        Unlink(dir);
      }
      dir.Stage.store(opened, std::memory_order_relaxed);
      return opened;
    }
    HandleCache::SetHandle(dir, handle);
    dir.Stage.store(State::Streaming, std::memory_order_relaxed);
    return State::Streaming;
  }
}

// Opened below its parent as the walk opens a directory, checked against the id it had: the
// open is the look that its name still leads to it.
State ReadAhead::Reopen(Dir*& slot) {
  Dir& dir = *slot;
  DirHandle handle = kNoHandle;
  const int listed = dir.Error;  // why its listing stopped short, which the open would clear
  MayWait();
  const State opened = handles_.OpenForWalk(dir, handle);
  if (opened == State::Taken) {
    dir.Error = listed;
    HandleCache::SetHandle(dir, handle);
    handles_.Unclaim(*dir.Parent, true);
    dir.Stage.store(State::Taken, std::memory_order_relaxed);
    return State::Taken;
  }
  if (handle != kNoHandle) {
    source_.Close(handle);
  }
  // Renamed, replaced or out of reach since it was read: what the walk alone would find now.
  Dir* fresh = Replace(dir);
  fresh->Stage.store(State::ForWalk, std::memory_order_relaxed);
  slot = fresh;
  return Take(slot);
}

bool ReadAhead::ReclaimHandles() {
  if (workers_ == 0) {
    return false;
  }
  bool reclaimed = false;
  std::vector<Dir*> left(roots_.begin(), roots_.end());
  while (!left.empty()) {
    Dir& dir = *left.back();
    left.pop_back();
    const State state = dir.Stage.load(std::memory_order_acquire);
    if (state == State::Read) {
      int unpinned = 0;
      if (dir.Pins.compare_exchange_strong(unpinned, -1)) {
        const DirHandle handle = dir.Handle.exchange(kNoHandle);
        if (handle != kNoHandle) {
          source_.Close(handle);
          reclaimed = true;
        }
      }
    }
    if (state == State::Read || state == State::Taken || state == State::Streaming) {
      left.insert(left.end(), dir.Subdirs.begin(), dir.Subdirs.end());
    }
  }
  const std::size_t held = windowDirectories_.load();
  if (held / 2 < windowDirectoriesLimit_.load()) {
    windowDirectoriesLimit_.store(std::max<std::size_t>(held / 2, 1));
  }
  return reclaimed;
}

void ReadAhead::GrowAfterWait(long long sleeping) {
  ForgetWaits();  // the walk's own sleeps are no read's
  // It waited long, and reads have slept since it last grew: more readers.
  // A read that slept now and then (memory of the process's own being mapped) says nothing:
  // only where a share of the reads since slept.
  const std::uint64_t blocked = blockedReads_.load(std::memory_order_relaxed);
  const std::uint64_t reads = readsDone_.load(std::memory_order_relaxed);
  if (blocked - blockedSeen_ >= kLeastBlocked &&
      (blocked - blockedSeen_) * kBlockedShare >= reads - readsSeen_ &&
      Now() - sleeping > kSlowReadNanoseconds) {
    blockedSeen_ = blocked;
    readsSeen_ = reads;
    Grow(kGrowBy);
  }
}

// StillThere, and whether such looks wait for a server: a slow one (a preemption, as likely)
// has the next few timed and their sleeps counted, and most of those must have slept.
bool ReadAhead::LookAgain(const Dir& dir) {
  if (slowLooks_) {
    return StillThere(dir);
  }
  if (suspectLooks_ > 0) {
    source_.Waited();
  }
  const long long started = Now();
  const bool there = StillThere(dir);
  const bool slow = Now() - started > kSlowReadNanoseconds;
  if (suspectLooks_ == 0) {
    suspectLooks_ = slow ? kLooksTimed : 0;
    sleptLooks_ = 0;
    return there;
  }
  sleptLooks_ += slow && source_.Waited() ? 1 : 0;
  if (--suspectLooks_ == 0) {
    slowLooks_ = sleptLooks_ > kLooksTimed / 2;
  }
  return there;
}

// Its name in its parent still leads to it, on the walk's volume: one look, as the walk alone
// would open it now.
bool ReadAhead::StillThere(const Dir& dir) {
  bool reached = false;
  int error = 0;
  const DirHandle parent = handles_.ParentHandle(dir, reached, error);
  if (parent == kNoHandle) {
    return false;
  }
  const bool there = source_.StillThere(dir, parent);
  if (reached) {
    source_.Close(parent);
  }
  return there;
}

// Its subdirectories are the walk's next looks, and theirs come after: both are asked for,
// so that the first subdirectory's own ones are known by the time the walk comes to them.
void ReadAhead::LookAheadBelow(const Dir& dir) {
  const Held<SpinLock> held(lock_);
  AskLooks(dir);
  for (const Dir* child : dir.Subdirs) {
    if (child->Stage.load(std::memory_order_acquire) == State::Read) {
      AskLooks(*child);
    }
  }
  WakeWorker();
}

void ReadAhead::AskLooks(const Dir& dir) {
  const DirHandle handle = dir.Handle.load(std::memory_order_relaxed);
  if (handle == kNoHandle) {
    return;
  }
  for (const Dir* child : dir.Subdirs) {
    if (looksTail_ - looksHead_ == kLooksAhead) {
      return;
    }
    if (child->Stage.load(std::memory_order_acquire) != State::Read ||
        child->NameSize >= sizeof(LookAhead::Name)) {
      continue;
    }
    const DirHandle copy = source_.Duplicate(handle);
    if (copy == kNoHandle) {
      return;
    }
    LookAhead& look = looks_[looksTail_++ % kLooksAhead];
    look.Directory = copy;
    std::memcpy(look.Name, child->CName(), child->NameSize + 1);
  }
}

// Lets go of what was read ahead at and below a directory the walk will not walk: its room in
// the window, its entries, its descriptors where no worker is using them, and the reads still
// queued below it. One still being read is looked at again at the walk's next take.
void ReadAhead::Discard(Dir& top) {
  std::vector<Dir*> left{&top};
  while (!left.empty()) {
    Dir& dir = *left.back();
    left.pop_back();
    State state = dir.Stage.load(std::memory_order_acquire);
    if (state == State::Queued) {
      if (!dir.Stage.compare_exchange_strong(state, State::Skipped)) {
        left.push_back(&dir);  // a worker took it meanwhile: look again
        continue;
      }
      const Held<SpinLock> held(lock_);
      Unlink(dir);
      continue;
    }
    if (state == State::Reading) {
      stale_.push_back(&dir);
      continue;
    }
    if (state != State::Read) {
      continue;  // its room and descriptor went back when it was handed over
    }
    windowDirectories_.fetch_sub(1);
    FreeBytes(FreeChunks(dir.Entries));
    dir.Entries = dir.LastEntry = nullptr;
    dir.Bytes = 0;
    int unpinned = 0;
    if (dir.Pins.compare_exchange_strong(unpinned, -1)) {
      const DirHandle handle = dir.Handle.exchange(kNoHandle);
      if (handle != kNoHandle) {
        handles_.CloseLater(handle);
      }
    }
    dir.Stage.store(State::Stale, std::memory_order_relaxed);
    left.insert(left.end(), dir.Subdirs.begin(), dir.Subdirs.end());
  }
}

void ReadAhead::FilePassDone(Dir& dir) {
  if (dir.Stage.load(std::memory_order_relaxed) == State::Streaming) {
    // Read by the walk itself: its subdirectories become known to the workers.
    handles_.FilePassDone(dir);
    dir.Stage.store(State::Taken, std::memory_order_relaxed);
    if (workers_ == 0) {
      return;
    }
    // Out of the pending list even once the workers gave way: one back from a read still
    // splices into it.
    const Held<SpinLock> held(lock_);
    Unlink(dir);
    if (!gaveWay_ && !dir.Subdirs.empty()) {
      // It was the earliest directory still to read: its subdirectories come first.
      SpliceChildren(dir, nullptr);
      WakeWorker();
    }
    return;
  }
  windowDirectories_.fetch_sub(1);
  dir.Bytes = 0;
  if (dir.Entries != nullptr) {
    if (gaveWay_ || windowBytes_.load(std::memory_order_relaxed) >
                        windowLimit_.load(std::memory_order_relaxed) / 2) {
      // Memory is short: free at once, whatever it costs the walk.
      FreeBytes(FreeChunks(dir.Entries));
    } else {
      std::atomic<Chunk*>& chunks = toFree_[dir.Reader].Chunks;
      Chunk* head = chunks.load(std::memory_order_relaxed);
      do {
        dir.LastEntry->Next = head;
      } while (!chunks.compare_exchange_weak(head, dir.Entries, std::memory_order_release));
    }
    dir.Entries = dir.LastEntry = nullptr;
  }
  handles_.Unclaim(dir, true);
  // Workers that wait for room start again once a quarter of the window is free.
  if (roomWanted_.load() && WindowHasRoom()) {
    const Held<SpinLock> held(lock_);
    roomWanted_.store(false);
    WakeWorker();  // each one that finds more work wakes the next
  }
}

void ReadAhead::Finished(Dir& dir) {
  if (dir.Stage.load(std::memory_order_relaxed) != State::Taken) {
    return;  // never walked, or through already
  }
  for (const Dir* child : dir.Subdirs) {
    const State state = child->Stage.load(std::memory_order_acquire);
    if (state != State::Done && state != State::Skipped && state != State::Failed) {
      return;  // not walked: workers may still be below it
    }
  }
  // No worker holds any of them now: each one's last touch came before its state.
  for (Dir* freed : dir.Subdirs) {
    GiveBack(freed);
  }
  dir.Subdirs.Release();
  dir.Stage.store(State::Done, std::memory_order_release);
}

void ReadAhead::Worker(void* self) {
  auto& reads = *static_cast<ReadAhead*>(self);
  const int worker = reads.nextWorker_.fetch_add(1);
  tWorker = worker;
  reads.Work(worker);
  reads.Asleep();
  reads.Release();
}

// What a worker read (or gave up) becomes the walk's: with a release store, and a wake-up
// only where the walk waits for this very directory. Nothing of the directory is touched
// after the store: the walk may free it at once.
void ReadAhead::Publish(Dir& dir, State state) {
  dir.Stage.store(state);
  if (waitingFor_.load() == &dir) {
    handed_.fetch_add(1);
    WakeWord(handed_);
  }
}

// A worker takes the lock once for each directory: to splice in what it read and to take the
// earliest one still queued. It frees and closes for the walk only while it holds no directory
// the walk may be waiting for: every few reads, and before it sleeps.
void ReadAhead::Work(int self) {
  const std::unique_ptr<char, FreeMemory> scratch(static_cast<char*>(std::malloc(kReadSize)));
  if (scratch == nullptr) {
    return;  // the walk reads without this one
  }
  const ToFree& handed = toFree_[self];
  int untidy = 0;       // reads since it last freed and closed
  bool tidied = false;  // freed and closed since its last read
  Held<SpinLock> held(lock_);
  while (!stop_.load(std::memory_order_relaxed)) {
    if (untidy >= kReadsBetweenTidying) {
      untidy = 0;
      tidied = true;
      held.unlock();
      Collect(self);
      handles_.CloseLeft(kClosesPerRead * kReadsBetweenTidying);
      held.lock();
      continue;
    }
    if (piecesHead_ != nullptr) {
      // Pieces first: their owner joins them soon, or waits for them now.
      Chunk& chunk = *piecesHead_;
      chunk.Holders.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t piece = chunk.Claimed.fetch_add(1, std::memory_order_acq_rel);
      if (piece + 1 >= chunk.Pieces) {
        Unqueue(chunk);
      }
      if (piece >= chunk.Pieces) {
        chunk.Holders.fetch_sub(1, std::memory_order_relaxed);  // its owner holds it still
        continue;
      }
      chunk.Helped.fetch_add(1, std::memory_order_relaxed);
      if (piecesHead_ != nullptr) {
        WakeWorker();
      }
      held.unlock();
      // As a read: a server that never answers keeps this thread, never the walk's end.
      Asleep();
      ExamineClaimed(chunk, piece);
      Awake();
      held.lock();
      continue;
    }
    if (looksHead_ != looksTail_) {
      const LookAhead look = looks_[looksHead_++ % kLooksAhead];
      if (looksHead_ != looksTail_) {
        WakeWorker();
      }
      held.unlock();
      // As a read: a server that never answers keeps this thread, never the walk's end.
      Asleep();
      source_.LookUp(look.Directory, look.Name);
      Awake();
      source_.Close(look.Directory);
      held.lock();
      continue;
    }
    Dir* next = nullptr;
    const bool full = WindowFull();
    if (!full) {
      for (Dir* at = pendingHead_; at != nullptr; at = at->PendingNext) {
        State queued = State::Queued;
        if (at->Stage.load(std::memory_order_relaxed) == State::Queued &&
            at->Stage.compare_exchange_strong(queued, State::Reading)) {
          next = at;
          break;
        }
      }
    }
    if (next == nullptr) {
      // Tidy first, then look again; once tidied, what the walk hands back meanwhile waits
      // for the next read, or the next wake-up (the walk frees itself where room runs short).
      if (untidy > 0 || (!tidied && handed.Chunks.load(std::memory_order_relaxed) != nullptr)) {
        untidy = kReadsBetweenTidying;
        continue;
      }
      if (full) {
        roomWanted_.store(true);
        if (!WindowFull()) {
          continue;  // the walk made room meanwhile
        }
      }
      ++idle_;
      work_.wait(lock_);
      --idle_;
      continue;
    }
    ++untidy;
    tidied = false;
    windowDirectories_.fetch_add(1);
    for (const Dir* at = next->PendingNext; at != nullptr; at = at->PendingNext) {
      if (at->Stage.load(std::memory_order_relaxed) == State::Queued) {
        WakeWorker();
        break;
      }
    }
    held.unlock();
    Dir& parent = *next->Parent;
    DirHandle handle = kNoHandle;
    State read = State::ForWalk;
    if (HandleCache::PinParent(*next)) {
      const long long started = Now();
      next->OpenedAt = started;
      Asleep();
      read = ReadAll(*next, parent.Handle.load(std::memory_order_acquire), scratch.get(), handle);
      Awake();
      HandleCache::UnpinParent(*next);
      if (Now() - started > kSlowReadNanoseconds && source_.Waited()) {
        blockedReads_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (read == State::Failed && source_.MomentaryLimit(next->Error)) {
      // A limit of this moment, not the directory's: the walk tries it again itself.
      next->Error = 0;
      read = State::ForWalk;
    }
    // Read ahead, it keeps its parent's claim until the walk has looked at its name there;
    // handed back, the walk's own open uses it.
    if (read == State::Failed || read == State::Skipped) {
      handles_.Unclaim(parent, false);
    }
    held.lock();
    readsDone_.store(readsDone_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (read == State::Read) {
      HandleCache::HoldOpen(*next, handle, 1 + static_cast<int>(next->Subdirs.size()));
      SpliceChildren(*next, next);
    } else {
      windowDirectories_.fetch_sub(1);
    }
    Unlink(*next);
    Publish(*next, read);
  }
}

// Reads a whole directory ahead of the walk, with what its subdirectories are; handle stays
// open when it was read to its end.
State ReadAhead::ReadAll(Dir& dir, DirHandle parent, char* scratch, DirHandle& handle) {
  const State opened = source_.Open(dir, parent, handle);
  if (opened != State::Taken) {
    return opened;
  }
  bool complete = false;
  while (dir.Bytes < kPrefetchLimit && !stop_.load(std::memory_order_relaxed)) {
    int error = 0;
    const long got = source_.Read(handle, scratch, kReadSize, error);
    if (got <= 0) {
      complete = true;
      dir.Error = got < 0 ? error : 0;
      break;
    }
    if (!Keep(dir, scratch, static_cast<std::size_t>(got), handle)) {
      break;  // short of memory, or of room: the walk reads it
    }
  }
  SettleRead(dir, complete);
  if (complete) {
    return State::Read;
  }
  // Too large to keep, no memory or room to keep it, or the walk has ended: the walk reads it
  // again from its start.
  source_.Close(handle);
  handle = kNoHandle;
  FreeBytes(FreeChunks(dir.Entries));
  dir.Entries = dir.LastEntry = nullptr;
  dir.Subdirs.Clear();
  dir.Bytes = 0;
  return State::ForWalk;
}

// Keeps one read's records, with its subdirectories and, where the listing's ids cannot stand
// in, what each entry the walk will compare is; false when memory or room ran out.
bool ReadAhead::Keep(Dir& dir, const char* scratch, std::size_t size, DirHandle handle) {
  const std::size_t toExamine = source_.ToExamine(scratch, size);
  const std::size_t allocated = ChunkBytes(size, toExamine);
  if (!ClaimBytes(allocated)) {
    return false;
  }
  void* memory = std::malloc(allocated);
  if (memory == nullptr) {
    FreeBytes(allocated);
    return false;
  }
  Chunk* kept = MakeChunk(memory, size, toExamine);
  kept->Size = size;
  kept->Share = toExamine >= kLeastShared && MayShare();
  std::memcpy(kept->Data(), scratch, size);
  if (!source_.Sort(dir, handle, *kept)) {
    FreeBytes(FreeChunks(kept));
    return false;
  }
  dir.Reader = tWorker;
  (dir.LastEntry != nullptr ? dir.LastEntry->Next : dir.Entries) = kept;
  dir.LastEntry = kept;
  dir.Bytes += size;
  Offer(*kept);
  return true;
}

void ReadAhead::SettleRead(Dir& dir, bool complete) {
  for (Chunk* chunk = dir.Entries; chunk != nullptr; chunk = chunk->Next) {
    if (chunk->Pieces == 0) {
      continue;
    }
    if (complete) {
      for (std::uint32_t piece = 0; piece < chunk->Pieces; ++piece) {
        Join(*chunk, piece);
      }
    }
    Settle(*chunk, true);
  }
}

bool ReadAhead::MayShare() const {
  const int share = share_.load(std::memory_order_relaxed);
  return share == kShareUntried || share == kShareYes;
}

bool ReadAhead::SharesLooks() const {
  return maxWorkers_ > 0 && !gaveWay_ && MayShare();
}

void ReadAhead::Offer(Chunk& chunk) {
  if (chunk.Pieces == 0 || chunk.SeenCount < kLeastShared) {
    return;  // its owner examines them
  }
  int share = share_.load(std::memory_order_relaxed);
  if (share == kShareUntried && share_.compare_exchange_strong(share, kShareTrying)) {
    if (TryAlone(chunk)) {
      chunk.Trial = true;
    } else {
      share_.store(kShareYes);  // looks that do not wait go faster on more CPUs
    }
  } else if (share != kShareYes) {
    return;
  }
  chunk.OfferedAt = Now();
  const Held<SpinLock> held(lock_);
  chunk.QueueNext = nullptr;
  chunk.InQueue = true;
  (piecesTail_ != nullptr ? piecesTail_->QueueNext : piecesHead_) = &chunk;
  piecesTail_ = &chunk;
  WakeWorker();
}

// Its first piece examined alone, before any other is offered: whether the looks waited.
bool ReadAhead::TryAlone(Chunk& chunk) {
  source_.Waited();
  const long long started = Now();
  chunk.Claimed.store(1, std::memory_order_relaxed);
  chunk.Examine(source_, chunk, 0);
  chunk.PieceAt(0)->Done.store(1, std::memory_order_relaxed);
  chunk.Alone = Now() - started;
  return source_.Waited();
}

// The rest of the trial's read, shared, against its first piece alone: where it went no faster
// than kSharedAtLeast times, the server answers one look at a time there. A trial cut short, or
// one in fewer pieces of workers' than could show that (they were busy), says nothing: the next
// large read tries again.
void ReadAhead::Decide(Chunk& chunk) {
  for (std::uint32_t piece = 0; piece < chunk.Pieces; ++piece) {
    if (chunk.PieceAt(piece)->Done.load(std::memory_order_acquire) != 1) {
      share_.store(kShareUntried);
      return;
    }
  }
  const long long last = chunk.LastDone.load(std::memory_order_relaxed);
  if (chunk.Helped.load(std::memory_order_relaxed) <= kSharedAtLeast || last <= chunk.OfferedAt) {
    share_.store(kShareUntried);
    return;
  }
  const auto shared = static_cast<double>(chunk.SeenCount - kPieceEntries);
  const auto rateShared = shared / static_cast<double>(last - chunk.OfferedAt);
  const auto rateAlone = static_cast<double>(kPieceEntries) / static_cast<double>(chunk.Alone);
  share_.store(rateShared >= kSharedAtLeast * rateAlone ? kShareYes : kShareNo);
}

void ReadAhead::NoteDone(Chunk& chunk, long long now) {
  long long last = chunk.LastDone.load(std::memory_order_relaxed);
  while (last < now && !chunk.LastDone.compare_exchange_weak(last, now)) {
  }
}

void ReadAhead::Join(Chunk& chunk, std::uint32_t piece) {
  if (chunk.Pieces == 0) {
    return;  // examined whole as it was sorted
  }
  for (std::uint32_t next = chunk.Claimed.load(std::memory_order_acquire); next <= piece;) {
    if (chunk.Claimed.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) {
      chunk.Examine(source_, chunk, next);
      chunk.PieceAt(next)->Done.store(1, std::memory_order_relaxed);
      if (chunk.Trial) {
        NoteDone(chunk, Now());
      }
      ++next;
    }
  }
  WaitPiece(chunk, piece);
}

void ReadAhead::WaitPiece(Chunk& chunk, std::uint32_t piece) {
  std::atomic<std::uint32_t>& done = chunk.PieceAt(piece)->Done;
  for (int spin = 0; spin < kSpins && done.load(std::memory_order_acquire) != 1; ++spin) {
    Relax();
  }
  if (tWorker < 0 && done.load(std::memory_order_acquire) != 1) {
    MayWait();
  }
  const long long sleeping = Now();
  bool slept = false;
  for (std::uint32_t seen = done.load(std::memory_order_acquire); seen != 1;
       seen = done.load(std::memory_order_acquire)) {
    if (seen == 0 && !done.compare_exchange_weak(seen, 2, std::memory_order_acq_rel)) {
      continue;
    }
    WaitWord(done, 2);
    slept = true;
  }
  if (slept && tWorker < 0) {
    GrowAfterWait(sleeping);
  }
}

void ReadAhead::ExamineClaimed(Chunk& chunk, std::uint32_t piece) {
  const long long started = Now();
  chunk.Examine(source_, chunk, piece);
  const long long now = Now();
  readsDone_.fetch_add(1, std::memory_order_relaxed);
  if (now - started > kSlowReadNanoseconds && source_.Waited()) {
    blockedReads_.fetch_add(1, std::memory_order_relaxed);
  }
  if (chunk.Trial) {
    NoteDone(chunk, now);
  }
  if (chunk.PieceAt(piece)->Done.exchange(1, std::memory_order_acq_rel) == 2) {
    WakeWord(chunk.PieceAt(piece)->Done, true);
  }
  // Its owner may have left it to this worker: the last one out frees it.
  if (chunk.Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(&chunk);
  }
}

bool ReadAhead::Settle(Chunk& chunk, bool wait) {
  if (chunk.Pieces == 0) {
    return true;
  }
  {
    const Held<SpinLock> held(lock_);
    if (chunk.InQueue) {
      Unqueue(chunk);
    }
  }
  const std::uint32_t claimed =
      std::min(chunk.Claimed.exchange(kAllClaimed, std::memory_order_acq_rel), chunk.Pieces);
  if (wait) {
    for (std::uint32_t piece = 0; piece < claimed; ++piece) {
      WaitPiece(chunk, piece);
    }
    // A worker out of its piece lets go of the chunk a moment later.
    for (int spin = 0; chunk.Holders.load(std::memory_order_acquire) > 1; ++spin) {
      if (spin < kSpins) {
        Relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
  if (chunk.Trial) {
    Decide(chunk);
  }
  if (wait) {
    return true;
  }
  if (chunk.Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk.Holders.store(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void ReadAhead::Unqueue(Chunk& chunk) {
  Chunk* before = nullptr;
  for (Chunk* at = piecesHead_; at != nullptr && at != &chunk; at = at->QueueNext) {
    before = at;
  }
  (before != nullptr ? before->QueueNext : piecesHead_) = chunk.QueueNext;
  if (piecesTail_ == &chunk) {
    piecesTail_ = before;
  }
  chunk.QueueNext = nullptr;
  chunk.InQueue = false;
}

Chunk* ReadAhead::TakeChunk() {
  void* memory = nullptr;
  if (!spareChunks_.empty()) {
    memory = spareChunks_.back();
    spareChunks_.pop_back();
  } else {
    memory = std::malloc(ChunkBytes(kReadSize, kReadSize / kLeastRecord));
    if (memory == nullptr) {
      OutOfMemory();
    }
  }
  Chunk* chunk = MakeChunk(memory, kReadSize, kReadSize / kLeastRecord);
  chunk->Share = true;
  return chunk;
}

void ReadAhead::GiveChunk(Chunk* chunk) {
  if (spareChunks_.size() < kSpareChunks) {
    spareChunks_.push_back(chunk);
  } else {
    std::free(chunk);
  }
}

std::unique_ptr<char[]> ReadAhead::TakeBuffer() {
  if (buffers_.empty()) {
    return std::make_unique_for_overwrite<char[]>(kReadSize);
  }
  std::unique_ptr<char[]> buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void ReadAhead::GiveBuffer(std::unique_ptr<char[]> buffer) {
  buffers_.push_back(std::move(buffer));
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

}  // namespace marrowby::walk
