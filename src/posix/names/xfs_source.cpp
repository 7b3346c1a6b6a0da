// XFS made with parent pointers as a source of names: each name of a file is kept with the file
// as a pointer to its directory, and each directory's one pointer leads on to the root. Both
// questions need CAP_SYS_ADMIN; anywhere else the walk stands in.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// As the kernel's UAPI defines them (xfs_fs.h, Linux 6.10); the system's headers predate them.
struct XfsHandle {
  std::uint32_t FsId[2];
  std::uint16_t FidLength;
  std::uint16_t FidPad;
  std::uint32_t FidGeneration;
  std::uint64_t FidInode;
};
struct XfsGetParents {
  std::uint32_t Cursor[4];
  std::uint16_t InFlags;
  std::uint16_t OutFlags;
  std::uint32_t BufferSize;
  std::uint64_t Reserved;
  std::uint64_t Buffer;
};
struct XfsGetParentsByHandle {
  XfsHandle Handle;
  XfsGetParents Request;
};
struct XfsParentRecord {
  XfsHandle Parent;
  std::uint32_t Length;
  std::uint32_t Reserved;
  // The name follows, ending in a zero byte.
};
static_assert(sizeof(XfsHandle) == 24 && sizeof(XfsGetParents) == 40 &&
              sizeof(XfsGetParentsByHandle) == 64 && sizeof(XfsParentRecord) == 32);

constexpr std::uint16_t kGetParentsRoot = 1U << 0;
constexpr std::uint16_t kGetParentsDone = 1U << 1;
constexpr unsigned long kGetParents = _IOWR('X', 62, XfsGetParents);
constexpr unsigned long kGetParentsByHandle = _IOWR('X', 63, XfsGetParentsByHandle);

// The kernel lists at most this much at a time.
constexpr std::size_t kAnswerSize = 64 * 1024;

// What one answer of parent records holds.
struct ParentRef {
  XfsHandle Parent;
  std::string Name;
};

// Every parent record of the open file, or of the handle where one is given; root where the
// file is the root directory. false with errno where the system refuses, or with errno 0 where
// the answer does not hold together. The answers go through buffer, whose size is how much the
// kernel is given each time.
bool ParentsOf(int file, const XfsHandle* handle, std::vector<std::uint64_t>& buffer,
               std::vector<ParentRef>& parents, bool& root) {
  const std::size_t size = buffer.size() * sizeof(std::uint64_t);
  XfsGetParentsByHandle ask = {};
  XfsGetParents& request = ask.Request;
  if (handle != nullptr) {
    ask.Handle = *handle;
  }
  parents.clear();
  root = false;
  for (;;) {
    std::memset(buffer.data(), 0, size);
    request.Buffer = reinterpret_cast<std::uintptr_t>(buffer.data());
    request.BufferSize = static_cast<std::uint32_t>(size);
    request.OutFlags = 0;
    if (handle != nullptr ? ioctl(file, kGetParentsByHandle, &ask) != 0
                          : ioctl(file, kGetParents, &request) != 0) {
      return false;
    }
    root = (request.OutFlags & kGetParentsRoot) != 0;
    if (!ParseParentRecords(reinterpret_cast<const unsigned char*>(buffer.data()),
                            std::min<std::size_t>(request.BufferSize, size),
                            [&parents](const unsigned char* parent, std::string_view name) {
                              ParentRef ref;
                              std::memcpy(&ref.Parent, parent, sizeof ref.Parent);
                              ref.Name = name;
                              parents.push_back(std::move(ref));
                            })) {
      errno = 0;
      return false;
    }
    if ((request.OutFlags & kGetParentsDone) != 0) {
      return true;
    }
  }
}

// Each directory's path from the root, with a slash after it, asked once.
struct Climb {
  int File = -1;
  std::unordered_map<std::uint64_t, std::string> Paths;
  std::vector<std::uint64_t> Buffer =
      std::vector<std::uint64_t>(kAnswerSize / sizeof(std::uint64_t));
};

