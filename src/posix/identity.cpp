// Identities of nodes: lstat, with the mount where statx reports it.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

// Learnt by whichever thread first meets a kernel without statx.
std::atomic<bool> StatxMissing = false;

// Headers before Linux 6.9 lack it: pidfds have been its nodes since.
constexpr unsigned long kPidFsMagic = 0x50494446;

// The kernel's own file systems are mounted where no path leads: their nodes (pipes, sockets,
// anonymous inodes, namespaces, pidfds, buffers shared by descriptor) have no name in any
// directory, whatever their link count says.
bool OnNamelessFileSystem(const std::string& path) {
  std::string leaf;
  const int holder = OpenHolder(path, leaf);
  if (holder < 0) {
    return false;
  }
  const int node = leaf.empty() ? holder : openat(holder, leaf.c_str(), O_PATH | O_CLOEXEC);
  struct statfs info;
  const bool read = node >= 0 && fstatfs(node, &info) == 0;
  if (node >= 0 && node != holder) {
    close(node);
  }
  close(holder);
  if (!read) {
    return false;
  }
  switch (static_cast<unsigned long>(info.f_type)) {
    case PIPEFS_MAGIC:
    case SOCKFS_MAGIC:
    case ANON_INODE_FS_MAGIC:
    case NSFS_MAGIC:
    case kPidFsMagic:
    case DMA_BUF_MAGIC:
    case SECRETMEM_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool StatAt(int directory, const char* name, Node& node, bool follow, bool cached) {
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT |
                    (*name == '\0' ? AT_EMPTY_PATH : 0) | (cached ? AT_STATX_DONT_SYNC : 0);
  if (!StatxMissing.load(std::memory_order_relaxed)) {
    struct statx info;
    if (statx(directory, name, flags, STATX_TYPE | STATX_INO | STATX_NLINK | STATX_MNT_ID, &info) ==
        0) {
      node.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
      node.Inode = info.stx_ino;
      node.Links = info.stx_nlink;
      node.Mode = info.stx_mode;
      node.HasMount = (info.stx_mask & STATX_MNT_ID) != 0;
      node.Mount = info.stx_mnt_id;
      return true;
    }
    // Old kernels lack it; old container filters refuse it with EPERM, which stat never gives.
    if (errno != ENOSYS && errno != EPERM) {
      return false;
    }
    StatxMissing.store(true, std::memory_order_relaxed);
  }
  struct stat info;
  if (fstatat(directory, name, &info, flags) != 0) {
    return false;
  }
  node.Device = info.st_dev;
  node.Inode = info.st_ino;
  node.Links = static_cast<std::uint32_t>(info.st_nlink);
  node.Mode = info.st_mode;
  node.HasMount = false;
  return true;
}

FileIdentity IdentityOf(const Node& node) {
  FileIdentity identity;
  identity.FileIndex = node.Inode;
  // A directory's count includes its subdirectories' "..": it has one name all the same, or
  // none once removed.
  identity.LinkCount = S_ISDIR(node.Mode) ? (node.Links > 0 ? 1u : 0u) : node.Links;
  identity.Device = node.Device;
  return identity;
}

IdentityOutcome QueryTargetIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error, std::string* realPath) {
  Node node;
  if (!StatPath(path, node, true)) {
    error = static_cast<std::uint32_t>(errno);
    return IdentityOutcome::NotOpened;
  }
  identity = IdentityOf(node);
  // An open file's path in /proc leads to the file, though it is none of its names once the
  // name it was opened by is gone: its real path then names something else, or nothing. So
  // does an NTFS stream's path, which no directory lists.
  Node named;
  const std::string real = RealTargetPath(path);
  identity.GivenNameGone =
      !real.empty() && (!StatPath(real, named, false) || named.Device != node.Device ||
                        named.Inode != node.Inode || !StreamOwner(real).empty());
  // Only such a path leads to a node that has no name at all.
  if (identity.GivenNameGone && OnNamelessFileSystem(path)) {
    identity.LinkCount = 0;
  }
  if (realPath != nullptr) {
    *realPath = real;
  }
  return IdentityOutcome::Read;
}

}  // namespace marrowby::posix
