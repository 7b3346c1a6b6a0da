// The POSIX directory source: directories opened below their parent's descriptor by the walk's
// rules, read with getdents64 into the records the kernel gives, and examined with statx.
#include "posix_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "walk/records.h"
#include "walk/threads.h"

namespace marrowby::posix {

namespace {

// The malloc arenas that the walk's threads share where memory is limited.
constexpr int kMallocArenas = 2;

// An arena of its own for each thread where memory has no limit; under a limit, a few for
// them all: each arena reserves 64 MiB of address space, and keeps what was freed in it.
int ArenasFor(int workers, bool memoryLimited) {
  struct rlimit limit;
  if (!memoryLimited && getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
    return workers + 1;
  }
  return kMallocArenas;
}

// The kernel grows the table by doubling, and in a process of several threads each growth
// waits for an RCU grace period with every open of the process stalled behind it (measured:
// 10 to 25 ms a growth, five growths on the way to 2,000 descriptors). Grown while the walk
// is alone, it waits for nothing.
void ReserveTable(int fd, long highest) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = std::min(highest, static_cast<long>(limit.rlim_cur) - 1);
  }
  const int reserved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (reserved >= 0) {
    close(reserved);
  }
}

}  // namespace

State PosixSource::Open(Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) {
  int fd = -1;
  const State opened = rules_.Open(dir, Descriptor(parent), fd);
  handle = fd;
  return opened;
}

// From the root down, each step checked against the inode it had: two descriptors at most.
walk::DirHandle PosixSource::Reach(const Dir& dir, int& error) {
  error = 0;
  std::vector<const Dir*> chain;
  for (const Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  int fd = open(rules_.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return walk::kNoHandle;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != rules_.RootDevice() ||
      info.st_ino != rules_.RootInode()) {
    close(fd);
    error = ENOENT;
    return walk::kNoHandle;
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    std::uint64_t inode = 0;
    const int next = rules_.OpenBelow(fd, **at, error, inode);
    close(fd);
    if (next < 0) {
      if (error == 0) {
        error = ENOENT;  // no longer the directory it was
      }
      return walk::kNoHandle;
    }
    fd = next;
  }
  return fd;
}

long PosixSource::Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) {
  const ssize_t got = getdents64(Descriptor(handle), buffer, size);
  error = got < 0 ? errno : 0;
  return static_cast<long>(got);
}

namespace {

void Found(const Node& node, walk::Seen& seen) {
  seen.Error = 0;
  seen.Device = node.Device;
  seen.Index = node.Inode;
  seen.Mount = node.Mount;
  seen.HasMount = node.HasMount;
  seen.Mode = node.Mode;
  seen.Links = node.Links;
}

}  // namespace

std::size_t PosixSource::ToExamine(const char* records, std::size_t size) {
  return walk::CountToExamine<DirentRecords>(*this, records, size);
}

bool PosixSource::Sort(Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) {
  return walk::SortRead<DirentRecords>(*this, dir, handle, chunk);
}

void PosixSource::Resolve(walk::DirHandle directory, char* record, walk::Entry& entry,
                          walk::Seen& found) {
  auto& typed = *reinterpret_cast<struct dirent64*>(record);
  Node node;
  if (!StatAt(Descriptor(directory), typed.d_name, node)) {
    found = walk::Seen{};
    found.Error = errno != 0 ? errno : ENOENT;
    return;
  }
  typed.d_type = TypeOf(node);
  entry.IsDirectory = typed.d_type == DT_DIR;
  entry.IsLink = typed.d_type == DT_LNK;
  Found(node, found);
}

// A symbolic link is no name of the file it leads to; nor is an entry of no type the listing
// could tell.
void PosixSource::Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) {
  seen = walk::Seen{};
  Node node;
  if (entry.IsLink || !StatAt(Descriptor(directory), entry.Name, node)) {
    seen.Error = entry.IsLink || errno == 0 ? ENOENT : errno;
    return;
  }
  Found(node, seen);
}

// Type, inode and mount are what the name leads to now, without asking a server again.
bool PosixSource::StillThere(const Dir& dir, walk::DirHandle parent) {
  Node node;
  const bool seen = StatAt(Descriptor(parent), dir.CName(), node, false, true);
  return seen && S_ISDIR(node.Mode) && node.Inode == dir.Id && rules_.OnRootMount(node, true);
}

walk::DirHandle PosixSource::Duplicate(walk::DirHandle handle) {
  const int copy = fcntl(Descriptor(handle), F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? walk::kNoHandle : copy;
}

void PosixSource::LookUp(walk::DirHandle directory, const char* name) {
  Node node;
  StatAt(Descriptor(directory), name, node);
}

// A read that took long without sleeping waited for a CPU, which more workers would only make
// worse.
bool PosixSource::Waited() {
  return walk::ThreadWaited();
}

void PosixSource::Close(walk::DirHandle handle) {
  close(Descriptor(handle));
}

bool PosixSource::MomentaryLimit(int error) const {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

bool PosixSource::OutOfHandles(int error) const {
  return error == EMFILE || error == ENFILE;
}

void PosixSource::BeforeWorkers(walk::DirHandle root, const walk::WalkPlan& plan) {
  // Every directory in the window is open, and so may be those left to close.
  ReserveTable(Descriptor(root), plan.TableReserve);
  // Each thread would have malloc reserve an arena for itself: a few serve them all where
  // memory is limited, so that where the walk alone fits, the workers fit too.
  mallopt(M_ARENA_MAX, ArenasFor(plan.MaxWorkers, plan.WindowBytes < walk::kWindowBytes));
}

// Freed chunks in the workers' malloc arena are of no use to what the walk's own thread
// allocates, and count against a memory cgroup until their pages go back.
void PosixSource::GiveFreedMemoryBack() {
  malloc_trim(0);
}

long OpenDescriptors(long limit) {
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    long count = 0;
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
      const ssize_t got = getdents64(listing, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      for (ssize_t offset = 0; offset < got;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += record->d_reclen;
        count += IsDot(record->d_name) ? 0 : 1;
      }
    }
    close(listing);
    return count - 1;  // not the listing itself
  }
  // No /proc: ask each descriptor up to the limit.
  long count = 0;
  for (int fd = 0; fd < limit && fd < 65536; ++fd) {
    count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  }
  return count;
}

}  // namespace marrowby::posix
