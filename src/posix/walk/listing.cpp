// The walk: directories read with getdents64, entries identified by lstat where the listing's
// inode numbers cannot stand in, and never a step onto another mount or through a link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "walk.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// The walk's own allocation failed: the program ends as operator new would end it.
[[noreturn]] void OutOfMemory() {
  if (const std::new_handler handler = std::get_new_handler()) {
    handler();
  }
  std::abort();
}

// One directory as the walk sees it: its entries read ahead, or read now as the walk goes, and
// then its subdirectories for the directory pass.
class PosixListing : public Listing {
 public:
  PosixListing(PosixWalk& walk, Dir& dir) : walk_(walk), dir_(dir) {
    streaming_ = dir_.Is.load(std::memory_order_relaxed) == State::Reading;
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
      walk_.Reads().Finished(dir_);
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
    if (chunk_ == nullptr && offset_ == 0) {
      chunk_ = dir_.Entries;
    }
    while (chunk_ != nullptr) {
      if (offset_ < chunk_->Size) {
        const auto* record = reinterpret_cast<const struct dirent64*>(chunk_->Data() + offset_);
        offset_ += record->d_reclen;
        Fill(entry, *record);
        return true;
      }
      chunk_ = chunk_->Next;
      offset_ = chunk_ != nullptr ? 0 : 1;  // 1: through them all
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
    // The directory stays open while its entries are identified: its file pass holds a claim.
    Node node;
    if (!StatAt(dir_.Fd.load(std::memory_order_relaxed), entry.Name.data(), node)) {
      // An entry whose number matched but that cannot be confirmed is said once, as a
      // directory that cannot be read; one gone meanwhile is no name any more.
      if (errno != ENOENT && dir_.Error == 0) {
        dir_.Error = errno;
      }
      return IdentityOutcome::NotOpened;
    }
    // A file mounted over another name shows the mounted file: not a name of this mount.
    if (S_ISLNK(node.Mode) || !walk_.Rules().OnRootMount(node, false) ||
        (!node.HasMount && walk_.Rules().IsMountPointBelow(path))) {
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
                     ? dir_.Subdirs[replayed_ - 1]
                     : nullptr;
    if (child == nullptr || child->Name() != entry.Name) {
      // Not the entry just given: a subdirectory named by hand, opened through a claim of
      // its own.
      child = MakeChild(dir_, entry.Name.data(), entry.Name.size());
      if (child == nullptr) {
        OutOfMemory();
      }
      walk_.Descriptors().Claim(dir_);
    }
    walk_.Reads().Take(*child);
    const State state = child->Is.load(std::memory_order_relaxed);
    if (state == State::Skipped) {
      return nullptr;
    }
    if (state == State::Failed) {
      error = static_cast<std::uint32_t>(child->Error);
      return nullptr;
    }
    return std::make_unique<PosixListing>(walk_, *child);
  }

 private:
  bool Replay(DirEntry& entry) {
    // The one given before is through: what lies below it can go.
    if (replayed_ > 0 && replayed_ <= dir_.Subdirs.size()) {
      walk_.Reads().Finished(*dir_.Subdirs[replayed_ - 1]);
    }
    if (replayed_ >= dir_.Subdirs.size()) {
      return false;
    }
    const Dir& child = *dir_.Subdirs[replayed_++];
    entry.Name = child.Name();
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
      const ssize_t got =
          getdents64(dir_.Fd.load(std::memory_order_relaxed), buffer_.get(), kReadSize);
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
    walk_.Rules().ResolveType(dir_.Fd.load(std::memory_order_relaxed), *record);
    if (record->d_type == DT_DIR && !IsDot(record->d_name) &&
        MakeChild(dir_, record->d_name, std::strlen(record->d_name)) == nullptr) {
      OutOfMemory();
    }
    Fill(entry, *record);
    return true;
  }

  void EndAhead() {
    if (ahead_) {
      ahead_ = false;
      walk_.Reads().Consumed(dir_);
    }
  }

  void EndStream() {
    streaming_ = false;
    walk_.GiveBuffer(std::move(buffer_));
    walk_.Reads().TookAll(dir_);
  }

  void Fill(DirEntry& entry, const struct dirent64& record) const {
    entry.Name = record.d_name;
    entry.IsDirectory = record.d_type == DT_DIR;
    entry.IsLink = record.d_type == DT_LNK;
    entry.HasIndexHint = walk_.Rules().TrustsIndexes();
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
  Chunk* chunk_ = nullptr;
  std::size_t replayed_ = 0;
};

}  // namespace

PosixWalk::~PosixWalk() {
  reads_.Stop();
  FreeTrees(roots_);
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

std::unique_ptr<Listing> PosixWalk::OpenRoot(std::uint32_t& error) {
  error = 0;
  const int descriptor = open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Node node;
  if (descriptor < 0 || !StatAt(descriptor, "", node)) {
    error = static_cast<std::uint32_t>(errno);
    if (descriptor >= 0) {
      close(descriptor);
    }
    return nullptr;
  }
  rules_.SetRoot(node);
  Dir* made = NewDir(nullptr, "", 0);
  if (made == nullptr) {
    OutOfMemory();
  }
  roots_.push_back(made);
  Dir& root = *made;
  root.Inode = node.Inode;
  descriptors_.Keep(root, descriptor);
  root.Is.store(State::Reading, std::memory_order_relaxed);
  reads_.Start(descriptor);
  return std::make_unique<PosixListing>(*this, root);
}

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

std::unique_ptr<Walk> StartPosixWalk(const std::string& fullPath, IndexTrust trust, int asked) {
  const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
  WalkStart start;
  if (!FindWalkStart(fullPath, mounts, start)) {
    return nullptr;
  }
  std::unordered_set<std::string> below;
  if (start.HasMount) {
    below = MountPointsBelow(mounts, start.Mount);
  }
  const std::string& root = start.Root;
  const std::string& real = start.TargetName;
  // Without the target's own entry to compare, the listing is not taken at its word.
  const bool trusted = trust == IndexTrust::Decide
                           ? !real.empty() &&
                                 (!start.HasMount || ListedInodesMayHold(start.Mount)) &&
                                 ListingIndexesTrusted(root, ParentOf(real), LeafOf(real))
                           : trust == IndexTrust::Always;
  // Descriptors: of those not open already (a caller may have left some open), a few for each
  // worker, and the rest for the directories read ahead and those the walk holds.
  // A test's count is fixed; otherwise the walk may add workers as it goes.
  int workers = WorkersFor(asked);
  int maxWorkers = asked >= 0 ? workers : kMaxWorkers;
  std::size_t window = kWindowDirectories;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long total = static_cast<long>(limit.rlim_cur);
    const long spare = total - OpenDescriptors(total) - 8;
    maxWorkers = static_cast<int>(std::clamp<long>(spare / 4, 0, maxWorkers));
    workers = std::min(workers, maxWorkers);
    // Each directory read ahead stays open until the walk comes to it.
    window = static_cast<std::size_t>(
        std::clamp<long>((spare - 2 * maxWorkers) / 2, 1, static_cast<long>(kWindowDirectories)));
  }
  return std::make_unique<PosixWalk>(root, real, std::move(below), trusted, workers, maxWorkers,
                                     window);
}

}  // namespace marrowby::posix
