// Linux's mount table, read from /proc/self/mountinfo.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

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

// The values of the options named name, unescaped: the table writes a comma, a blank or a
// backslash within a value in octal, so a bare comma parts options.
std::vector<std::string> OptionValues(const std::string& options, const std::string& name) {
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string::npos) {
      end = options.size();
    }
    if (options.compare(start, name.size() + 1, name + "=") == 0) {
      values.push_back(UnescapeMountPath(
          options.substr(start + name.size() + 1, end - start - name.size() - 1)));
    }
    start = end + 1;
  }
  return values;
}

// The paths of a layer option's value: colon-separated, a backslash taking the next character
// as it is.
std::vector<std::string> LayerPaths(const std::string& value) {
  std::vector<std::string> paths(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      paths.back() += value[++i];
    } else if (value[i] == ':') {
      paths.emplace_back();
    } else {
      paths.back() += value[i];
    }
  }
  return paths;
}

}  // namespace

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
      MountPoint mount;
      mount.Id = std::strtoull(fields[0].c_str(), nullptr, 10);
      mount.ParentId = std::strtoull(fields[1].c_str(), nullptr, 10);
      mount.Root = UnescapeMountPath(fields[3]);
      mount.Path = UnescapeMountPath(fields[4]);
      char* minor = nullptr;
      const unsigned long major = std::strtoul(fields[2].c_str(), &minor, 10);
      if (*minor == ':') {
        mount.Device = makedev(major, std::strtoul(minor + 1, nullptr, 10));
      }
      // ... optional fields, "-", type, source, the file system's options.
      const std::size_t dash = line.find(" - ", start - 1);
      if (dash != std::string::npos) {
        std::istringstream rest(line.substr(dash + 3));
        rest >> mount.Type >> mount.Source >> mount.Options;
        mount.Source = UnescapeMountPath(mount.Source);
      }
      mounts.push_back(std::move(mount));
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

bool ListedInodesMayHold(const MountPoint& mount) {
  if (mount.Type != "overlay") {
    return true;
  }
  const std::string& options = mount.Options;
  for (const std::string& xino : OptionValues(options, "xino")) {
    if (xino == "on") {
      return true;
    }
  }
  // Every layer on one file system; a layer that cannot be looked at decides against.
  std::vector<std::string> layers;
  for (const char* name : {"lowerdir", "upperdir", "lowerdir+", "datadir+"}) {
    for (const std::string& value : OptionValues(options, name)) {
      for (const std::string& path : LayerPaths(value)) {
        layers.push_back(path);
      }
    }
  }
  std::uint64_t device = 0;
  for (std::size_t n = 0; n < layers.size(); ++n) {
    Node node;
    if (layers[n].empty() || !StatPath(layers[n], node, true) || (n > 0 && node.Device != device)) {
      return false;
    }
    device = node.Device;
  }
  return !layers.empty();
}

bool FindWalkStart(const std::string& fullPath, const std::vector<MountPoint>& mounts,
                   WalkStart& start, const KnownTarget* known) {
  FileIdentity target;
  std::uint32_t error = 0;
  std::string real;
  if (known != nullptr && known->Path == fullPath) {
    target = known->Identity;
    real = known->RealPath;
  } else if (QueryTargetIdentity(fullPath, target, error, &real) != IdentityOutcome::Read) {
    return false;
  }
  Node node;
  const MountPoint* mount = nullptr;
  if (StatPath(fullPath, node, true) && node.HasMount) {
    for (const MountPoint& each : mounts) {
      if (each.Id == node.Mount) {
        mount = &each;
      }
    }
  }
  if (!target.GivenNameGone) {
    start.TargetName = std::move(real);
    if (start.TargetName.empty()) {
      return false;
    }
    if (mount == nullptr) {
      mount = MountOf(mounts, start.TargetName);
    }
    start.Root = DeviceRootOf(start.TargetName, mount != nullptr ? mount->Path : std::string());
  } else {
    // No name to climb from: the mount point, where it is the target's own device (an overlay
    // shows files with their layer's). A btrfs subvolume inside the mount has no way up to it.
    for (auto each = mounts.begin(); mount == nullptr && each != mounts.end(); ++each) {
      if (each->Device == target.Device) {
        mount = &*each;
      }
    }
    if (mount == nullptr || !StatPath(mount->Path, node, true) ||
        (node.Device != target.Device && mount->Type != "overlay")) {
      return false;
    }
    start.Root = mount->Path;
  }
  start.HasMount = mount != nullptr;
  if (mount != nullptr) {
    start.Mount = *mount;
  }
  return !start.Root.empty();
}

int OpenMountSource(const MountPoint& mount, std::uint64_t device) {
  if (mount.Source.empty() || mount.Source[0] != '/') {
    return -1;
  }
  // Looked at before it is opened: opening a node is asking its device (a tape rewinds).
  const int held = open(mount.Source.c_str(), O_PATH | O_CLOEXEC);
  struct stat info;
  int source = -1;
  if (held >= 0 && fstat(held, &info) == 0 && S_ISBLK(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_rdev) == device) {
    source = ReopenHeld(held, O_RDONLY);
  }
  if (held >= 0) {
    close(held);
  }
  return source;
}

}  // namespace marrowby::posix
