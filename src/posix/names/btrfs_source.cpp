// The name query of btrfs: every inode keeps a back reference for each of its names in its
// subvolume's tree. A few hundred come whole in one inode-paths answer (to a caller that may
// read every directory anyway); any number from a search of the tree and one path lookup per
// directory (to CAP_SYS_ADMIN). Anywhere else the walk stands in.
#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

// The kernel fills at most 4 KiB of an inode-paths answer, whatever the buffer.
constexpr std::size_t kPathsAnswerSize = 4096;
constexpr std::size_t kAnswerHeader = sizeof(struct btrfs_data_container);
// Each name takes an offset and at least one byte and its end.
constexpr std::uint32_t kMostInOneAnswer =
    (kPathsAnswerSize - kAnswerHeader) / (sizeof(std::uint64_t) + 2);
// Larger than any item (the largest node is 64 KiB), so that a search never stalls on one.
constexpr std::size_t kSearchBufferSize = 256 * 1024;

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

// Work in numbered items, done in chunks that threads take in turn: each system call costs
// microseconds, and thousands of them add up to more than a walk of a small volume.
struct SharedWork {
  std::size_t Count = 0;
  std::size_t Chunk = 1;
  void (*Do)(void* context, std::size_t from, std::size_t to) = nullptr;
  void* Context = nullptr;
  std::atomic<std::size_t> Next{0};
};

constexpr int kMaxThreads = 8;

void* TakeChunks(void* argument) {
  SharedWork& work = *static_cast<SharedWork*>(argument);
  for (;;) {
    const std::size_t from = work.Next.fetch_add(work.Chunk);
    if (from >= work.Count) {
      return nullptr;
    }
    work.Do(work.Context, from, std::min(from + work.Chunk, work.Count));
  }
}

// Does the work with up to eight threads where the process may use several CPUs.
void Share(SharedWork& work) {
  cpu_set_t cpus;
  int usable = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    usable = CPU_COUNT(&cpus);
  }
  const std::size_t chunks = (work.Count + work.Chunk - 1) / work.Chunk;
  const int helpers =
      static_cast<int>(std::min<std::size_t>(std::min(usable, kMaxThreads), chunks)) - 1;
  std::vector<pthread_t> threads;
  for (int n = 0; n < helpers; ++n) {
    pthread_t thread;
    // One thread fewer is only slower.
    if (pthread_create(&thread, nullptr, &TakeChunks, &work) != 0) {
      break;
    }
    threads.push_back(thread);
  }
  TakeChunks(&work);
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

// Every name of one inode of the directory's subvolume in one answer, which holds only a few
// hundred; false where the system refuses, or the names do not fit.
bool InodePaths(int directory, std::uint64_t inode, std::vector<std::string>& paths) {
  std::vector<std::uint64_t> buffer(kPathsAnswerSize / sizeof(std::uint64_t), 0);
  struct btrfs_ioctl_ino_path_args args = {};
  args.inum = inode;
  args.size = kPathsAnswerSize;
  args.fspath = reinterpret_cast<std::uintptr_t>(buffer.data());
  return ioctl(directory, BTRFS_IOC_INO_PATHS, &args) == 0 &&
         ParseInodePaths(reinterpret_cast<const unsigned char*>(buffer.data()), kPathsAnswerSize,
                         paths);
}

