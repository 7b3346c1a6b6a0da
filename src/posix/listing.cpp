// The walk: directories read with getdents64, entries identified by lstat where the listing's
// inode numbers cannot stand in, and never a step onto another mount or through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes)
      : root_(std::move(root)),
        targetName_(std::move(targetName)),
        belowRoot_(std::move(belowRoot)),
        trustIndexes_(trustIndexes) {}

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  char Separator() const override { return '/'; }
  std::unique_ptr<Listing> OpenRoot() override;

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

 private:
  std::string root_;
  std::string targetName_;
  std::unordered_set<std::string> belowRoot_;
  bool trustIndexes_;
  std::uint64_t rootDevice_ = 0;
  std::optional<std::uint64_t> rootMount_;
};

// Reads a directory once with getdents64 and keeps what it read, so that the second pass of
// the walk replays it instead of asking the file system again. A directory too large to keep
// is read again instead.
class PosixListing : public Listing {
 public:
  PosixListing(const PosixWalk& walk, int descriptor) : walk_(walk), descriptor_(descriptor) {}
  ~PosixListing() override { close(descriptor_); }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override {
    Node node;
    if (!StatAt(descriptor_, entry.Name.c_str(), node)) {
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

  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string& path) override {
    // Never onto another mount (which the open would even trigger, were it an automount),
    // and never through a symbolic link.
    if (walk_.IsMountPointBelow(path)) {
      return nullptr;
    }
    const int descriptor =
        openat(descriptor_, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
      return nullptr;
    }
    Node node;
    if (!StatAt(descriptor, "", node) || !walk_.OnRootMount(node, true)) {
      close(descriptor);
      return nullptr;
    }
    return std::make_unique<PosixListing>(walk_, descriptor);
  }

  bool Next(DirEntry& entry) override {
    if (replaying_) {
      if (replayed_ == kept_.size()) {
        return false;
      }
      const Kept& kept = kept_[replayed_++];
      Fill(entry, names_.data() + kept.NameOffset, kept.NameSize, kept.Type, kept.Inode);
      return true;
    }
    if (offset_ == used_ && !Read()) {
      return false;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
    offset_ += record->d_reclen;
    const std::size_t size = std::strlen(record->d_name);
    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) {
      Node node;
      if (StatAt(descriptor_, record->d_name, node)) {
        type = S_ISDIR(node.Mode) ? DT_DIR : S_ISLNK(node.Mode) ? DT_LNK : DT_REG;
      }
    }
    if (keeping_) {
      Keep(record->d_name, size, type, record->d_ino);
    }
    Fill(entry, record->d_name, size, type, record->d_ino);
    return true;
  }

  bool Rewind() override {
    if (complete_ && keeping_) {
      replaying_ = true;
      replayed_ = 0;
      return true;
    }
    // Stopped early, or too large to keep: read it all again.
    if (lseek(descriptor_, 0, SEEK_SET) != 0) {
      return false;
    }
    kept_.clear();
    names_.clear();
    offset_ = used_ = 0;
    complete_ = false;
    return true;
  }

 private:
  struct Kept {
    std::uint64_t Inode;
    std::uint32_t NameOffset;
    std::uint8_t NameSize;  // a name has at most 255 bytes
    unsigned char Type;
  };

  static constexpr std::size_t kBufferSize = 64 * 1024;
  static constexpr std::size_t kKeepLimit = 32 * 1024 * 1024;

  void Keep(const char* name, std::size_t size, unsigned char type, std::uint64_t inode) {
    if (size > 255 || names_.size() + kept_.size() * sizeof(Kept) > kKeepLimit) {
      keeping_ = false;
      std::vector<Kept>().swap(kept_);
      std::string().swap(names_);
      return;
    }
    kept_.push_back(
        {inode, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint8_t>(size), type});
    names_.append(name, size);
  }

  bool Read() {
    if (buffer_ == nullptr) {
      buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    }
    const ssize_t got = getdents64(descriptor_, buffer_.get(), kBufferSize);
    offset_ = 0;
    used_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got > 0) {
      return true;
    }
    complete_ = got == 0;
    buffer_.reset();
    return false;
  }

  void Fill(DirEntry& entry, const char* name, std::size_t size, unsigned char type,
            std::uint64_t inode) const {
    entry.Name.assign(name, size);
    entry.IsDirectory = type == DT_DIR;
    entry.IsLink = type == DT_LNK;
    entry.HasIndexHint = walk_.TrustsIndexes();
    entry.IndexHint = inode;
  }

  const PosixWalk& walk_;
  int descriptor_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  bool complete_ = false;
  bool keeping_ = true;
  bool replaying_ = false;
  std::size_t replayed_ = 0;
  std::vector<Kept> kept_;
  std::string names_;
};

std::unique_ptr<Listing> PosixWalk::OpenRoot() {
  const int descriptor = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    return nullptr;
  }
  Node node;
  if (!StatAt(descriptor, "", node)) {
    close(descriptor);
    return nullptr;
  }
  rootDevice_ = node.Device;
  rootMount_ = node.HasMount ? std::optional<std::uint64_t>(node.Mount) : std::nullopt;
  return std::make_unique<PosixListing>(*this, descriptor);
}

// Without a mount table: climb while the parent is on the same device.
std::string DeviceRootOf(const std::string& realPath, std::uint64_t device) {
  std::string root = realPath;
  while (root != "/") {
    const std::string parent = ParentOf(root);
    struct stat info;
    if (stat(parent.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != device) {
      break;
    }
    root = parent;
  }
  return root;
}

std::string LeafOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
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

std::unique_ptr<Walk> StartPosixWalk(const std::string& fullPath, const FileIdentity& target,
                                     IndexTrust trust) {
  // The walk composes names from real directories.
  const std::string real = RealTargetPath(fullPath);
  if (real.empty()) {
    return nullptr;
  }
  const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
  const MountPoint* mount = MountOf(mounts, real);
  std::string root;
  std::unordered_set<std::string> below;
  if (mount != nullptr) {
    root = mount->Path;
    below = MountPointsBelow(mounts, *mount);
  } else {
    root = DeviceRootOf(real, target.Device);
  }
  const bool trusted = trust == IndexTrust::Decide
                           ? ListingIndexesTrusted(root, ParentOf(real), LeafOf(real))
                           : trust == IndexTrust::Always;
  return std::make_unique<PosixWalk>(root, real, std::move(below), trusted);
}

}  // namespace marrowby::posix