bool PathOf(Climb& climb, const XfsHandle& directory, std::string& path) {
  const auto known = climb.Paths.find(directory.FidInode);
  if (known != climb.Paths.end()) {
    path = known->second;
    return true;
  }
  // Up to the root or to a directory whose path is known, then down again.
  std::vector<std::pair<std::uint64_t, std::string>> steps;
  XfsHandle at = directory;
  std::string above;
  for (;;) {
    std::vector<ParentRef> parents;
    bool root = false;
    // A directory has one name; a path deeper than any the system allows is a loop.
    if (steps.size() > 4096 || !ParentsOf(climb.File, &at, climb.Buffer, parents, root)) {
      return false;
    }
    if (root) {
      break;
    }
    if (parents.size() != 1) {
      return false;
    }
    steps.emplace_back(at.FidInode, parents[0].Name);
    at = parents[0].Parent;
    const auto found = climb.Paths.find(at.FidInode);
    if (found != climb.Paths.end()) {
      above = found->second;
      break;
    }
  }
  path = above;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    path += step->second;
    path += '/';
    climb.Paths.emplace(step->first, path);
  }
  climb.Paths.emplace(directory.FidInode, path);
  return true;
}

// As the kernel's UAPI defines them (xfs_fs.h, Linux 5.7): a batch of inodes' stat records.
struct XfsBulkstat {
  std::uint64_t Inode;
  std::uint64_t Size;
  std::uint64_t Blocks;
  std::uint64_t ExtendedFlags;
  std::int64_t Times[4];
  std::uint32_t Generation;
  std::uint32_t User;
  std::uint32_t Group;
  std::uint32_t Project;
  std::uint32_t Nanoseconds[4];
  std::uint32_t BlockSize;
  std::uint32_t Rdev;
  std::uint32_t CowExtentSize;
  std::uint32_t ExtentSize;
  std::uint32_t Links;
  std::uint32_t Extents;
  std::uint32_t AttributeExtents;
  std::uint16_t Version;
  std::uint16_t ForkOffset;
  std::uint16_t Sick;
  std::uint16_t Checked;
  std::uint16_t Mode;
  std::uint16_t Pad;
  std::uint64_t Extents64;
  std::uint64_t Reserved[6];
};
struct XfsBulkRequest {
  std::uint64_t Inode;  // in: the first inode asked; out: where the next batch starts
  std::uint32_t Flags;
  std::uint32_t InCount;
  std::uint32_t OutCount;
  std::uint32_t Group;
  std::uint64_t Reserved[5];
};
static_assert(sizeof(XfsBulkstat) == 192 && sizeof(XfsBulkRequest) == 64);
constexpr std::uint16_t kBulkstatVersion = 5;
constexpr unsigned long kBulkstat = _IOR('X', 127, XfsBulkRequest);
struct XfsHandleRequest {
  std::uint32_t File;
  void* Path;
  std::uint32_t OpenFlags;
  void* InHandle;
  std::uint32_t InHandleLength;
  void* OutHandle;
  std::uint32_t* OutHandleLength;
};
constexpr unsigned long kFileToHandle = _IOWR('X', 106, XfsHandleRequest);
// The first version of the geometry, for the count of allocation groups.
struct XfsGeometry {
  std::uint32_t BlockSize;
  std::uint32_t RealtimeExtentSize;
  std::uint32_t GroupBlocks;
  std::uint32_t Groups;
  std::uint32_t Rest[4];
  std::uint64_t Sizes[4];
  unsigned char Uuid[16];
  std::uint32_t More[7];
};
static_assert(sizeof(XfsGeometry) == 112);
constexpr unsigned long kGeometry = _IOR('X', 100, XfsGeometry);
// Asks the batch of one allocation group.
constexpr std::uint32_t kBulkGroup = 1U << 0;

// Inodes asked of one bulkstat: 192 KiB of records.
constexpr std::uint32_t kBatch = 1024;
// A file's parent records come in answers of this size: most files have few names.
constexpr std::size_t kFileAnswerSize = 1024;

// The inodes from `from` on (of the allocation group alone, where one is given), one batch:
// false with errno where the system refuses, or with errno 0 where the answer does not hold
// together.
bool BulkstatFrom(int file, std::uint64_t& from, std::vector<std::uint64_t>& buffer,
                  std::vector<BulkstatInode>& inodes, std::int64_t group = -1) {
  buffer.assign((sizeof(XfsBulkRequest) + kBatch * sizeof(XfsBulkstat)) / sizeof(std::uint64_t), 0);
  XfsBulkRequest request = {};
  request.Inode = from;
  request.InCount = kBatch;
  if (group >= 0) {
    request.Flags = kBulkGroup;
    request.Group = static_cast<std::uint32_t>(group);
  }
  std::memcpy(buffer.data(), &request, sizeof request);
  if (ioctl(file, kBulkstat, buffer.data()) != 0) {
    return false;
  }
  std::memcpy(&request, buffer.data(), sizeof request);
  inodes.clear();
  const auto* records = reinterpret_cast<const unsigned char*>(buffer.data()) + sizeof request;
  if (request.OutCount > kBatch ||
      !ParseBulkstat(records, kBatch * sizeof(XfsBulkstat), request.OutCount, from,
                     [&inodes](const BulkstatInode& inode) { inodes.push_back(inode); }) ||
      (request.OutCount != 0 && request.Inode <= inodes.back().Inode)) {
    errno = 0;
    return false;
  }
  from = request.Inode;
  return true;
}

