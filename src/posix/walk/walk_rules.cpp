// The walk's rules: which directories it enters, never a step onto another mount or through a
// link.
#include "walk_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace marrowby::posix {

WalkRules::WalkRules(std::string root, std::unordered_set<std::string> belowRoot, bool trustIndexes)
    : root_(std::move(root)), belowRoot_(std::move(belowRoot)), trustIndexes_(trustIndexes) {
  for (const std::string& point : belowRoot_) {
    belowLeaves_.insert(point.substr(point.rfind('/') + 1));
  }
}

bool WalkRules::SetRoot(const Node& node) {
  if (rootSet_) {
    return false;
  }
  rootSet_ = true;
  rootDevice_ = node.Device;
  rootInode_ = node.Inode;
  rootMount_ = node.HasMount ? std::optional<std::uint64_t>(node.Mount) : std::nullopt;
  return true;
}

std::string WalkRules::PathOf(const Dir& dir) const {
  std::vector<const Dir*> chain;
  for (const Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  std::string path = root_;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (path.back() != '/') {
      path += '/';
    }
    path += (*at)->Name();
  }
  return path;
}

int WalkRules::OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode) const {
  error = 0;
  const int fd = openat(parent, dir.CName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No longer a directory, or a symbolic link now: not one to enter.
    error = errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    return -1;
  }
  Node node;
  if (!StatAt(fd, "", node)) {
    error = errno;
    close(fd);
    return -1;
  }
  if (!OnRootMount(node, true) || (dir.Id != 0 && node.Inode != dir.Id)) {
    close(fd);
    return -1;
  }
  inode = node.Inode;
  return fd;
}

// Never a mount point, never another device or mount, never a symbolic link.
State WalkRules::Open(Dir& dir, int parent, int& fd) const {
  fd = -1;
  if (belowLeaves_.find(dir.Name()) != belowLeaves_.end() && IsMountPointBelow(PathOf(dir))) {
    return State::Skipped;
  }
  int error = 0;
  std::uint64_t inode = 0;
  fd = OpenBelow(parent, dir, error, inode);
  if (fd < 0) {
    dir.Error = error;
    return error != 0 ? State::Failed : State::Skipped;
  }
  dir.Id = inode;
  return State::Taken;
}

}  // namespace marrowby::posix
