// Everything that touches POSIX (and Linux's mount table). Names are bytes and compare exactly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "marrowby.h"
#include "posix_layer.h"
#include "version.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

bool RealPath(const std::string& path, std::string& real) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return false;
  }
  real = resolved;
  std::free(resolved);
  return true;
}

// Mount points are written with octal escapes for blanks, tabs, newlines and backslashes.
std::string UnescapeMountPath(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// What the walk needs to know of one node. The mount is known only where statx reports it.
struct Node {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint32_t Links = 0;
  mode_t Mode = 0;
  bool HasMount = false;
  std::uint64_t Mount = 0;
};

bool StatxMissing = false;

// lstat, or fstat of the descriptor itself when name is empty; with the mount where statx has it.
bool StatAt(int directory, const char* name, Node& node) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (!StatxMissing) {
    struct statx info;
    if (statx(directory, name, flags, STATX_TYPE | STATX_INO | STATX_NLINK | STATX_MNT_ID, &info) ==
        0) {
      node.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
      node.Inode = info.stx_ino;
      node.Links = info.stx_nlink;
      node.Mode = info.stx_mode;
      node.HasMount = (info.stx_mask & STATX_MNT_ID) != 0;
      node.Mount = info.stx_mnt_id;
      return true;
    }
    // Old kernels lack it; old container filters refuse it with EPERM, which stat never gives.
    if (errno != ENOSYS && errno != EPERM) {
      return false;
    }
    StatxMissing = true;
  }
  struct stat info;
  if (fstatat(directory, name, &info, flags) != 0) {
    return false;
  }
  node.Device = info.st_dev;
  node.Inode = info.st_ino;
  node.Links = static_cast<std::uint32_t>(info.st_nlink);
  node.Mode = info.st_mode;
  node.HasMount = false;
  return true;
}

FileIdentity IdentityOf(std::uint64_t device, std::uint64_t inode, std::uint64_t links,
                        bool isDirectory) {
  FileIdentity identity;
  identity.FileIndex = inode;
  // A directory's count includes its subdirectories' "..": it has one name all the same.
  identity.LinkCount = isDirectory ? 1u : static_cast<std::uint32_t>(links);
  identity.Device = device;
  return identity;
}

// The listing's d_ino may stand in for lstat only where it is the inode lstat would give.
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

}  // namespace

std::string LexicalFullPath(const std::string& path, const std::string& currentDirectory) {
  const std::string whole = !path.empty() && path[0] == '/' ? path : currentDirectory + "/" + path;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t end = whole.find('/', start);
    if (end == std::string::npos) {
      end = whole.size();
    }
    const std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string full;
  for (const std::string& part : parts) {
    full += "/" + part;
  }
  if (full.empty()) {
    return "/";
  }
  if (whole.back() == '/') {
    full += '/';
  }
  return full;
}

std::vector<MountPoint> ReadMountTable(const std::string& mountInfoPath) {
  std::vector<MountPoint> mounts;
  std::ifstream in(mountInfoPath);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 5 && start < line.size()) {
      std::size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() == 5) {
      mounts.push_back({std::strtoull(fields[0].c_str(), nullptr, 10),
                        std::strtoull(fields[1].c_str(), nullptr, 10),
                        UnescapeMountPath(fields[4])});
    }
  }
  return mounts;
}

const MountPoint* MountOf(const std::vector<MountPoint>& mounts, const std::string& realPath) {
  if (realPath.empty() || realPath[0] != '/') {
    return nullptr;
  }
  // What a lookup of a point meets: the mount there made on the one it is in, and then any
  // mounts made over that, the last one listed where several are.
  const auto topAt = [&mounts](const std::string& point, const MountPoint* in) {
    for (std::size_t steps = 0; steps <= mounts.size(); ++steps) {
      const MountPoint* over = nullptr;
      for (const MountPoint& mount : mounts) {
        if (&mount != in && mount.ParentId == in->Id && mount.Path == point) {
          over = &mount;
        }
      }
      if (over == nullptr) {
        break;
      }
      in = over;
    }
    return in;
  };
  const auto base = std::find_if(mounts.begin(), mounts.end(),
                                 [](const MountPoint& mount) { return mount.Path == "/"; });
  if (base == mounts.end()) {
    return nullptr;
  }
  // One component at a time, as the system looks a path up: a mount that a later one hides is
  // never taken for the path's.
  const MountPoint* at = topAt("/", &*base);
  for (std::size_t end = realPath.find('/', 1);; end = realPath.find('/', end + 1)) {
    const std::string point = realPath.substr(0, end);
    if (point.size() > 1) {
      at = topAt(point, at);
    }
    if (end == std::string::npos) {
      return at;
    }
  }
}

