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
#include "walk/cursor.h"
#include "walk/threads.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

using walk::State;

// One directory as the walk sees it: the engine's cursor, in the walk's order, with the POSIX
// look at an entry.
class PosixListing : public Listing {
 public:
  PosixListing(PosixWalk& walk, Dir& dir, State taken)
      : walk_(walk), cursor_(walk.Reads(), dir, taken), trusted_(walk.Rules().TrustsIndexes()) {}

  bool Next(DirEntry& entry) override {
    walk::Entry listed;
    if (!cursor_.Next(listed)) {
      return false;
    }
    entry.Name = listed.Name;
    entry.IsDirectory = listed.IsDirectory;
    entry.IsLink = listed.IsLink;
    entry.HasIndexHint = trusted_ && !cursor_.Replaying();
    entry.IndexHint = cursor_.Replaying() ? 0 : listed.Index;
    return true;
  }

  bool Rewind() override {
    cursor_.Rewind();
    return true;
  }

  std::uint32_t ReadError() const override {
    return static_cast<std::uint32_t>(cursor_.Directory().Error);
  }

  // The names this listing gives end with a NUL in place.
  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override {
    Node node;
    int error = 0;
    // The directory stays open while its entries are identified: its file pass holds a claim.
    const int directory = Descriptor(cursor_.Handle());
    if (const walk::Seen* seen = cursor_.Examined()) {
      error = seen->Error;
      node.Device = seen->Device;
      node.Inode = seen->Index;
      node.Mount = seen->Mount;
      node.HasMount = seen->HasMount;
      node.Mode = seen->Mode;
      node.Links = seen->Links;
    } else if (!StatAt(directory, entry.Name.data(), node)) {
      error = errno;
    }
    if (error != 0) {
      // An entry whose number matched but that cannot be confirmed is said once, as a
      // directory that cannot be read; one gone meanwhile is no name any more.
      Dir& dir = cursor_.Directory();
      if (error != ENOENT && dir.Error == 0) {
        dir.Error = error;
      }
      return IdentityOutcome::NotOpened;
    }
    // A file mounted over another name shows the mounted file: not a name of this mount.
    if (S_ISLNK(node.Mode) || !walk_.Rules().OnRootMount(node, false) ||
        (!node.HasMount && walk_.Rules().IsMountPointBelow(path))) {
      return IdentityOutcome::NotRead;
    }
    identity = IdentityOf(node);
    identity.NamesNotLinks = walk_.ShortNamesBeside(directory, entry.Name.data(), node);
    return IdentityOutcome::Read;
  }

  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string&,
                                     std::uint32_t& error) override {
    error = 0;
    if (entry.IsLink || !entry.IsDirectory) {
      return nullptr;
    }
    Dir* child = nullptr;
    const State state = cursor_.OpenChild(child);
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
  PosixWalk& walk_;
  walk::Cursor<DirentRecords> cursor_;
  const bool trusted_;  // set for the whole walk before its root is opened
};

}  // namespace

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

bool PosixWalk::StillLeadsTo(const std::string& name, const FileIdentity& identity) {
  Node node;
  if (!StatPath(name, node, false)) {
    return errno != ENOENT && errno != ENOTDIR;
  }
  return node.Inode == identity.FileIndex && node.Device == identity.Device &&
         !S_ISLNK(node.Mode) && Rules().OnRootMount(node, false) &&
         (node.HasMount || !Rules().IsMountPointBelow(name));
}

bool PosixWalk::BeforeWaiting(void (*ready)(void*), void* context) {
  core_->Reads.BeforeWaiting(ready, context);
  return true;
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
  Dir* root = walk::NewDir(nullptr, "", 0);
  if (root == nullptr) {
    walk::OutOfMemory();
  }
  root->Id = node.Inode;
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

std::unique_ptr<Walk> StartPosixWalk(const std::string& fullPath, IndexTrust trust, int asked,
                                     std::shared_ptr<const KnownTarget> known,
                                     const std::vector<MountPoint>* given) {
  const std::vector<MountPoint> mounts =
      given != nullptr ? *given : ReadMountTable("/proc/self/mountinfo");
  WalkStart start;
  if (!FindWalkStart(fullPath, mounts, start, known.get())) {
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
  walk::WalkLimits limits;
  limits.Cpus = walk::UsableCpus();
  limits.AskedWorkers = asked;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits.Descriptors = static_cast<long>(limit.rlim_cur);
    limits.DescriptorsOpen = OpenDescriptors(limits.Descriptors);
  }
  limits.Memory = MemoryLeft();
  auto walk = std::make_unique<PosixWalk>(root, real, std::move(below), trusted,
                                          walk::PlanWalk(limits), mounts, std::move(known));
  CountShortNamesOn(*walk, real);
  return walk;
}

bool PosixWalk::Join(const TargetPath& target, std::string& name, bool& exact,
                     std::string& shownRoot) {
  WalkStart start;
  if (!FindWalkStart(target.Opened, mounts_, start, known_.get()) || start.Root != Root()) {
    return false;
  }
  CountShortNamesOn(*this, start.TargetName);
  name = std::move(start.TargetName);
  exact = true;
  shownRoot = Root();
  return true;
}

}  // namespace marrowby::posix
