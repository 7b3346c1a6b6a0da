// Path text and resolution. Names are bytes and compare exactly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

// Paths shorter than this go to the system whole; longer ones a piece at a time.
constexpr std::size_t kWholePath = PATH_MAX - 1;
constexpr std::size_t kPiece = 2048;
constexpr int kSymbolicLinkLimit = 40;

bool RealPathOf(const std::string& path, std::string& real, int depth);

// The real path of a directory's entry named leaf: the entry itself, or where it is a
// symbolic link the path it leads to.
bool RealEntryPath(int holder, const std::string& directory, const std::string& leaf,
                   std::string& real, int depth) {
  struct stat info;
  if (fstatat(holder, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!S_ISLNK(info.st_mode)) {
    real = Join(directory, leaf.substr(0, leaf.find('/')));
    return true;
  }
  if (depth >= kSymbolicLinkLimit) {
    errno = ELOOP;
    return false;
  }
  std::vector<char> target(static_cast<std::size_t>(info.st_size) + 2);
  const ssize_t size = readlinkat(holder, leaf.c_str(), target.data(), target.size());
  if (size < 0 || static_cast<std::size_t>(size) >= target.size()) {
    return false;
  }
  return RealPathOf(
      LexicalFullPath(std::string(target.data(), static_cast<std::size_t>(size)), directory), real,
      depth + 1);
}

bool RealPathOf(const std::string& path, std::string& real, int depth) {
  if (path.size() <= kWholePath) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      real = resolved;
      std::free(resolved);
      return true;
    }
    if (errno != ENAMETOOLONG) {
      return false;
    }
  }
  // Beyond the system's limit: the directory climbed to by descriptors, then the entry.
  std::string leaf;
  const int holder = OpenHolder(path, leaf);
  if (holder < 0) {
    return false;
  }
  std::string directory;
  const bool found = DirectoryPath(holder, directory) &&
                     (leaf.empty() ? (real = directory, true)
                                   : RealEntryPath(holder, directory, leaf, real, depth));
  const int saved = errno;
  close(holder);
  errno = saved;
  return found;
}

bool RealPath(const std::string& path, std::string& real) {
  return RealPathOf(path, real, 0);
}

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry of a directory that is the directory below it: by the listed number where both
// lie on one device, else (a mount point) by lstat of each subdirectory.
bool NameIn(int parent, const struct stat& below, const struct stat& above, std::string& name) {
  const int listed = dup(parent);
  DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) {
      close(listed);
    }
    return false;
  }
  bool found = false;
  for (int pass = below.st_dev == above.st_dev ? 0 : 1; pass < 2 && !found; ++pass) {
    rewinddir(listing);
    while (const dirent* entry = readdir(listing)) {
      if (IsDotName(entry->d_name) || (pass == 0 && entry->d_ino != below.st_ino) ||
          (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
        continue;
      }
      struct stat info;
      if (fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          info.st_dev == below.st_dev && info.st_ino == below.st_ino) {
        name = entry->d_name;
        found = true;
        break;
      }
    }
  }
  closedir(listing);
  if (!found) {
    errno = ENOENT;
  }
  return found;
}

}  // namespace

