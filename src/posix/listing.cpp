// The walk: directories read with getdents64, entries identified by lstat where the listing's
// inode numbers cannot stand in, and never a step onto another mount or through a link.
//
// The walk itself is one ordered consumer. Where several CPUs may be used, worker threads read
// directories ahead of it, the earliest the walk will need first, and keep what they read
// until the walk comes to it; so the order of everything the walk prints is its own, whatever
// the timing. A directory is kept open only while it is read: the walk reaches a directory
// again through a parent still open, or down from the nearest one that is, so depth costs no
// descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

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

bool IsDot(const char* name) {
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

// One directory as the walk sees it: its entries read ahead, or read now as the walk goes, and
// then its subdirectories for the directory pass.
class PosixListing : public Listing {
 public:
  PosixListing(PosixWalk& walk, Dir& dir) : walk_(walk), dir_(dir) {
    streaming_ = dir_.Is == State::Reading;
    ahead_ = !streaming_;
    if (streaming_) {
      buffer_ = walk_.TakeBuffer();
    }
  }
  ~PosixListing() override {
    if (streaming_) {
      EndStream();
    }
    EndAhead();
    if (replaying_ && replayed_ == dir_.Subdirs.size()) {
      walk_.Finished(dir_);
    }
  }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  bool Next(DirEntry& entry) override {
    if (replaying_) {
      return Replay(entry);
    }
    if (streaming_) {
      return Stream(entry);
    }
    // Read ahead: the entries as a worker kept them.
    while (chunk_ < dir_.Entries.size()) {
      const Buffer& buffer = dir_.Entries[chunk_];
      if (offset_ < buffer.Size) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer.Data.get() + offset_);
        offset_ += record->d_reclen;
        Fill(entry, *record);
        return true;
      }
      ++chunk_;
      offset_ = 0;
    }
    EndAhead();
    return false;
  }

  bool Rewind() override {
    if (streaming_) {
      // Stopped before its end: the rest still holds subdirectories.
      DirEntry ignored;
      while (Stream(ignored)) {
      }
    }
    EndAhead();
    replaying_ = true;
    replayed_ = 0;
    return true;
  }

  std::uint32_t ReadError() const override { return static_cast<std::uint32_t>(dir_.Error); }

  // The names this listing gives end with a NUL in place.
  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override {
    int error = 0;
    const int fd = streaming_ ? dir_.Fd : walk_.Handle(dir_, error);
    if (fd < 0) {
      return IdentityOutcome::NotOpened;
    }
    Node node;
    const bool read = StatAt(fd, entry.Name.data(), node);
    if (!streaming_) {
      walk_.Release(dir_);
    }
    if (!read) {
      return IdentityOutcome::NotOpened;
    }
    // A file mounted over another name shows the mounted file: not a name of this mount.
    if (S_ISLNK(node.Mode) || !walk_.OnRootMount(node, false) ||
        (!node.HasMount && walk_.IsMountPointBelow(path))) {
      return IdentityOutcome::NotRead;
    }
    identity = IdentityOf(node);
    return IdentityOutcome::Read;
  }

  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string&,
                                     std::uint32_t& error) override {
    error = 0;
    if (entry.IsLink || !entry.IsDirectory) {
      return nullptr;
    }
    Dir* child = replaying_ && replayed_ > 0 && replayed_ <= dir_.Subdirs.size()
                     ? dir_.Subdirs[replayed_ - 1].get()
                     : nullptr;
    if (child == nullptr || child->Name != entry.Name) {
      // Not the entry just given: a subdirectory named by hand.
      child = walk_.MakeChild(dir_, entry.Name.data(), entry.Name.size());
    }
    walk_.Take(*child);
    if (child->Is == State::Skipped) {
      return nullptr;
    }
    if (child->Is == State::Failed) {
      error = static_cast<std::uint32_t>(child->Error);
      return nullptr;
    }
    return std::make_unique<PosixListing>(walk_, *child);
  }

 private:
  bool Replay(DirEntry& entry) {
    // The one given before is through: what lies below it can go.
    if (replayed_ > 0 && replayed_ <= dir_.Subdirs.size()) {
      walk_.Finished(*dir_.Subdirs[replayed_ - 1]);
    }
    if (replayed_ >= dir_.Subdirs.size()) {
      return false;
    }
    const Dir& child = *dir_.Subdirs[replayed_++];
    entry.Name = child.Name;
    entry.IsDirectory = true;
    entry.IsLink = false;
    entry.HasIndexHint = false;
    entry.IndexHint = 0;
    return true;
  }

  bool Stream(DirEntry& entry) {
    if (!streaming_) {
      return false;
    }
    while (offset_ == used_) {
      const ssize_t got = getdents64(dir_.Fd, buffer_.get(), kReadSize);
      offset_ = 0;
      used_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      if (got <= 0) {
        if (got < 0) {
          dir_.Error = errno;
        }
        EndStream();
        return false;
      }
    }
    auto* record = reinterpret_cast<struct dirent64*>(buffer_.get() + offset_);
    offset_ += record->d_reclen;
    walk_.ResolveType(dir_.Fd, *record);
    if (record->d_type == DT_DIR && !IsDot(record->d_name)) {
      walk_.MakeChild(dir_, record->d_name, std::strlen(record->d_name));
    }
    Fill(entry, *record);
    return true;
  }

  void EndAhead() {
    if (ahead_) {
      ahead_ = false;
      walk_.Consumed(dir_);
    }
  }

  void EndStream() {
    streaming_ = false;
    walk_.GiveBuffer(std::move(buffer_));
    walk_.Release(dir_);
    walk_.TookAll(dir_);
  }

  void Fill(DirEntry& entry, const struct dirent64& record) const {
    entry.Name = record.d_name;
    entry.IsDirectory = record.d_type == DT_DIR;
    entry.IsLink = record.d_type == DT_LNK;
    entry.HasIndexHint = walk_.TrustsIndexes();
    entry.IndexHint = record.d_ino;
  }

  PosixWalk& walk_;
  Dir& dir_;
  bool streaming_ = false;
  bool ahead_ = false;  // read ahead, and the room it takes not given back yet
  bool replaying_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  std::size_t chunk_ = 0;
  std::size_t replayed_ = 0;
};