// The tree id of the directory's subvolume: the one question of its kind anyone may ask.
bool TreeOf(int directory, std::uint64_t& tree) {
  struct btrfs_ioctl_ino_lookup_args args = {};
  args.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (ioctl(directory, BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    return false;
  }
  tree = args.treeid;
  return true;
}

// A directory's path in the subvolume, with a slash after it (none for the root).
bool DirectoryPath(int directory, std::uint64_t tree, std::uint64_t inode, std::string& path) {
  struct btrfs_ioctl_ino_lookup_args args = {};
  args.treeid = tree;
  args.objectid = inode;
  if (ioctl(directory, BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    return false;
  }
  const char* end = static_cast<const char*>(std::memchr(args.name, '\0', sizeof args.name));
  if (end == nullptr) {
    return false;
  }
  path.assign(args.name, static_cast<std::size_t>(end - args.name));
  return true;
}

// Every back reference of one inode, from its subvolume's tree; false where the system
// refuses (it answers only CAP_SYS_ADMIN) or the search breaks off.
bool SearchNameRefs(int directory, std::uint64_t tree, std::uint64_t inode,
                    std::vector<NameRef>& refs) {
  std::vector<std::uint64_t> buffer(
      (sizeof(struct btrfs_ioctl_search_args_v2) + kSearchBufferSize) / sizeof(std::uint64_t), 0);
  auto* args = reinterpret_cast<struct btrfs_ioctl_search_args_v2*>(buffer.data());
  SearchKey from{BTRFS_INODE_REF_KEY, 0};
  refs.clear();
  for (;;) {
    struct btrfs_ioctl_search_key& key = args->key;
    key = {};
    key.tree_id = tree;
    key.min_objectid = inode;
    key.max_objectid = inode;
    key.min_type = from.Type;
    key.max_type = BTRFS_INODE_EXTREF_KEY;
    key.min_offset = from.Offset;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    key.nr_items = UINT32_MAX;
    args->buf_size = kSearchBufferSize;
    if (ioctl(directory, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
      return false;
    }
    if (key.nr_items == 0) {
      return true;
    }
    SearchKey last;
    if (!ParseNameRefs(reinterpret_cast<const unsigned char*>(args->buf), kSearchBufferSize,
                       key.nr_items, inode, refs, last)) {
      return false;
    }
    // The search goes on after the last key it gave.
    if (last.Offset != UINT64_MAX) {
      from = {last.Type, last.Offset + 1};
    } else if (last.Type < BTRFS_INODE_EXTREF_KEY) {
      from = {last.Type + 1, 0};
    } else {
      return true;
    }
  }
}

// The paths of the directories that references name, each asked once.
struct DirectoryLookups {
  int Directory = -1;
  std::uint64_t Tree = 0;
  std::vector<std::uint64_t> Inodes;
  std::vector<std::string> Paths;
  std::atomic<bool> Failed{false};
};

void LookUpDirectories(void* context, std::size_t from, std::size_t to) {
  auto& lookups = *static_cast<DirectoryLookups*>(context);
  for (std::size_t i = from; i < to; ++i) {
    if (!DirectoryPath(lookups.Directory, lookups.Tree, lookups.Inodes[i], lookups.Paths[i])) {
      lookups.Failed = true;
    }
  }
}

// Every name of one inode of the directory's subvolume from its back references, each
// directory's path asked once; false where the system refuses or cannot tell.
bool SearchedPaths(int directory, std::uint64_t inode, std::vector<std::string>& paths) {
  DirectoryLookups lookups;
  lookups.Directory = directory;
  std::vector<NameRef> refs;
  if (!TreeOf(directory, lookups.Tree) || !SearchNameRefs(directory, lookups.Tree, inode, refs)) {
    return false;
  }
  std::unordered_map<std::uint64_t, std::size_t> numbers;
  std::vector<std::size_t> numberOf(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto [place, added] = numbers.try_emplace(refs[i].Directory, lookups.Inodes.size());
    if (added) {
      lookups.Inodes.push_back(refs[i].Directory);
    }
    numberOf[i] = place->second;
  }
  lookups.Paths.resize(lookups.Inodes.size());
  SharedWork work;
  work.Count = lookups.Inodes.size();
  work.Chunk = 32;
  work.Do = &LookUpDirectories;
  work.Context = &lookups;
  Share(work);
  if (lookups.Failed) {
    return false;
  }
  paths.clear();
  paths.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    paths.push_back(lookups.Paths[numberOf[i]] + refs[i].Name);
  }
  return true;
}

// Every name of one inode of the directory's subvolume, relative to the subvolume's root;
// false where the system gives no whole answer. One inode-paths answer is a little faster
// where it holds every name; where the link count says it cannot, it would only cost time.
bool SubvolumePaths(int directory, std::uint64_t inode, std::uint32_t links,
                    std::vector<std::string>& paths) {
  const bool mayFit = links <= kMostInOneAnswer;
  return (mayFit && InodePaths(directory, inode, paths)) || SearchedPaths(directory, inode, paths);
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
  if (!SubvolumePaths(directory, top.st_ino, 1, own) || own.size() != 1 || own[0].empty()) {
    return false;
  }
  view.Prefix = own[0];
  return true;
}

// The names to confirm (empty: not shown by this mount), and which are confirmed.
struct Confirmation {
  std::unordered_set<std::string> Below;
  Node Own;
  std::vector<std::string> Shown;
  std::vector<char> Confirmed;  // not vector<bool>: several threads write it
};

std::size_t DirectoryLength(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? 1 : slash;
}

bool InDirectory(const std::string& path, const std::string& directory) {
  return !path.empty() && DirectoryLength(path) == directory.size() &&
         path.compare(0, directory.size(), directory) == 0;
}

// Outside what this mount shows, under another mount, or gone meanwhile: not a name here. A
// directory of several names is opened once and they are looked up in it, rather than each
// from the root; a directory of one is not worth the open.
void Confirm(void* context, std::size_t from, std::size_t to) {
  auto& check = *static_cast<Confirmation*>(context);
  int opened = -1;
  bool shown = false;
  std::string directory;
  for (std::size_t i = from; i < to; ++i) {
    const std::string& path = check.Shown[i];
    if (path.empty()) {
      continue;
    }
    if (!InDirectory(path, directory)) {
      if (opened >= 0) {
        close(opened);
        opened = -1;
      }
      directory.assign(path, 0, DirectoryLength(path));
      shown = !UnderMountPoint(directory, check.Below);
      if (shown && i + 1 < to && InDirectory(check.Shown[i + 1], directory)) {
        // A piece at a time: the directory may lie deeper than the system's path limit.
        std::string leaf;
        opened = OpenHolder(path, leaf);
      }
    }
    const std::size_t leaf = directory.size() + (directory.size() == 1 ? 0 : 1);
    Node node;
    check.Confirmed[i] =
        shown && check.Below.count(path) == 0 &&
        (opened >= 0 ? StatAt(opened, path.c_str() + leaf, node) : StatPath(path, node, false)) &&
        IsTarget(node, check.Own);
  }
  if (opened >= 0) {
    close(opened);
  }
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
      !SubvolumePaths(directory, target.FileIndex, target.LinkCount, answer.Paths)) {
    return false;
  }
  answer.Mounts = ReadMountTable("/proc/self/mountinfo");
  answer.Mount = MountOf(answer.Mounts, realPath);
  return answer.Mount != nullptr &&
         ViewOf(directory, realPath, answer.Mount->Path, target.Device, answer.View);
}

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

bool ParseNameRefs(const unsigned char* items, std::size_t size, std::uint32_t count,
                   std::uint64_t inode, std::vector<NameRef>& refs, SearchKey& last) {
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    struct btrfs_ioctl_search_header header;
    if (size - at < sizeof header) {
      return false;
    }
    std::memcpy(&header, items + at, sizeof header);
    at += sizeof header;
    if (header.len > size - at) {
      return false;
    }
    const unsigned char* item = items + at;
    const std::size_t length = header.len;
    at += length;
    last = {header.type, header.offset};
    if (header.objectid != inode ||
        (header.type != BTRFS_INODE_REF_KEY && header.type != BTRFS_INODE_EXTREF_KEY)) {
      continue;
    }
    // An item holds one or more names: a reference to its directory (the key's offset, or
    // the reference's own field in an extended one), and the name's length before the name.
    const bool extended = header.type == BTRFS_INODE_EXTREF_KEY;
    const std::size_t fixed =
        extended ? sizeof(struct btrfs_inode_extref) : sizeof(struct btrfs_inode_ref);
    for (std::size_t place = 0; place < length;) {
      if (length - place < fixed) {
        return false;
      }
      std::uint64_t parent = header.offset;
      if (extended) {
        std::memcpy(&parent, item + place + offsetof(struct btrfs_inode_extref, parent_objectid),
                    sizeof parent);
        parent = le64toh(parent);
      }
      std::uint16_t nameLength;
      std::memcpy(&nameLength,
                  item + place +
                      (extended ? offsetof(struct btrfs_inode_extref, name_len)
                                : offsetof(struct btrfs_inode_ref, name_len)),
                  sizeof nameLength);
      nameLength = le16toh(nameLength);
      place += fixed;
      if (nameLength == 0 || nameLength > length - place) {
        return false;
      }
      refs.push_back(
          {parent, std::string(reinterpret_cast<const char*>(item + place), nameLength)});
      place += nameLength;
    }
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
                  std::vector<std::string>& names, bool& walkForRest) {
  Node own;
  if (!StatPath(realPath, own, false) || own.Device != target.Device ||
      own.Inode != target.FileIndex) {
    return false;
  }
  // The directory asked is the one the real path names, not one a link put on the way since.
  const int held = OpenRealPath(ParentOf(realPath));
  const int directory = held < 0 ? -1 : ReopenHeld(held, O_RDONLY);
  if (held >= 0) {
    close(held);
  }
  if (directory < 0) {
    return false;
  }
  Answer answer;
  const bool answered = Ask(directory, realPath, target, answer);
  close(directory);
  if (!answered) {
    return false;
  }
  std::vector<std::string> shown(answer.Paths.size());
  for (std::size_t i = 0; i < answer.Paths.size(); ++i) {
    shown[i] = ShownPath(answer.View, answer.Paths[i]);
  }
  MountNames kept = KeepConfirmed(std::move(shown), MountPointsBelow(answer.Mounts, *answer.Mount),
                                  own, realPath);
  names = std::move(kept.Names);
  // Fewer back references than the count: a name made since the search.
  walkForRest = kept.WalkForRest || answer.Paths.size() < target.LinkCount;
  // The target's own name maps onto its real path, or the mapping is not this mount's.
  return kept.OwnFound;
}

std::vector<char> ConfirmNames(std::vector<std::string>& paths,
                               const std::unordered_set<std::string>& below, const Node& own) {
  Confirmation check;
  check.Below = below;
  check.Own = own;
  check.Shown = std::move(paths);
  check.Confirmed.assign(check.Shown.size(), 0);
  // A directory's names mostly come together (btrfs keeps plain references by directory), and
  // each run of them is confirmed inside the directory, opened once; a directory split between
  // two chunks costs one more open.
  SharedWork work;
  work.Count = check.Shown.size();
  work.Chunk = 128;
  work.Do = &Confirm;
  work.Context = &check;
  Share(work);
  paths = std::move(check.Shown);
  return std::move(check.Confirmed);
}

MountNames KeepConfirmed(std::vector<std::string> shown,
                         const std::unordered_set<std::string>& below, const Node& own,
                         const std::string& realPath) {
  std::vector<char> elsewhere(shown.size(), 0);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    elsewhere[i] = shown[i].empty() || UnderMountPoint(shown[i], below) ? 1 : 0;
  }
  const std::vector<char> confirmed = ConfirmNames(shown, below, own);
  MountNames kept;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (confirmed[i] != 0) {
      kept.OwnFound = kept.OwnFound || shown[i] == realPath;
      kept.Names.push_back(std::move(shown[i]));
    } else if (elsewhere[i] == 0) {
      // Renamed or removed since the file system gave it, or a directory on its way: the name
      // it has now is for the walk to find.
      kept.WalkForRest = true;
    }
  }
  return kept;
}

std::unique_ptr<NameQuery> StartBtrfsNameQuery(const std::string& fullPath,
                                               const FileIdentity& target, std::string& first) {
  const std::string real = RealTargetPath(fullPath);
  std::vector<std::string> names;
  bool walkForRest = false;
  if (real.empty() || !BtrfsNamesOf(real, target, names, walkForRest)) {
    return nullptr;
  }
  return ListedNameQuery(std::move(names), first, walkForRest);
}

}  // namespace marrowby::posix
