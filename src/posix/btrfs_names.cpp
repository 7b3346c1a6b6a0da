// The name query of btrfs: every inode keeps a back reference for each of its names, and the
// file system hands them all over at once, to a caller that may read every directory anyway
// (root), and only where its answer is whole; anywhere else the walk stands in.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

// Large enough for a few dozen names; the answer says when it needs more.
constexpr std::size_t kFirstAnswerSize = 1024;
constexpr std::size_t kLargestAnswer = 16 * 1024 * 1024;
constexpr std::size_t kAnswerHeader = sizeof(struct btrfs_data_container);

struct AnswerHeader {
  std::uint32_t BytesLeft;
  std::uint32_t BytesMissing;
  std::uint32_t Count;
  std::uint32_t Missed;
};

AnswerHeader HeaderOf(const unsigned char* answer) {
  AnswerHeader header;
  std::memcpy(&header, answer, sizeof header);
  return header;
}

// Every name of one inode of the directory's subvolume, relative to the subvolume's root;
// false where the system refuses, or cannot give them all.
bool InodePaths(int directory, std::uint64_t inode, std::vector<std::string>& paths) {
  std::size_t size = kFirstAnswerSize;
  std::vector<std::uint64_t> buffer;
  std::uint32_t lastCount = 0;
  std::uint32_t lastMissing = UINT32_MAX;
  for (;;) {
    buffer.assign(size / sizeof(std::uint64_t), 0);
    struct btrfs_ioctl_ino_path_args args = {};
    args.inum = inode;
    args.size = size;
    args.fspath = reinterpret_cast<std::uintptr_t>(buffer.data());
    if (ioctl(directory, BTRFS_IOC_INO_PATHS, &args) != 0) {
      return false;
    }
    const auto* answer = reinterpret_cast<const unsigned char*>(buffer.data());
    const AnswerHeader header = HeaderOf(answer);
    if (header.Missed == 0 && header.BytesMissing == 0) {
      return ParseInodePaths(answer, size, paths);
    }
    // The kernel fills a buffer of its own, which it caps: a larger one that brings no more
    // names means that no buffer will, and a part of the names is no answer.
    if (header.Count <= lastCount && header.BytesMissing >= lastMissing) {
      return false;
    }
    lastCount = header.Count;
    lastMissing = header.BytesMissing;
    std::size_t next =
        std::max(size * 2, size + header.BytesMissing + header.Missed * sizeof(std::uint64_t));
    next = (next + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) * sizeof(std::uint64_t);
    if (next > kLargestAnswer) {
      return false;
    }
    size = next;
  }
}

bool Lstat(const std::string& path, Node& node) {
  return StatAt(AT_FDCWD, path.c_str(), node);
}

// A name through which the target itself is reached.
bool IsTarget(const Node& node, const Node& own) {
  return node.Device == own.Device && node.Inode == own.Inode &&
         (!node.HasMount || !own.HasMount || node.Mount == own.Mount);
}

// What this mount shows of the target's subvolume, from the target's own real path.
bool ViewOf(int directory, const std::string& realPath, const std::string& mountPoint,
            std::uint64_t device, SubvolumeView& view) {
  // Up to the highest directory of the subvolume on the way to the mount point: that is the
  // subvolume's root where this mount shows it (a subvolume inside the mounted one), or else
  // the mount's own root.
  const std::string shown = DeviceRootOf(realPath, mountPoint);
  struct stat top;
  if (stat(shown.c_str(), &top) != 0 || static_cast<std::uint64_t>(top.st_dev) != device) {
    return false;
  }
  view.Shown = shown;
  view.Prefix.clear();
  if (top.st_ino == BTRFS_FIRST_FREE_OBJECTID) {
    return true;
  }
  // A bind mount of a directory inside the subvolume: the directory's one name tells where.
  std::vector<std::string> own;
  if (!InodePaths(directory, top.st_ino, own) || own.size() != 1 || own[0].empty()) {
    return false;
  }
  view.Prefix = own[0];
  return true;
}

// The target's names as btrfs gives them, and what the target's mount shows of them.
struct Answer {
  std::vector<std::string> Paths;
  std::vector<MountPoint> Mounts;
  const MountPoint* Mount = nullptr;
  SubvolumeView View;
};

