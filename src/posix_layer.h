// Pieces of the POSIX platform that its own tests drive directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace marrowby::posix {

// The absolute form of a path with "." and ".." taken away by the text alone, as on Windows.
std::string LexicalFullPath(const std::string& path, const std::string& currentDirectory);

struct MountPoint {
  std::uint64_t Id = 0;
  std::string Path;
};

std::vector<MountPoint> ReadMountTable(const std::string& mountInfoPath);
// The mount point that holds a real path: the longest one it lies under.
std::string MountRootOf(const std::vector<MountPoint>& mounts, const std::string& realPath);

std::unique_ptr<Platform> MakePosixPlatform();

int PlatformMain(int argc, char** argv);

}  // namespace marrowby::posix
