// XFS made with parent pointers as a source of names: each name of a file is kept with the file
// as a pointer to its directory, and each directory's one pointer leads on to the root. Both
// questions need CAP_SYS_ADMIN; anywhere else the walk stands in.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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
// file is the root directory. false where the system refuses or the answer does not hold
// together.
bool ParentsOf(int file, const XfsHandle* handle, std::vector<ParentRef>& parents, bool& root) {
  std::vector<std::uint64_t> buffer(kAnswerSize / sizeof(std::uint64_t));
  XfsGetParentsByHandle ask = {};
  XfsGetParents& request = ask.Request;
  if (handle != nullptr) {
    ask.Handle = *handle;
  }
  parents.clear();
  root = false;
  for (;;) {
    std::memset(buffer.data(), 0, kAnswerSize);
    request.Buffer = reinterpret_cast<std::uintptr_t>(buffer.data());
    request.BufferSize = kAnswerSize;
    request.OutFlags = 0;
    if (handle != nullptr ? ioctl(file, kGetParentsByHandle, &ask) != 0
                          : ioctl(file, kGetParents, &request) != 0) {
      return false;
    }
    root = (request.OutFlags & kGetParentsRoot) != 0;
    if (!ParseParentRecords(reinterpret_cast<const unsigned char*>(buffer.data()),
                            std::min<std::size_t>(request.BufferSize, kAnswerSize),
                            [&parents](const unsigned char* parent, std::string_view name) {
                              ParentRef ref;
                              std::memcpy(&ref.Parent, parent, sizeof ref.Parent);
                              ref.Name = name;
                              parents.push_back(std::move(ref));
                            })) {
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
    if (steps.size() > 4096 || !ParentsOf(climb.File, &at, parents, root)) {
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
                    above.Device == target.Own.Device && ParentsOf(file, nullptr, parents, root);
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

const NameSource& XfsNames() {
  static const XfsSource source;
  return source;
}

}  // namespace marrowby::posix