// As the walk takes them: a directory's links are its subdirectories, and a symbolic link is
// never a name of its own.
bool IsLinkedFile(const BulkstatInode& inode) {
  return inode.Links >= 2 && !S_ISDIR(inode.Mode) && !S_ISLNK(inode.Mode);
}

// The inode's parent records as its handle asks them; gone where it no longer is the inode the
// batch gave (removed since, or its number taken again), and is not there to be asked again.
bool ParentsOfInode(int file, const XfsHandle& own, BulkstatInode& inode,
                    std::vector<std::uint64_t>& buffer, std::vector<ParentRef>& parents,
                    bool& gone) {
  std::vector<std::uint64_t> batch;
  std::vector<BulkstatInode> again;
  gone = false;
  // An inode removed and made again between the two questions is asked again, a few times.
  for (int tries = 0; tries < 4; ++tries) {
    XfsHandle handle = own;
    handle.FidInode = inode.Inode;
    handle.FidGeneration = inode.Generation;
    bool root = false;
    if (ParentsOf(file, &handle, buffer, parents, root)) {
      return !root;
    }
    if (errno != ESTALE && errno != ENOENT) {
      return false;
    }
    std::uint64_t from = inode.Inode;
    if (!BulkstatFrom(file, from, batch, again)) {
      return false;
    }
    if (again.empty() || again.front().Inode != inode.Inode) {
      gone = true;
      return true;
    }
    inode = again.front();
  }
  return false;
}

// One allocation group's linked files, with the handle of each name's directory in their
// order, kept for the climb.
struct GroupFiles {
  std::vector<LinkedInode> Files;
  std::vector<XfsHandle> Parents;
  // Each directory's one name as its parent pointer gives it; the root is its own parent.
  struct Directory {
    std::uint64_t Inode;
    std::uint64_t Parent;
    std::string Name;
  };
  std::vector<Directory> Directories;
};

struct GroupPass {
  int File = -1;
  XfsHandle Own = {};
  std::vector<GroupFiles> Groups;
  std::atomic<bool> Failed{false};
};

// The linked files of one allocation group, each with its parent pointers; false where the
// system refuses or a count does not add up (a link without its parent pointer).
bool PassGroup(const GroupPass& pass, std::uint32_t number, GroupFiles& group,
               std::vector<std::uint64_t>& batch, std::vector<std::uint64_t>& answer) {
  std::vector<BulkstatInode> inodes;
  std::vector<ParentRef> parents;
  for (std::uint64_t from = 0;;) {
    if (!BulkstatFrom(pass.File, from, batch, inodes, number)) {
      return false;
    }
    if (inodes.empty()) {
      return true;
    }
    for (BulkstatInode& inode : inodes) {
      // Each directory's name is asked here, by the threads, not climbed to one at a time after;
      // one that cannot be asked so (removed since) is climbed to where a name needs it.
      if (S_ISDIR(inode.Mode)) {
        XfsHandle handle = pass.Own;
        handle.FidInode = inode.Inode;
        handle.FidGeneration = inode.Generation;
        bool root = false;
        if (ParentsOf(pass.File, &handle, answer, parents, root) && (root || parents.size() == 1)) {
          group.Directories.push_back({inode.Inode, root ? inode.Inode : parents[0].Parent.FidInode,
                                       root ? std::string() : std::move(parents[0].Name)});
        }
        continue;
      }
      if (!IsLinkedFile(inode)) {
        continue;
      }
      bool gone = false;
      if (!ParentsOfInode(pass.File, pass.Own, inode, answer, parents, gone)) {
        return false;
      }
      if (gone || !IsLinkedFile(inode)) {
        continue;
      }
      // A parent pointer for every link, or the count does not add up.
      if (parents.size() != inode.Links) {
        return false;
      }
      LinkedInode& linked = group.Files.emplace_back();
      linked.Inode = inode.Inode;
      linked.Links = inode.Links;
      for (ParentRef& parent : parents) {
        linked.Names.push_back({parent.Parent.FidInode, std::move(parent.Name)});
        group.Parents.push_back(parent.Parent);
      }
    }
  }
}