std::string MountRootOf(const std::vector<MountPoint>& mounts, const std::string& realPath) {
  const MountPoint* mount = MountOf(mounts, realPath);
  return mount == nullptr ? std::string() : mount->Path;
}

std::unordered_set<std::string> MountPointsBelow(const std::vector<MountPoint>& mounts,
                                                 const MountPoint& root) {
  std::unordered_map<std::uint64_t, const MountPoint*> byId;
  for (const MountPoint& mount : mounts) {
    byId[mount.Id] = &mount;
  }
  std::unordered_set<std::string> below;
  for (const MountPoint& mount : mounts) {
    if (mount.Id == root.Id) {
      continue;
    }
    // Climb the parents; the table is the system's, so a loop in it must not hang the walk.
    const MountPoint* at = &mount;
    for (std::size_t steps = 0; at != nullptr && steps <= mounts.size(); ++steps) {
      if (at->ParentId == root.Id) {
        if (mount.Path != root.Path) {
          below.insert(mount.Path);
        }
        break;
      }
      const auto parent = byId.find(at->ParentId);
      at = parent == byId.end() || parent->second == at ? nullptr : parent->second;
    }
  }
  return below;
}

namespace {

// Reads a directory once with getdents64 and keeps what it read, so that the second pass of
// the walk replays it instead of asking the file system again. A directory too large to keep
// is read again instead.
class PosixListing : public Listing {
 public:
  PosixListing(int descriptor, bool trustIndexes)
      : descriptor_(descriptor), trustIndexes_(trustIndexes) {}
  ~PosixListing() override { close(descriptor_); }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  int Descriptor() const { return descriptor_; }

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
    entry.HasIndexHint = trustIndexes_;
    entry.IndexHint = inode;
  }

  int descriptor_;
  bool trustIndexes_;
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

class StreamWriter {
 public:
  explicit StreamWriter(int descriptor) : descriptor_(descriptor) {}
  void Write(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= 64 * 1024) {
      Flush();
    }
  }
  void Flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t written = write(descriptor_, pending_.data() + done, pending_.size() - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    pending_.clear();
  }

 private:
  int descriptor_;
  std::string pending_;
};