PosixWalk::~PosixWalk() {
  {
    const std::lock_guard<Lock> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (const pthread_t thread : threads_) {
    pthread_join(thread, nullptr);
  }
  for (const std::unique_ptr<Dir>& root : roots_) {
    Free(*root);
  }
  for (const int fd : closing_) {
    close(fd);
  }
}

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

void PosixWalk::Take(Dir& dir) {
  std::unique_lock<Lock> lock(mutex_);
  waitingFor_ = &dir;
  while (dir.Is == State::Reading) {
    read_.wait(lock);
  }
  waitingFor_ = nullptr;
  if (dir.Is == State::Read) {
    dir.Is = State::Taken;
    return;
  }
  if (dir.Is != State::Queued && dir.Is != State::TooLarge) {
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

void PosixWalk::Free(Dir& dir) {
  for (std::unique_ptr<Dir>& child : dir.Subdirs) {
    if (child != nullptr) {
      Free(*child);
    }
  }
  if (dir.Fd >= 0) {
    Uncache(dir);
    close(dir.Fd);
    dir.Fd = -1;
  }
}

void* PosixWalk::Worker(void* walk) {
  static_cast<PosixWalk*>(walk)->Work();
  return nullptr;
}

// A worker takes the lock twice for each directory: to take it, with its parent's descriptor
// where that is open, and to hand over what it read.
void PosixWalk::Work() {
  const std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::vector<int> closing;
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
    const State read = ReadAhead(*next, parentFd, scratch.get(), fd);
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
    Buffer kept{std::make_unique_for_overwrite<char[]>(size), size};
    std::memcpy(kept.Data.get(), scratch, size);
    dir.Entries.push_back(std::move(kept));
    dir.Bytes += size;
  }
  if (complete) {
    return State::Read;
  }
  // Too large to keep, or the walk has ended: the walk reads it again from its start.
  close(fd);
  fd = -1;
  std::vector<Buffer>().swap(dir.Entries);
  std::vector<std::unique_ptr<Dir>>().swap(dir.Subdirs);
  dir.Bytes = 0;
  return State::TooLarge;
}

std::unique_ptr<Listing> PosixWalk::OpenRoot(std::uint32_t& error) {
  error = 0;
  const int descriptor = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Node node;
  if (descriptor < 0 || !StatAt(descriptor, "", node)) {
    error = static_cast<std::uint32_t>(errno);
    if (descriptor >= 0) {
      close(descriptor);
    }
    return nullptr;
  }
  std::unique_lock<Lock> lock(mutex_);
  if (roots_.empty()) {
    rootDevice_ = node.Device;
    rootMount_ = node.HasMount ? std::optional<std::uint64_t>(node.Mount) : std::nullopt;
  }
  roots_.push_back(std::make_unique<Dir>(nullptr, "", 0));
  Dir& root = *roots_.back();
  root.Inode = node.Inode;
  root.Fd = descriptor;
  root.Pins = 1;
  root.Is = State::Reading;
  ++cached_;
  lock.unlock();
  // A worker needs little stack; where no thread can be started the walk reads alone.
  pthread_attr_t attributes;
  if (threads_.empty() && workers_ > 0 && pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    for (int n = 0; n < workers_; ++n) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &PosixWalk::Worker, this) != 0) {
        break;
      }
      threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    const std::lock_guard<Lock> held(mutex_);
    workers_ = static_cast<int>(threads_.size());
  }
  return std::make_unique<PosixListing>(*this, root);
}

