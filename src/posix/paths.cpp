// Path text and resolution. Names are bytes and compare exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

bool RealPath(const std::string& path, std::string& real) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return false;
  }
  real = resolved;
  std::free(resolved);
  return true;
}

}  // namespace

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
  if (full.empty()) {
    return "/";
  }
  if (whole.back() == '/') {
    full += '/';
  }
  return full;
}

bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error) {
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

std::string RealTargetPath(const std::string& fullPath) {
  std::string real;
  if (RealPath(fullPath, real)) {
    return real;
  }
  std::string directory;
  if (!RealPath(ParentOf(fullPath), directory)) {
    return std::string();
  }
  return Join(directory, LeafOf(fullPath));
}

// The highest directory of the target's own device within its mount: a btrfs subvolume is a
// device of its own without a mount of its own, and hard links never leave it.
std::string DeviceRootOf(const std::string& realPath, const std::string& mountPoint) {
  std::string root = ParentOf(realPath);
  struct stat info;
  if (stat(root.c_str(), &info) != 0) {
    return mountPoint.empty() ? std::string() : mountPoint;
  }
  const dev_t device = info.st_dev;
  while (root != "/" && root != mountPoint) {
    const std::string parent = ParentOf(root);
    if (stat(parent.c_str(), &info) != 0 || info.st_dev != device) {
      break;
    }
    root = parent;
  }
  return root;
}

}  // namespace marrowby::posix
