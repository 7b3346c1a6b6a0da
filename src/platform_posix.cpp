// Everything that touches POSIX (and Linux's mount table). Names are bytes and compare exactly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") {
    return !path.empty() && path[0] == '/';
  }
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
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
  return full.empty() ? std::string("/") : full;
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
      mounts.push_back({std::strtoull(fields[0].c_str(), nullptr, 10), UnescapeMountPath(fields[4])});
    }
  }
  return mounts;
}

std::string MountRootOf(const std::vector<MountPoint>& mounts, const std::string& realPath) {
  std::string best;
  for (const MountPoint& mount : mounts) {
    // A later mount over the same point hides the earlier one, so the last wins a tie.
    if (Within(realPath, mount.Path) && mount.Path.size() >= best.size()) {
      best = mount.Path;
    }
  }
  return best;
}

namespace {

class PosixListing : public Listing {
 public:
  PosixListing(DIR* stream, bool trustIndexes) : stream_(stream), trustIndexes_(trustIndexes) {}
  ~PosixListing() override { closedir(stream_); }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  int Descriptor() const { return dirfd(stream_); }

  bool Next(DirEntry& entry) override {
    errno = 0;
    const dirent* record = readdir(stream_);
    if (record == nullptr) {
      return false;
    }
    entry.Name = record->d_name;
    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(Descriptor(), record->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.IsDirectory = type == DT_DIR;
    entry.IsLink = type == DT_LNK;
    entry.HasIndexHint = trustIndexes_;
    entry.IndexHint = record->d_ino;
    return true;
  }

  bool Rewind() override {
    rewinddir(stream_);
    return true;
  }

 private:
  DIR* stream_;
  bool trustIndexes_;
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
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      error = static_cast<std::uint32_t>(errno);
      return IdentityOutcome::NotOpened;
    }
    identity = IdentityOf(info);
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
    std::string directory;
    if (!RealPath(ParentOf(fullPath), directory)) {
      return false;
    }
    plan.TargetLeaf = LeafOf(fullPath);
    plan.TargetName = Join(directory, plan.TargetLeaf);
    const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
    std::string real;
    if (!RealPath(fullPath, real)) {
      real = plan.TargetName;
    }
    plan.Root = MountRootOf(mounts, real);
    if (plan.Root.empty()) {
      plan.Root = DeviceRootOf(real, target.Device);
    }
    belowRoot_.clear();
    for (const MountPoint& mount : mounts) {
      if (mount.Path != plan.Root && Within(mount.Path, plan.Root)) {
        belowRoot_.insert(mount.Path);
      }
    }
    device_ = target.Device;
    trustIndexes_ = ListingIndexesTrusted(plan.Root, directory, plan.TargetLeaf);
    return true;
  }

  std::unique_ptr<Listing> OpenListing(Listing* parent, const DirEntry* entry,
                                       const std::string& path) override {
    int descriptor = -1;
    if (parent == nullptr || entry == nullptr) {
      descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // Never through a symbolic link, and never onto another mount.
      if (belowRoot_.count(path) != 0) {
        return nullptr;
      }
      descriptor = openat(static_cast<PosixListing*>(parent)->Descriptor(), entry->Name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (descriptor < 0) {
      return nullptr;
    }
    struct stat info;
    if (fstat(descriptor, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != device_) {
      close(descriptor);
      return nullptr;
    }
    DIR* stream = fdopendir(descriptor);
    if (stream == nullptr) {
      close(descriptor);
      return nullptr;
    }
    return std::make_unique<PosixListing>(stream, trustIndexes_);
  }

  IdentityOutcome QueryEntryIdentity(Listing& listing, const DirEntry& entry, const std::string&,
                                     FileIdentity& identity) override {
    struct stat info;
    if (fstatat(static_cast<PosixListing&>(listing).Descriptor(), entry.Name.c_str(), &info,
                AT_SYMLINK_NOFOLLOW) != 0) {
      return IdentityOutcome::NotOpened;
    }
    if (S_ISLNK(info.st_mode)) {
      return IdentityOutcome::NotRead;
    }
    identity = IdentityOf(info);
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
  static FileIdentity IdentityOf(const struct stat& info) {
    FileIdentity identity;
    identity.FileIndex = static_cast<std::uint64_t>(info.st_ino);
    // A directory's count includes its subdirectories' "..": it has one name all the same.
    identity.LinkCount =
        S_ISDIR(info.st_mode) ? 1u : static_cast<std::uint32_t>(info.st_nlink);
    identity.Device = static_cast<std::uint64_t>(info.st_dev);
    return identity;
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
  std::uint64_t device_ = 0;
  bool trustIndexes_ = false;
};

}  // namespace

std::unique_ptr<Platform> MakePosixPlatform() { return std::make_unique<PosixPlatform>(); }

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