// The highest directory of the target's own device within its mount: a btrfs subvolume is a
// device of its own without a mount of its own, and hard links never leave it.
std::string DeviceRootOf(const std::string& realPath, const std::string& mountPoint) {
  std::string root = ParentOf(realPath);
  struct stat info;
  if (stat(root.c_str(), &info) != 0) {
    return mountPoint.empty() ? std::string() : mountPoint;
  }
  const dev_t device = info.st_dev;
  while (root != "/" && root != mountPoint) {
    const std::string parent = ParentOf(root);
    if (stat(parent.c_str(), &info) != 0 || info.st_dev != device) {
      break;
    }
    root = parent;
  }
  return root;
}

std::string LeafOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Threads that read ahead, besides the walk's own: none where one CPU is all there is.
int WorkersFor(int forced) {
#ifdef MARROWBY_TEST_THREADS_VARIABLE
  // Test builds only: the count the tests ask for.
  if (const char* asked = std::getenv(MARROWBY_TEST_THREADS_VARIABLE)) {
    forced = std::atoi(asked);
  }
#endif
  if (forced > 0) {
    return forced - 1;
  }
  cpu_set_t cpus;
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    count = CPU_COUNT(&cpus);
  }
  return count <= 1 ? 0 : std::clamp(count, kMinWorkers, kMaxWorkers);
}

}  // namespace

bool ListingIndexesTrusted(const std::string& root, const std::string& directory,
                           const std::string& leaf) {
  struct statfs volume;
  if (statfs(root.c_str(), &volume) == 0 && static_cast<long>(volume.f_type) == kFuseSuperMagic) {
    return false;
  }
  struct stat own;
  if (lstat(Join(directory, leaf).c_str(), &own) != 0) {
    return false;
  }
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return false;
  }
  bool trusted = false;
  while (const dirent* entry = readdir(listing)) {
    if (leaf == entry->d_name) {
      trusted = entry->d_ino == own.st_ino;
      break;
    }
  }
  closedir(listing);
  return trusted;
}

std::unique_ptr<Walk> StartPosixWalk(const std::string& fullPath, const FileIdentity&,
                                     IndexTrust trust, int threads) {
  // The walk composes names from real directories.
  const std::string real = RealTargetPath(fullPath);
  if (real.empty()) {
    return nullptr;
  }
  const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
  const MountPoint* mount = MountOf(mounts, real);
  std::unordered_set<std::string> below;
  if (mount != nullptr) {
    below = MountPointsBelow(mounts, *mount);
  }
  const std::string root = DeviceRootOf(real, mount != nullptr ? mount->Path : std::string());
  if (root.empty()) {
    return nullptr;
  }
  const bool trusted = trust == IndexTrust::Decide
                           ? ListingIndexesTrusted(root, ParentOf(real), LeafOf(real))
                           : trust == IndexTrust::Always;
  // Descriptors: a few for each worker, the rest kept open for reaching directories again.
  int workers = WorkersFor(threads);
  std::size_t cacheLimit = 64;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long spare = static_cast<long>(limit.rlim_cur) - 16 - static_cast<long>(kClosingLimit);
    workers = static_cast<int>(std::clamp<long>(spare / 4, 0, workers));
    cacheLimit = static_cast<std::size_t>(std::clamp<long>(spare - 2 * workers, 2, 64));
  }
  return std::make_unique<PosixWalk>(root, real, std::move(below), trusted, workers, cacheLimit);
}

}  // namespace marrowby::posix