// Places the directory from the names the pass gave, each directory's path kept in paths;
// false where they do not lead to the root (one missing, a circle).
bool NamedPath(
    const std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>>& named,
    std::unordered_map<std::uint64_t, std::string>& paths, std::uint64_t directory) {
  std::vector<std::uint64_t> steps;
  std::string path;
  for (std::uint64_t at = directory;;) {
    const auto known = paths.find(at);
    if (known != paths.end()) {
      path = known->second;
      break;
    }
    const auto one = named.find(at);
    // A directory has one name; a path deeper than any the system allows is a circle.
    if (one == named.end() || steps.size() > 4096) {
      return false;
    }
    if (one->second.first == at) {
      paths.emplace(at, std::string());
      break;
    }
    steps.push_back(at);
    at = one->second.first;
  }
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    path += named.at(*step).second;
    path += '/';
    paths.emplace(*step, path);
  }
  return true;
}

void PassGroups(void* context, std::size_t from, std::size_t to) {
  auto& pass = *static_cast<GroupPass*>(context);
  std::vector<std::uint64_t> batch;
  std::vector<std::uint64_t> answer(kFileAnswerSize / sizeof(std::uint64_t));
  for (std::size_t number = from; number < to && !pass.Failed.load(); ++number) {
    if (!PassGroup(pass, static_cast<std::uint32_t>(number), pass.Groups[number], batch, answer)) {
      pass.Failed.store(true);
    }
  }
}

class XfsSource : public NameSource {
 public:
  // Only a regular file is asked: opening a device would ask the device.
  bool Reads(long fileSystemType) const override { return fileSystemType == XFS_SUPER_MAGIC; }

  bool Serves(const ResolvedTarget& target) const override {
    return Reads(target.FileSystemType) && S_ISREG(target.Own.Mode) &&
           target.Mount.Device == target.Identity.Device && !target.Mount.Root.empty() &&
           target.Mount.Root[0] == '/';
  }

  bool Gather(const ResolvedTarget& target, SourceAnswer& answer) const override {
    // What is opened is the node the resolution held and looked at.
    const int file = ReopenHeld(target.Held, O_RDONLY | O_NONBLOCK);
    if (file < 0) {
      return false;
    }
    // The handles are asked of a directory of the same file system: its own.
    const int parent = OpenRealPath(ParentOf(target.RealPath));
    Climb climb;
    climb.File = parent < 0 ? -1 : ReopenHeld(parent, O_RDONLY);
    if (parent >= 0) {
      close(parent);
    }
    Node above;
    std::vector<ParentRef> parents;
    bool root = false;
    std::vector<std::string> relative;
    bool answered = climb.File >= 0 && StatAt(climb.File, "", above) &&
                    above.Device == target.Own.Device &&
                    ParentsOf(file, nullptr, climb.Buffer, parents, root);
    for (std::size_t i = 0; answered && i < parents.size(); ++i) {
      std::string path;
      answered = PathOf(climb, parents[i].Parent, path);
      relative.push_back(path + parents[i].Name);
    }
    close(file);
    if (climb.File >= 0) {
      close(climb.File);
    }
    if (!answered) {
      return false;
    }
    // The names count from the file system's root; the mount shows what lies below its own.
    const SubvolumeView view{target.Mount.Path, target.Mount.Root.substr(1)};
    answer.Given = relative.size();
    answer.Shown.resize(relative.size());
    for (std::size_t i = 0; i < relative.size(); ++i) {
      answer.Shown[i] = ShownPath(view, relative[i]);
    }
    return true;
  }

  bool ServesEveryLinked(const ResolvedTarget& directory) const override {
    return Reads(directory.FileSystemType) && directory.Mount.Device == directory.Identity.Device &&
           !directory.Mount.Root.empty() && directory.Mount.Root[0] == '/';
  }

  bool GatherEveryLinked(const ResolvedTarget& directory,
                         EveryLinkedAnswer& answer) const override {
    const int opened = ReopenHeld(directory.Held, O_RDONLY | O_DIRECTORY);
    if (opened < 0) {
      return false;
    }
    LinkedDirectories paths;
    const bool whole = EveryXfsLinked(
        opened, [&answer](LinkedInode& file) { TakeLinked(file, answer); }, paths);
    close(opened);
    if (!whole) {
      return false;
    }
    // The names count from the file system's root; the mount shows what lies below its own.
    ShowDirectories({directory.Mount.Path, directory.Mount.Root.substr(1)}, paths, answer);
    return true;
  }

