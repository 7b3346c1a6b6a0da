// The walk's rules: which directories it enters, and how entries are typed and trusted. Set
// before any worker starts and only read from then on, by the walk and its workers alike.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "posix_layer.h"
#include "walk/dir_tree.h"

namespace marrowby::posix {

using walk::Dir;
using walk::IsDot;
using walk::State;

// Mount points' last components, looked up by a name without a copy of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>()(name);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// An entry's type as a listing gives it.
inline unsigned char TypeOf(const Node& node) {
  return S_ISDIR(node.Mode) ? DT_DIR : S_ISLNK(node.Mode) ? DT_LNK : DT_REG;
}

// The one rule for which entries of a typed listing are subdirectories to walk, for the
// workers and the walk alike (whether it may be entered is Open's to say).
inline bool IsSubdirectory(const struct dirent64& record) {
  return record.d_type == DT_DIR && !IsDot(record.d_name);
}

class WalkRules {
 public:
  WalkRules(std::string root, std::unordered_set<std::string> belowRoot, bool trustIndexes);

  const std::string& Root() const { return root_; }
  bool TrustsIndexes() const { return trustIndexes_; }
  // Every entry is to be examined, whatever its listed number: before the first worker starts.
  void ExamineEveryEntry() { trustIndexes_ = false; }
  bool IsMountPointBelow(const std::string& path) const { return belowRoot_.count(path) != 0; }
  // The root's device, mount and inode, from its first open; false if it was set already.
  bool SetRoot(const Node& node);
  std::uint64_t RootDevice() const { return rootDevice_; }
  std::uint64_t RootInode() const { return rootInode_; }

  // The device alone does not tell a bind mount of the same file system; the mount does,
  // where the system says which one a node is on. Only directories must share the root's
  // device: overlayfs may show a file with the device of the layer it comes from.
  bool OnRootMount(const Node& node, bool isDirectory) const {
    if (isDirectory && node.Device != rootDevice_) {
      return false;
    }
    return !node.HasMount || !rootMount_.has_value() || node.Mount == *rootMount_;
  }

  std::string PathOf(const Dir& dir) const;
  // Opens one directory below an open one and checks it is the walk's to enter, and the one
  // it was if it was opened before; -1 with error 0 when it must not be entered, or with
  // errno.
  int OpenBelow(int parent, const Dir& dir, int& error, std::uint64_t& inode) const;
  // The one place that decides whether the walk enters a directory, below the parent's
  // descriptor: Taken with fd open, else Skipped, or Failed with Error.
  State Open(Dir& dir, int parent, int& fd) const;

  // Reads what a DT_UNKNOWN entry is; the type written in the entry in place.
  void ResolveType(int fd, struct dirent64& record) const {
    if (record.d_type != DT_UNKNOWN) {
      return;
    }
    Node node;
    if (StatAt(fd, record.d_name, node)) {
      record.d_type = TypeOf(node);
    }
  }

 private:
  std::string root_;
  std::unordered_set<std::string> belowRoot_;
  NameSet belowLeaves_;
  bool trustIndexes_;
  bool rootSet_ = false;
  std::uint64_t rootDevice_ = 0;
  std::uint64_t rootInode_ = 0;
  std::optional<std::uint64_t> rootMount_;
};

}  // namespace marrowby::posix