bool Ask(int directory, const std::string& realPath, const FileIdentity& target, Answer& answer) {
  struct statfs volume;
  struct stat info;
  if (fstatfs(directory, &volume) != 0 || volume.f_type != BTRFS_SUPER_MAGIC) {
    return false;
  }
  // The directory's subvolume is the one asked: it must be the target's.
  if (fstat(directory, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != target.Device ||
      !InodePaths(directory, target.FileIndex, answer.Paths)) {
    return false;
  }
  answer.Mounts = ReadMountTable("/proc/self/mountinfo");
  answer.Mount = MountOf(answer.Mounts, realPath);
  return answer.Mount != nullptr &&
         ViewOf(directory, realPath, answer.Mount->Path, target.Device, answer.View);
}

class ListedNames : public NameQuery {
 public:
  explicit ListedNames(std::vector<std::string> names) : names_(std::move(names)) {}

  NameStatus Next(std::string& name, std::uint32_t& error) override {
    if (next_ == names_.size()) {
      error = 0;
      return NameStatus::Failed;
    }
    name = names_[next_++];
    return NameStatus::Ok;
  }

  bool MayLeaveNamesOut() const override { return true; }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

}  // namespace

bool ParseInodePaths(const unsigned char* answer, std::size_t size,
                     std::vector<std::string>& paths) {
  if (size < kAnswerHeader) {
    return false;
  }
  const AnswerHeader header = HeaderOf(answer);
  if (header.Missed != 0 || header.BytesMissing != 0 ||
      header.Count > (size - kAnswerHeader) / sizeof(std::uint64_t)) {
    return false;
  }
  // Each offset counts from the first offset's place; each name ends in a zero byte.
  const unsigned char* values = answer + kAnswerHeader;
  const std::size_t room = size - kAnswerHeader;
  paths.clear();
  for (std::uint32_t i = 0; i < header.Count; ++i) {
    std::uint64_t offset;
    std::memcpy(&offset, values + i * sizeof offset, sizeof offset);
    if (offset >= room) {
      return false;
    }
    const void* end = std::memchr(values + offset, '\0', room - offset);
    if (end == nullptr) {
      return false;
    }
    paths.emplace_back(reinterpret_cast<const char*>(values + offset),
                       static_cast<const unsigned char*>(end) - (values + offset));
  }
  return true;
}

std::string ShownPath(const SubvolumeView& view, const std::string& relative) {
  if (relative.empty() || relative[0] == '/') {
    return std::string();
  }
  if (view.Prefix.empty()) {
    return Join(view.Shown, relative);
  }
  if (relative.size() <= view.Prefix.size() + 1 ||
      relative.compare(0, view.Prefix.size(), view.Prefix) != 0 ||
      relative[view.Prefix.size()] != '/') {
    return std::string();
  }
  return Join(view.Shown, relative.substr(view.Prefix.size() + 1));
}

bool UnderMountPoint(const std::string& path, const std::unordered_set<std::string>& points) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    if (points.count(path.substr(0, end)) != 0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
  }
}

bool BtrfsNamesOf(const std::string& realPath, const FileIdentity& target,
                  std::vector<std::string>& names) {
  Node own;
  if (!Lstat(realPath, own) || own.Device != target.Device || own.Inode != target.FileIndex) {
    return false;
  }
  const int directory = open(ParentOf(realPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return false;
  }
  Answer answer;
  const bool answered = Ask(directory, realPath, target, answer);
  close(directory);
  if (!answered) {
    return false;
  }
  const std::unordered_set<std::string> below = MountPointsBelow(answer.Mounts, *answer.Mount);
  names.clear();
  bool ownFound = false;
  for (const std::string& path : answer.Paths) {
    const std::string shown = ShownPath(answer.View, path);
    Node node;
    // Outside what this mount shows, under another mount, or gone meanwhile: not a name here.
    if (shown.empty() || UnderMountPoint(shown, below) || !Lstat(shown, node) ||
        !IsTarget(node, own)) {
      continue;
    }
    ownFound = ownFound || shown == realPath;
    names.push_back(shown);
  }
  // The target's own name maps onto its real path, or the mapping is not this mount's.
  return ownFound;
}

std::unique_ptr<NameQuery> StartBtrfsNameQuery(const std::string& fullPath,
                                               const FileIdentity& target, std::string& first) {
  std::uint32_t error = 0;
  const std::string real = RealTargetPath(fullPath);
  std::vector<std::string> names;
  if (real.empty() || !BtrfsNamesOf(real, target, names)) {
    return nullptr;
  }
  auto query = std::make_unique<ListedNames>(std::move(names));
  query->Next(first, error);
  return query;
}

}  // namespace marrowby::posix