  // Fewer parent pointers than the count: a name made since.
  bool WalkMayFindRest(const ResolvedTarget& target, const SourceAnswer& answer) const override {
    return answer.Given < target.Identity.LinkCount;
  }
};

}  // namespace

bool ParseParentRecords(const unsigned char* answer, std::size_t size,
                        const std::function<void(const unsigned char*, std::string_view)>& record) {
  for (std::size_t at = 0; size - at >= sizeof(XfsParentRecord);) {
    std::uint32_t length;
    std::memcpy(&length, answer + at + offsetof(XfsParentRecord, Length), sizeof length);
    // Past the last record the buffer stays as it was given: zeros.
    if (length == 0) {
      return true;
    }
    if (length <= sizeof(XfsParentRecord) || length > size - at) {
      return false;
    }
    const char* name = reinterpret_cast<const char*>(answer + at + sizeof(XfsParentRecord));
    const void* end = std::memchr(name, '\0', length - sizeof(XfsParentRecord));
    if (end == nullptr || end == name) {
      return false;
    }
    record(answer + at, std::string_view(name, static_cast<const char*>(end) - name));
    at += length;
  }
  return true;
}

bool ParseBulkstat(const unsigned char* records, std::size_t size, std::uint32_t count,
                   std::uint64_t from, const std::function<void(const BulkstatInode&)>& inode) {
  if (count > size / sizeof(XfsBulkstat)) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    XfsBulkstat record;
    std::memcpy(&record, records + i * sizeof record, sizeof record);
    // Each batch counts up from where it was asked, and never gives an inode twice.
    if (record.Version != kBulkstatVersion || record.Inode < from) {
      return false;
    }
    from = record.Inode + 1;
    inode({record.Inode, record.Generation, record.Links, record.Mode});
  }
  return true;
}

bool EveryXfsLinked(int directory, const std::function<void(LinkedInode&)>& file,
                    LinkedDirectories& directories) {
  // Every handle asked is the directory's own with another inode: the file system's id and the
  // handle's form are the kernel's.
  XfsHandle own = {};
  std::uint32_t ownLength = sizeof own;
  XfsHandleRequest handleRequest = {};
  handleRequest.File = static_cast<std::uint32_t>(directory);
  handleRequest.OutHandle = &own;
  handleRequest.OutHandleLength = &ownLength;
  XfsGeometry geometry = {};
  if (ioctl(directory, kFileToHandle, &handleRequest) != 0 || ownLength != sizeof own ||
      ioctl(directory, kGeometry, &geometry) != 0 || geometry.Groups == 0) {
    return false;
  }
  // Cold, each group's inodes are read a cluster at a time: the groups are read side by side.
  GroupPass pass;
  pass.File = directory;
  pass.Own = own;
  pass.Groups.resize(geometry.Groups);
  SharedWork work;
  work.Count = geometry.Groups;
  work.Do = &PassGroups;
  work.Context = &pass;
  Share(work);
  if (pass.Failed.load()) {
    return false;
  }
  // Then each directory that holds a name placed once, in the order of the inodes: from the
  // names the pass gave, or else climbed to by its handle.
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>> named;
  for (GroupFiles& group : pass.Groups) {
    for (GroupFiles::Directory& one : group.Directories) {
      named.emplace(one.Inode, std::make_pair(one.Parent, std::move(one.Name)));
    }
    std::vector<GroupFiles::Directory>().swap(group.Directories);
  }
  Climb climb;
  climb.File = directory;
  climb.Buffer.assign(kFileAnswerSize / sizeof(std::uint64_t), 0);
  for (GroupFiles& group : pass.Groups) {
    std::size_t parent = 0;
    for (LinkedInode& linked : group.Files) {
      std::string path;
      for (std::size_t name = 0; name < linked.Names.size(); ++name, ++parent) {
        if (!NamedPath(named, climb.Paths, group.Parents[parent].FidInode) &&
            !PathOf(climb, group.Parents[parent], path)) {
          return false;
        }
      }
      file(linked);
    }
    group = GroupFiles();
  }
  directories = std::move(climb.Paths);
  return true;
}

const NameSource& XfsNames() {
  static const XfsSource source;
  return source;
}

}  // namespace marrowby::posix
