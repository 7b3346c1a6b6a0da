// btrfs as a source of names: every inode keeps a back reference for each of its names in its
// subvolume's tree. A few hundred come whole in one inode-paths answer (to a caller that may
// read every directory anyway); any number from a search of the tree and one path lookup per
// directory (to CAP_SYS_ADMIN). Anywhere else the walk stands in.
#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// Calls item with each of count tree-search results (size bytes) and its header, and gives the
// last one's key; false where they do not hold together or item says so.
template <typename Item>
bool EachItem(const unsigned char* items, std::size_t size, std::uint32_t count,
              std::uint64_t& lastInode, SearchKey& last, const Item& item) {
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
    lastInode = header.objectid;
    last = {header.type, header.offset};
    if (!item(header, items + at)) {
      return false;
    }
    at += header.len;
  }
  return true;
}

// The names of one name-reference item, added to refs; any other item gives none. False where
// it does not hold together.
bool RefNames(const struct btrfs_ioctl_search_header& header, const unsigned char* item,
              std::vector<NameRef>& refs) {
  if (header.type != BTRFS_INODE_REF_KEY && header.type != BTRFS_INODE_EXTREF_KEY) {
    return true;
  }
  const std::size_t length = header.len;
  // An item holds one or more names: a reference to its directory (the key's offset, or the
  // reference's own field in an extended one), and the name's length before the name.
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
    refs.push_back({parent, std::string(reinterpret_cast<const char*>(item + place), nameLength)});
    place += nameLength;
  }
  return true;
}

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

// A search of a subvolume's tree over a range of its inodes, in key order, from each inode's own
// item to its last name reference.
struct TreeSearch {
  explicit TreeSearch(std::size_t room)
      : Buffer((sizeof(struct btrfs_ioctl_search_args_v2) + room) / sizeof(std::uint64_t), 0),
        Room(room) {}
  struct btrfs_ioctl_search_args_v2* Args() {
    return reinterpret_cast<struct btrfs_ioctl_search_args_v2*>(Buffer.data());
  }
  std::vector<std::uint64_t> Buffer;
  std::size_t Room;
};

// Asks for up to `most` items from (inode, INODE_ITEM, offset) to (last, INODE_EXTREF, max), the
// key given as where to start; false where the system refuses.
bool Search(int directory, std::uint64_t tree, std::uint64_t inode, SearchKey from,
            std::uint64_t last, std::uint32_t most, TreeSearch& search) {
  struct btrfs_ioctl_search_args_v2* args = search.Args();
  struct btrfs_ioctl_search_key& key = args->key;
  key = {};
  key.tree_id = tree;
  key.min_objectid = inode;
  key.max_objectid = last;
  key.min_type = from.Type;
  key.max_type = BTRFS_INODE_EXTREF_KEY;
  key.min_offset = from.Offset;
  key.max_offset = UINT64_MAX;
  key.max_transid = UINT64_MAX;
  key.nr_items = most;
  args->buf_size = search.Room;
  return ioctl(directory, BTRFS_IOC_TREE_SEARCH_V2, args) == 0;
}

