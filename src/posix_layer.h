// Pieces of the POSIX platform that its own tests drive directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform.h"

namespace marrowby::posix {

// The absolute form of a path with "." and ".." taken away by the text alone, as on Windows.
// A trailing slash stays, so that a file named with one is not opened as the file.
std::string LexicalFullPath(const std::string& path, const std::string& currentDirectory);

struct MountPoint {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Path;
};

std::vector<MountPoint> ReadMountTable(const std::string& mountInfoPath);
// The mount that holds a real path, found from "/" down its components along the table's
// parents; where several are mounted at one point the last one listed holds. Null without "/".
const MountPoint* MountOf(const std::vector<MountPoint>& mounts, const std::string& realPath);
// Its mount point; empty when none holds the path.
std::string MountRootOf(const std::vector<MountPoint>& mounts, const std::string& realPath);
// The points of the mounts made inside root's tree, at any depth. A mount that a later one
// hides is not reached from it.
std::unordered_set<std::string> MountPointsBelow(const std::vector<MountPoint>& mounts,
                                                 const MountPoint& root);

std::unique_ptr<Platform> MakePosixPlatform();

int PlatformMain(int argc, char** argv);

}  // namespace marrowby::posix