class PosixPlatform : public Platform {
 public:
  bool FoldsCase() const override { return false; }

  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override {
    if (argument.empty()) {
      error = ENOENT;
      return false;
    }
    std::string current;
    if (argument[0] != '/') {
      std::vector<char> buffer(PATH_MAX);
      while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
          error = static_cast<std::uint32_t>(errno);
          return false;
        }
        buffer.resize(buffer.size() * 2);
      }
      current = buffer.data();
    }
    full = LexicalFullPath(argument, current);
    return true;
  }

  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override {
    // The target is the file a symbolic link leads to, as when Windows opens it.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      error = static_cast<std::uint32_t>(errno);
      return IdentityOutcome::NotOpened;
    }
    identity = IdentityOf(info.st_dev, info.st_ino, info.st_nlink, S_ISDIR(info.st_mode));
    return IdentityOutcome::Read;
  }

  std::string SystemMessage(std::uint32_t code) override {
    return std::strerror(static_cast<int>(code));
  }

  NameStatus FirstFileName(const std::string&, std::unique_ptr<NameQuery>&, std::string&,
                           std::uint32_t&) override {
    return NameStatus::Unsupported;
  }

  bool PlanScan(const std::string& fullPath, const FileIdentity& target, ScanPlan& plan) override {
    // The walk composes names from real directories. Where the argument's last part is itself
    // a symbolic link, the file's own name is the one it leads to.
    std::string real;
    if (!RealPath(fullPath, real)) {
      std::string directory;
      if (!RealPath(ParentOf(fullPath), directory)) {
        return false;
      }
      real = Join(directory, LeafOf(fullPath));
    }
    plan.TargetName = real;
    plan.TargetLeaf = LeafOf(real);

    const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
    const MountPoint* mount = MountOf(mounts, real);
    belowRoot_.clear();
    if (mount != nullptr) {
      plan.Root = mount->Path;
      belowRoot_ = MountPointsBelow(mounts, *mount);
    } else {
      plan.Root = DeviceRootOf(real, target.Device);
    }
    trustIndexes_ = ListingIndexesTrusted(plan.Root, ParentOf(real), plan.TargetLeaf);
    return true;
  }

  std::unique_ptr<Listing> OpenListing(Listing* parent, const DirEntry* entry,
                                       const std::string& path) override {
    int descriptor = -1;
    if (parent == nullptr || entry == nullptr) {
      descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // Never onto another mount (which the open would even trigger, were it an automount),
      // and never through a symbolic link.
      if (belowRoot_.count(path) != 0) {
        return nullptr;
      }
      descriptor = openat(static_cast<PosixListing*>(parent)->Descriptor(), entry->Name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (descriptor < 0) {
      return nullptr;
    }
    Node node;
    if (!StatAt(descriptor, "", node)) {
      close(descriptor);
      return nullptr;
    }
    if (parent == nullptr) {
      rootDevice_ = node.Device;
      rootMount_ = node.HasMount ? std::optional<std::uint64_t>(node.Mount) : std::nullopt;
    } else if (!OnRootMount(node, true)) {
      close(descriptor);
      return nullptr;
    }
    return std::make_unique<PosixListing>(descriptor, trustIndexes_);
  }

  IdentityOutcome QueryEntryIdentity(Listing& listing, const DirEntry& entry,
                                     const std::string& path, FileIdentity& identity) override {
    Node node;
    if (!StatAt(static_cast<PosixListing&>(listing).Descriptor(), entry.Name.c_str(), node)) {
      return IdentityOutcome::NotOpened;
    }
    // A file mounted over another name shows the mounted file: not a name of this mount.
    if (S_ISLNK(node.Mode) || !OnRootMount(node, false) ||
        (!node.HasMount && belowRoot_.count(path) != 0)) {
      return IdentityOutcome::NotRead;
    }
    identity = IdentityOf(node.Device, node.Inode, node.Links, S_ISDIR(node.Mode));
    return IdentityOutcome::Read;
  }

  std::string ChildPath(const std::string& directory, const std::string& name) const override {
    return Join(directory, name);
  }

  void Write(Stream stream, std::string_view text) override { Writer(stream).Write(text); }
  void Flush(Stream stream) override { Writer(stream).Flush(); }

  StreamKind StdoutKind() override {
    struct stat info;
    if (fstat(STDOUT_FILENO, &info) != 0) {
      return StreamKind::Unknown;
    }
    if (S_ISFIFO(info.st_mode)) return StreamKind::Pipe;
    if (S_ISCHR(info.st_mode)) return StreamKind::Console;
    if (S_ISREG(info.st_mode)) return StreamKind::Disk;
    return StreamKind::Unknown;
  }

  VersionStrings ReadVersionStrings() override {
    return {MARROWBY_INTERNAL_NAME, MARROWBY_VERSION, MARROWBY_DESCRIPTION, MARROWBY_COPYRIGHT,
            MARROWBY_COMPANY};
  }

 private:
  // The device alone does not tell a bind mount of the same file system; the mount does,
  // where the system says which one a node is on. Only directories must share the root's
  // device: overlayfs may show a file with the device of the layer it comes from.
  bool OnRootMount(const Node& node, bool isDirectory) const {
    if (isDirectory && node.Device != rootDevice_) {
      return false;
    }
    return !node.HasMount || !rootMount_.has_value() || node.Mount == *rootMount_;
  }

  // Without a mount table: climb while the parent is on the same device.
  static std::string DeviceRootOf(const std::string& realPath, std::uint64_t device) {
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

  StreamWriter& Writer(Stream stream) { return stream == Stream::Out ? out_ : err_; }

  StreamWriter out_{STDOUT_FILENO};
  StreamWriter err_{STDERR_FILENO};
  std::unordered_set<std::string> belowRoot_;
  std::uint64_t rootDevice_ = 0;
  std::optional<std::uint64_t> rootMount_;
  bool trustIndexes_ = false;
};

}  // namespace

std::unique_ptr<Platform> MakePosixPlatform() {
  return std::make_unique<PosixPlatform>();
}

int PlatformMain(int argc, char** argv) {
  // Each level of a deep walk holds one directory open.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> args(argv, argv + argc);
  PosixPlatform platform;
  const int code = Run(platform, args);
  platform.Flush(Stream::Out);
  platform.Flush(Stream::Err);
  return code;
}

}  // namespace marrowby::posix