int OpenHolder(const std::string& path, std::string& leaf) {
  // The last component, with a slash that ends the path: a file named with one is no file.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  const std::size_t slash = path.rfind('/', end - 1);
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  leaf = end == 1 ? std::string() : path.substr(slash + 1);
  const std::string directory = leaf.empty() ? std::string("/") : path.substr(0, slash + 1);
  int holder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 1;
  while (holder >= 0 && start < directory.size()) {
    // Whole components, each piece shorter than the system's limit.
    std::size_t stop = directory.size();
    if (stop - start > kPiece) {
      const std::size_t cut = directory.rfind('/', start + kPiece);
      stop = cut == std::string::npos || cut <= start ? directory.size() : cut;
    }
    const std::string piece = directory.substr(start, stop - start);
    const int below = openat(holder, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    close(holder);
    errno = saved;
    holder = below;
    start = stop + 1;
  }
  return holder;
}

int OpenRealPath(const std::string& realPath) {
  if (realPath.empty() || realPath[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  int held = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t start = 1; held >= 0 && start < realPath.size();) {
    std::size_t end = realPath.find('/', start);
    if (end == std::string::npos) {
      end = realPath.size();
    }
    if (end > start) {
      // A real path has no link on it: one met now was put there since, and leads elsewhere.
      const bool last = realPath.find_first_not_of('/', end) == std::string::npos;
      const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
      const int below = openat(held, realPath.substr(start, end - start).c_str(), flags);
      const int saved = errno;
      close(held);
      errno = saved;
      held = below;
    }
    start = end + 1;
  }
  return held;
}

int ReopenHeld(int held, int flags) {
  struct stat info;
  if (fstat(held, &info) != 0) {
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    return openat(held, ".", flags | O_DIRECTORY | O_CLOEXEC);
  }
  // The descriptor's link in /proc is the node itself, whatever its names have become.
  return open(("/proc/self/fd/" + std::to_string(held)).c_str(), flags | O_NOCTTY | O_CLOEXEC);
}

bool DirectoryPath(int directory, std::string& path) {
  int here = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat below;
  if (here >= 0 && fstat(here, &below) != 0) {
    close(here);
    here = -1;
  }
  std::vector<std::string> names;
  while (here >= 0) {
    const int up = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    bool climbed = up >= 0 && fstat(up, &above) == 0;
    // The root's ".." is the root itself.
    const bool top = climbed && above.st_dev == below.st_dev && above.st_ino == below.st_ino;
    if (climbed && !top) {
      names.emplace_back();
      climbed = NameIn(up, below, above, names.back());
    }
    const int saved = errno;
    close(here);
    here = -1;
    if (climbed && !top) {
      here = up;
      below = above;
    } else if (up >= 0) {
      close(up);
    }
    errno = saved;
    if (top) {
      std::string composed(names.empty() ? 1 : 0, '/');
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        composed += '/';
        composed += *name;
      }
      path = std::move(composed);
      return true;
    }
  }
  return false;
}

bool StatPath(const std::string& path, Node& node, bool follow) {
  if (path.size() <= kWholePath) {
    return StatAt(AT_FDCWD, path.c_str(), node, follow);
  }
  std::string leaf;
  const int holder = OpenHolder(path, leaf);
  if (holder < 0) {
    return false;
  }
  const bool read = StatAt(holder, leaf.c_str(), node, follow);
  const int saved = errno;
  close(holder);
  errno = saved;
  return read;
}

// The system gives the working directory only within its path limit; deeper, it is climbed to.
bool CurrentDirectory(std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  if (getcwd(buffer.data(), buffer.size()) != nullptr) {
    path = buffer.data();
    return true;
  }
  return (errno == ENAMETOOLONG || errno == ERANGE) && DirectoryPath(AT_FDCWD, path);
}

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
  if (argument[0] != '/' && !CurrentDirectory(current)) {
    error = static_cast<std::uint32_t>(errno);
    return false;
  }
  full = LexicalFullPath(argument, current);
  return true;
}

std::string RealTargetPath(const std::string& fullPath) {
  std::string real;
  if (RealPath(fullPath, real)) {
    return ListedSpelling(real);
  }
  std::string directory;
  if (!RealPath(ParentOf(fullPath), directory)) {
    return std::string();
  }
  return Join(ListedSpelling(directory), LeafOf(fullPath));
}

// The highest directory of the target's own device within its mount: a btrfs subvolume is a
// device of its own without a mount of its own, and hard links never leave it.
std::string DeviceRootOf(const std::string& realPath, const std::string& mountPoint) {
  std::string root = ParentOf(realPath);
  Node node;
  if (!StatPath(root, node, true)) {
    return mountPoint.empty() ? std::string() : mountPoint;
  }
  // A directory at the top of its own device (a mount point, a subvolume's root) is where its
  // walk starts: what lies above it is another file system's.
  Node own;
  if (realPath == mountPoint ||
      (StatPath(realPath, own, false) && S_ISDIR(own.Mode) && own.Device != node.Device)) {
    return realPath;
  }
  const std::uint64_t device = node.Device;
  while (root != "/" && root != mountPoint) {
    const std::string parent = ParentOf(root);
    if (!StatPath(parent, node, true) || node.Device != device) {
      break;
    }
    root = parent;
  }
  return root;
}

}  // namespace marrowby::posix
