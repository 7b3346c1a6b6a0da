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

// One directory as the walk sees it: its files, read ahead or read now as the walk goes, then
// its subdirectories for the directory pass.
class PosixListing : public Listing {
 public:
  // How far the listing has come.
  enum class Mode {
    Ahead,      // giving the entries a worker read
    Streaming,  // reading the directory now, as its files are given
    Replaying,  // its file pass through: giving its subdirectories
  };

  PosixListing(PosixWalk& walk, Dir& dir, State taken)
      : walk_(walk), dir_(dir), mode_(taken == State::Streaming ? Mode::Streaming : Mode::Ahead) {
    if (mode_ == Mode::Streaming) {
      buffer_ = walk_.TakeBuffer();
    }
  }
  ~PosixListing() override {
    EndFilePass();
    if (mode_ == Mode::Replaying && replayed_ == dir_.Subdirs.size()) {
      walk_.Reads().Finished(dir_);
    }
  }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  bool Next(DirEntry& entry) override {
    switch (mode_) {
      case Mode::Replaying:
        return Replay(entry);
      case Mode::Streaming:
        return Stream(entry);
      case Mode::Ahead:
        break;
    }
    if (filePassDone_) {
      return false;
    }
    if (chunk_ == nullptr) {
      chunk_ = dir_.Entries;
      offset_ = 0;
      seen_ = 0;
    }
    while (chunk_ != nullptr) {
      if (offset_ < chunk_->Size) {
        const auto* record = reinterpret_cast<const struct dirent64*>(chunk_->Data() + offset_);
        offset_ += record->d_reclen;
        // What a worker found the entry to be, where it looked.
        current_ = nullptr;
        if (seen_ < chunk_->SeenCount && !IsSubdirectory(*record) && !IsDot(record->d_name)) {
          current_ = chunk_->SeenAt(seen_++);
        }
        Fill(entry, *record);
        return true;
      }
      chunk_ = chunk_->Next;
      offset_ = 0;
      seen_ = 0;
    }
    EndFilePass();
    return false;
  }

  bool Rewind() override {
    if (mode_ == Mode::Streaming) {
      // Stopped before its end: the rest still holds subdirectories.
      DirEntry ignored;
      while (Stream(ignored)) {
      }
    }
    EndFilePass();
    mode_ = Mode::Replaying;
    replayed_ = 0;
    return true;
  }

  std::uint32_t ReadError() const override { return static_cast<std::uint32_t>(dir_.Error); }

  // The names this listing gives end with a NUL in place.
  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override {
    Node node;
    int error = 0;
    if (current_ != nullptr) {
      error = current_->Error;
      node.Device = current_->Device;
      node.Inode = current_->Inode;
      node.Mount = current_->Mount;
      node.HasMount = current_->HasMount;
      node.Mode = current_->Mode;
      node.Links = current_->Links;
    } else if (!StatAt(dir_.Fd.load(std::memory_order_relaxed), entry.Name.data(), node)) {
      // The directory stays open while its entries are identified: its file pass holds a
      // claim.
      error = errno;
    }
    if (error != 0) {
      // An entry whose number matched but that cannot be confirmed is said once, as a
      // directory that cannot be read; one gone meanwhile is no name any more.
      if (error != ENOENT && dir_.Error == 0) {
        dir_.Error = error;
      }
      return IdentityOutcome::NotOpened;
    }
    // A file mounted over another name shows the mounted file: not a name of this mount.
    if (S_ISLNK(node.Mode) || !walk_.Rules().OnRootMount(node, false) ||
        (!node.HasMount && walk_.Rules().IsMountPointBelow(path))) {
      return IdentityOutcome::NotRead;
    }
    identity = IdentityOf(node);
    identity.NamesNotLinks =
        walk_.ShortNamesBeside(dir_.Fd.load(std::memory_order_relaxed), entry.Name.data(), node);
    return IdentityOutcome::Read;
  }