// Every back reference of one inode, from its subvolume's tree; false where the system
// refuses (it answers only CAP_SYS_ADMIN) or the search breaks off.
bool SearchNameRefs(int directory, std::uint64_t tree, std::uint64_t inode,
                    std::vector<NameRef>& refs) {
  TreeSearch search(kSearchBufferSize);
  const struct btrfs_ioctl_search_args_v2* args = search.Args();
  const struct btrfs_ioctl_search_key& key = args->key;
  SearchKey from{BTRFS_INODE_REF_KEY, 0};
  refs.clear();
  for (;;) {
    if (!Search(directory, tree, inode, from, inode, UINT32_MAX, search)) {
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

// The names as btrfs gives them, relative to the subvolume's root, and what the target's mount
// shows of them, asked of the directory the real path names.
bool Ask(int directory, const ResolvedTarget& target, std::vector<std::string>& paths,
         SubvolumeView& view) {
  struct statfs volume;
  struct stat info;
  if (fstatfs(directory, &volume) != 0 || volume.f_type != BTRFS_SUPER_MAGIC) {
    return false;
  }
  // The directory's subvolume is the one asked: it must be the target's.
  const FileIdentity& identity = target.Identity;
  return fstat(directory, &info) == 0 &&
         static_cast<std::uint64_t>(info.st_dev) == identity.Device &&
         SubvolumePaths(directory, identity.FileIndex, identity.LinkCount, paths) &&
         ViewOf(directory, target.RealPath, target.Mount.Path, identity.Device, view);
}

// The highest inode the subvolume's tree holds, found by halving: each question asks for the
// first item at or past an inode.
bool HighestInode(int directory, std::uint64_t tree, std::uint64_t& highest) {
  TreeSearch search(4096);
  std::uint64_t low = BTRFS_FIRST_FREE_OBJECTID;
  std::uint64_t high = BTRFS_LAST_FREE_OBJECTID;
  while (low < high) {
    const std::uint64_t middle = low + (high - low + 1) / 2;
    if (!Search(directory, tree, middle, {BTRFS_INODE_ITEM_KEY, 0}, high, 1, search)) {
      return false;
    }
    if (search.Args()->key.nr_items == 0) {
      high = middle - 1;
      continue;
    }
    struct btrfs_ioctl_search_header header;
    std::memcpy(&header, search.Args()->buf, sizeof header);
    if (header.objectid < middle || header.objectid > high) {
      return false;
    }
    low = header.objectid;
  }
  highest = low;
  return true;
}

// Ranges of a subvolume's inodes, searched by several threads: cold, the tree's leaves are read
// where the searches wait, and warm, what the kernel copies keeps a CPU busy.
struct InodeRanges {
  int Directory = -1;
  std::uint64_t Tree = 0;
  std::uint64_t First = 0;
  std::uint64_t Width = 0;
  std::uint64_t Last = 0;
  std::vector<SubvolumeItems> Found;
  std::atomic<bool> Failed{false};
};

// Larger than any item, and large enough that a range costs few searches.
constexpr std::size_t kRangeSearchRoom = 1024 * 1024;

void SearchRanges(void* context, std::size_t from, std::size_t to) {
  auto& ranges = *static_cast<InodeRanges*>(context);
  TreeSearch search(kRangeSearchRoom);
  for (std::size_t range = from; range < to && !ranges.Failed; ++range) {
    const std::uint64_t first = ranges.First + range * ranges.Width;
    const std::uint64_t last =
        range + 1 == ranges.Found.size() ? ranges.Last : first + ranges.Width - 1;
    SubvolumeItems& known = ranges.Found[range];
    std::uint64_t inode = first;
    SearchKey key{BTRFS_INODE_ITEM_KEY, 0};
    for (;;) {
      if (!Search(ranges.Directory, ranges.Tree, inode, key, last, UINT32_MAX, search)) {
        ranges.Failed = true;
        return;
      }
      const std::uint32_t count = search.Args()->key.nr_items;
      if (count == 0) {
        break;
      }
      SearchKey at;
      if (!ParseSubvolumeItems(reinterpret_cast<const unsigned char*>(search.Args()->buf),
                               search.Room, count, known, inode, at)) {
        ranges.Failed = true;
        return;
      }
      // The next search starts after the last key it gave.
      if (at.Offset != UINT64_MAX) {
        key = {at.Type, at.Offset + 1};
      } else if (at.Type < UINT8_MAX) {
        key = {at.Type + 1, 0};
      } else if (inode < last) {
        key = {0, 0};
        ++inode;
      } else {
        break;
      }
    }
  }
}

// A directory's path from the subvolume's root, climbed from its one name: none where it has
// several, or its parents do not lead to the root.
bool SubvolumePath(const std::unordered_map<std::uint64_t, DeviceDirectory>& directories,
                   std::uint64_t directory, std::string& path) {
  std::vector<const std::string*> names;
  for (std::size_t steps = 0; directory != BTRFS_FIRST_FREE_OBJECTID; ++steps) {
    const auto at = directories.find(directory);
    if (at == directories.end() || at->second.Parent == 0 || steps > directories.size()) {
      return false;
    }
    names.push_back(&at->second.Name);
    directory = at->second.Parent;
  }
  path.clear();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += path.empty() ? "" : "/";
    path += **name;
  }
  return true;
}

// Where the view shows a directory of the subvolume, with a slash after it; empty where it
// shows none.
std::string ShownDirectory(const SubvolumeView& view, const std::string& relative) {
  if (relative == view.Prefix) {
    return view.Shown == "/" ? "/" : view.Shown + "/";
  }
  const std::string shown = relative.empty() ? std::string() : ShownPath(view, relative);
  return shown.empty() ? shown : shown + "/";
}

// Every linked file of the directory's subvolume, from one search of its tree shared by ranges of
// inodes; false where the system refuses or the tree does not hold together.
bool SearchEveryLinked(int directory, const ResolvedTarget& target, EveryLinkedAnswer& answer) {
  InodeRanges ranges;
  ranges.Directory = directory;
  SubvolumeView view;
  if (!TreeOf(directory, ranges.Tree) || !HighestInode(directory, ranges.Tree, ranges.Last) ||
      !ViewOf(directory, target.RealPath, target.Mount.Path, target.Identity.Device, view)) {
    return false;
  }
  ranges.First = BTRFS_FIRST_FREE_OBJECTID;
  const std::uint64_t inodes = ranges.Last - ranges.First + 1;
  const std::uint64_t count = std::min<std::uint64_t>(64, 1 + inodes / 4096);
  ranges.Width = inodes / count;
  ranges.Found.resize(static_cast<std::size_t>(count));
  SharedWork work;
  work.Count = ranges.Found.size();
  work.Chunk = 1;
  work.Do = &SearchRanges;
  work.Context = &ranges;
  Share(work);
  if (ranges.Failed) {
    return false;
  }
  std::unordered_map<std::uint64_t, DeviceDirectory> directories;
  for (SubvolumeItems& found : ranges.Found) {
    for (EveryLinkedAnswer::File& file : found.Every.Files) {
      file.FirstName += answer.Names.size();
      answer.Files.push_back(file);
    }
    answer.Names.insert(answer.Names.end(), std::make_move_iterator(found.Every.Names.begin()),
                        std::make_move_iterator(found.Every.Names.end()));
    directories.merge(found.Directories);
    found = {};
  }
  std::string path;
  for (const NameRef& name : answer.Names) {
    auto [place, added] = answer.Directories.try_emplace(name.Directory);
    if (added) {
      if (SubvolumePath(directories, name.Directory, path)) {
        place->second = ShownDirectory(view, path);
      } else {
        answer.Unplaced = true;
      }
    }
  }
  return true;
}

class BtrfsSource : public NameSource {
 public:
  bool Reads(long fileSystemType) const override { return fileSystemType == BTRFS_SUPER_MAGIC; }

  bool Serves(const ResolvedTarget& target) const override { return Reads(target.FileSystemType); }

  bool Gather(const ResolvedTarget& target, SourceAnswer& answer) const override {
    // The directory asked is the one the real path names, not one a link put on the way since.
    const int held = OpenRealPath(ParentOf(target.RealPath));
    const int directory = held < 0 ? -1 : ReopenHeld(held, O_RDONLY);
    if (held >= 0) {
      close(held);
    }
    if (directory < 0) {
      return false;
    }
    std::vector<std::string> paths;
    SubvolumeView view;
    const bool answered = Ask(directory, target, paths, view);
    close(directory);
    if (!answered) {
      return false;
    }
    answer.Given = paths.size();
    answer.Shown.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      answer.Shown[i] = ShownPath(view, paths[i]);
    }
    return true;
  }

  bool GatherEveryLinked(const ResolvedTarget& directory,
                         EveryLinkedAnswer& answer) const override {
    // The directory asked is the one the real path names.
    const int opened = ReopenHeld(directory.Held, O_RDONLY | O_DIRECTORY);
    if (opened < 0) {
      return false;
    }
    struct statfs volume;
    struct stat info;
    const bool answered = fstatfs(opened, &volume) == 0 && volume.f_type == BTRFS_SUPER_MAGIC &&
                          fstat(opened, &info) == 0 &&
                          static_cast<std::uint64_t>(info.st_dev) == directory.Identity.Device &&
                          SearchEveryLinked(opened, directory, answer);
    close(opened);
    return answered;
  }

  // Fewer back references than the count: a name made since the search.
  bool WalkMayFindRest(const ResolvedTarget& target, const SourceAnswer& answer) const override {
    return answer.Given < target.Identity.LinkCount;
  }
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

bool ParseNameRefs(const unsigned char* items, std::size_t size, std::uint32_t count,
                   std::uint64_t inode, std::vector<NameRef>& refs, SearchKey& last) {
  std::uint64_t lastInode = 0;
  return EachItem(items, size, count, lastInode, last,
                  [&](const struct btrfs_ioctl_search_header& header, const unsigned char* item) {
                    return header.objectid != inode || RefNames(header, item, refs);
                  });
}

bool ParseSubvolumeItems(const unsigned char* items, std::size_t size, std::uint32_t count,
                         SubvolumeItems& known, std::uint64_t& lastInode, SearchKey& last) {
  return EachItem(
      items, size, count, lastInode, last,
      [&](const struct btrfs_ioctl_search_header& header, const unsigned char* item) {
        if (header.type == BTRFS_INODE_ITEM_KEY) {
          struct btrfs_inode_item inode;
          if (header.len < sizeof inode) {
            return false;
          }
          std::memcpy(&inode, item, sizeof inode);
          known.Inode = header.objectid;
          known.Links = le32toh(inode.nlink);
          known.Mode = le32toh(inode.mode);
          known.Linked = known.Links >= 2 && !S_ISDIR(known.Mode) && !S_ISLNK(known.Mode) &&
                         (known.Mode & S_IFMT) != 0;
          if (known.Linked) {
            known.Every.Files.push_back(
                {header.objectid, known.Links, known.Every.Names.size(), 0});
          }
          return true;
        }
        if (header.type != BTRFS_INODE_REF_KEY && header.type != BTRFS_INODE_EXTREF_KEY) {
          return true;
        }
        // A name whose inode's own item was not met: the tree changed between two searches.
        if (header.objectid != known.Inode) {
          return false;
        }
        if (known.Linked) {
          const std::size_t before = known.Every.Names.size();
          if (!RefNames(header, item, known.Every.Names)) {
            return false;
          }
          known.Every.Files.back().Names +=
              static_cast<std::uint32_t>(known.Every.Names.size() - before);
          return true;
        }
        // The root's one reference is to itself.
        if (!S_ISDIR(known.Mode) || header.objectid == BTRFS_FIRST_FREE_OBJECTID) {
          return true;
        }
        std::vector<NameRef> names;
        if (!RefNames(header, item, names)) {
          return false;
        }
        for (NameRef& name : names) {
          // A directory has one name: a second one is a tree that does not hold together.
          auto [place, added] = known.Directories.try_emplace(
              header.objectid, DeviceDirectory{name.Directory, std::move(name.Name)});
          if (!added) {
            place->second.Parent = 0;
          }
        }
        return true;
      });
}

const NameSource& BtrfsNames() {
  static const BtrfsSource source;
  return source;
}

}  // namespace marrowby::posix
