// What memory the walk may still take: the memory cgroup's limit (v2 memory.max and
// memory.high, v1 memory.limit_in_bytes, at every level up to the root) less what the group
// uses that cannot be reclaimed, and the address space limit less what is mapped; and how the
// walk gives way to what the logic holds.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "walk.h"

namespace marrowby::posix {

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// A number file's value; kNoLimit for "max", a missing file or a v1 "no limit" (a huge value).
std::uint64_t ReadValue(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text == "max") {
    return kNoLimit;
  }
  std::uint64_t value = 0;
  std::istringstream in(text);
  if (!(in >> value) || value >= (std::uint64_t{1} << 62)) {
    return kNoLimit;
  }
  return value;
}

// One field of a memory.stat file; 0 where it has none.
std::uint64_t ReadStat(const std::string& path, const std::string& field) {
  std::ifstream file(path);
  std::string name;
  std::uint64_t value = 0;
  while (file >> name >> value) {
    if (name == field) {
      return value;
    }
  }
  return 0;
}

// What one group and each above it leave, from its directory up to the hierarchy's mount.
std::uint64_t GroupLeft(const std::string& mount, std::string group, bool v2) {
  std::uint64_t left = kNoLimit;
  for (;;) {
    const std::string dir = mount + group;
    std::uint64_t limit = kNoLimit;
    if (v2) {
      limit = std::min(ReadValue(dir + "/memory.max"), ReadValue(dir + "/memory.high"));
    } else {
      limit = ReadValue(dir + "/memory.limit_in_bytes");
    }
    if (limit != kNoLimit) {
      const std::uint64_t used = ReadStat(dir + "/memory.stat", v2 ? "anon" : "total_rss");
      left = std::min(left, limit > used ? limit - used : 0);
    }
    if (group.empty() || group == "/") {
      return left;
    }
    group.resize(group.rfind('/'));
  }
}

std::uint64_t CgroupLeft() {
  std::ifstream table("/proc/self/cgroup");
  std::string line;
  std::uint64_t left = kNoLimit;
  while (std::getline(table, line)) {
    // id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      left = std::min(left, GroupLeft("/sys/fs/cgroup", group, true));
      left = std::min(left, GroupLeft("/sys/fs/cgroup/unified", group, true));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      left = std::min(left, GroupLeft("/sys/fs/cgroup/memory", group, false));
    }
  }
  return left;
}

std::uint64_t AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  // A second malloc arena reserves 64 MiB of it as soon as a worker allocates.
  const std::uint64_t reserved =
      pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (std::uint64_t{64} << 20);
  return limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
}

}  // namespace

std::uint64_t MemoryLeft() {
  const std::uint64_t left = std::min(CgroupLeft(), AddressSpaceLeft());
  return left == kNoLimit ? 0 : std::max<std::uint64_t>(left, 1);
}

std::uint64_t GroupMemoryLeft() {
  return CgroupLeft();
}

// A cgroup does not refuse an allocation: past its limit the kernel ends the process, with
// nothing said. So the group is looked at as the logic holds more, and where even the walk
// alone would not fit, the logic is told while it can still say so. An address space limit
// refuses, and the allocation's own failure says it.
bool PosixWalk::Holding(std::uint64_t bytes) {
  if (memory_ == 0) {
    return true;
  }
  walk::ReadAhead& reads = core_->Reads;
  reads.Holding(bytes);
  if (!groupLimited_) {
    return true;
  }
  lookedAt_ = std::min(lookedAt_, bytes);
  if (bytes - lookedAt_ < walk::kMemoryLookEvery) {
    return true;
  }
  lookedAt_ = bytes;
  const std::uint64_t left = GroupMemoryLeft();
  if (left == kNoLimit) {
    groupLimited_ = false;  // the address space alone limits it
    return true;
  }
  if (left >= walk::kMemoryReserve) {
    return true;
  }
  // The workers' memory first, then whatever was freed and is still kept from the system.
  reads.GiveWay();
  malloc_trim(0);
  return GroupMemoryLeft() >= walk::kMemoryReserve;
}

}  // namespace marrowby::posix