  // Only the subdirectory the directory pass gave last is opened.
  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string&,
                                     std::uint32_t& error) override {
    error = 0;
    if (entry.IsLink || !entry.IsDirectory || mode_ != Mode::Replaying || replayed_ == 0 ||
        replayed_ > dir_.Subdirs.size()) {
      return nullptr;
    }
    Dir* child = dir_.Subdirs[replayed_ - 1];
    const State state = walk_.Reads().Take(child);
    if (state == State::Skipped) {
      return nullptr;
    }
    if (state == State::Failed) {
      error = static_cast<std::uint32_t>(child->Error);
      return nullptr;
    }
    return std::make_unique<PosixListing>(walk_, *child, state);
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
    if (filePassDone_) {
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
        EndFilePass();
        return false;
      }
    }
    auto* record = reinterpret_cast<struct dirent64*>(buffer_.get() + offset_);
    offset_ += record->d_reclen;
    walk_.Rules().ResolveType(dir_.Fd.load(std::memory_order_relaxed), *record);
    if (IsSubdirectory(*record) &&
        MakeChild(dir_, record->d_name, std::strlen(record->d_name)) == nullptr) {
      OutOfMemory();
    }
    Fill(entry, *record);
    return true;
  }

  // Once: the directory's files are through (its listing read to its end where the walk read
  // it itself).
  void EndFilePass() {
    if (filePassDone_) {
      return;
    }
    filePassDone_ = true;
    current_ = nullptr;
    if (buffer_ != nullptr) {
      walk_.GiveBuffer(std::move(buffer_));
    }
    walk_.Reads().FilePassDone(dir_);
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
  Mode mode_;
  bool filePassDone_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  Chunk* chunk_ = nullptr;
  std::size_t seen_ = 0;
  const Seen* current_ = nullptr;
  std::size_t replayed_ = 0;
};

}  // namespace

std::unique_ptr<char[]> PosixWalk::TakeBuffer() {
  if (buffers_.empty()) {
    return std::make_unique_for_overwrite<char[]>(kReadSize);
  }
  std::unique_ptr<char[]> buffer = std::move(buffers_.back());
  buffers_.pop_back();
  return buffer;
}

void PosixWalk::CountShortNames(const Node& target, bool ownShortName) {
  shortNameTargets_.push_back({target, ownShortName});
}

// Only a match is asked, and only on ntfs-3g. A file of several names keeps at most the short
// name it was made with; lowntfs-3g answers for one directory of the file whichever is asked.
std::uint32_t PosixWalk::ShortNamesBeside(int directory, const char* name, const Node& match) {
  if (everyShortName_) {
    if (match.Links < 2 || shortNamesTaken_.contains(match.Inode) ||
        !SeparateShortName(directory, name, match.Inode)) {
      return 0;
    }
    shortNamesTaken_.insert(match.Inode);
    return 1;
  }
  for (ShortNameTarget& target : shortNameTargets_) {
    if (target.File.Inode != match.Inode || target.File.Device != match.Device) {
      continue;
    }
    if (target.Counted || !SeparateShortName(directory, name, match.Inode)) {
      return 0;
    }
    target.Counted = true;
    return 1;
  }
  return 0;
}

void PosixWalk::IdentifyEveryFile() {
  core_->Rules.ExamineEveryEntry();
  // The root itself stands for the mount: a path inside it, whose parent is the root.
  everyShortName_ = CountsShortNamesAsLinks(Root() + "/.");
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
  core_->Rules.SetRoot(node);
  Dir* root = NewDir(nullptr, "", 0);
  if (root == nullptr) {
    OutOfMemory();
  }
  root->Inode = node.Inode;
  core_->Reads.TakeRoot(*root, descriptor);
  return std::make_unique<PosixListing>(*this, *root, State::Streaming);
}

namespace {

// On ntfs-3g a separate short name is counted as a link: the walk takes each one off once.
void CountShortNamesOn(PosixWalk& walk, const std::string& real) {
  Node target;
  if (real.empty() || !CountsShortNamesAsLinks(real) || !StatPath(real, target, false)) {
    return;
  }
  std::string leaf;
  const int holder = OpenHolder(real, leaf);
  const bool own = holder >= 0 && SeparateShortName(holder, leaf.c_str(), target.Inode);
  if (holder >= 0) {
    close(holder);
  }
  walk.CountShortNames(target, own);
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
  // A test's count is fixed; otherwise the walk may add workers as it goes.
  WalkLimits limits;
  limits.Cpus = UsableCpus();
  limits.AskedWorkers = asked;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits.Descriptors = static_cast<long>(limit.rlim_cur);
    limits.DescriptorsOpen = OpenDescriptors(limits.Descriptors);
  }
  limits.Memory = MemoryLeft();
  auto walk =
      std::make_unique<PosixWalk>(root, real, std::move(below), trusted, PlanWalk(limits), mounts);
  CountShortNamesOn(*walk, real);
  return walk;
}

bool PosixWalk::Join(const TargetPath& target, std::string& name, bool& exact,
                     std::string& shownRoot) {
  WalkStart start;
  if (!FindWalkStart(target.Opened, mounts_, start) || start.Root != Root()) {
    return false;
  }
  CountShortNamesOn(*this, start.TargetName);
  name = std::move(start.TargetName);
  exact = true;
  shownRoot = Root();
  return true;
}

}  // namespace marrowby::posix
