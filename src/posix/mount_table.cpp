// Linux's mount table, read from /proc/self/mountinfo.
#include <algorithm>
#include <cstdlib>
#include <fstream>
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

}  // namespace marrowby::posix
