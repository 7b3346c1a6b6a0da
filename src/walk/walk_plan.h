// How many workers a walk has, and how far they may read ahead of it: one pure function of the
// process's limits, so that every limit's share is decided, and tested, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowby::walk {

// What a walk may use.
struct WalkLimits {
  int Cpus = 1;              // that the process may run on
  int AskedWorkers = -1;     // a test's fixed count; -1: by the CPUs, growing as it goes
  long Descriptors = -1;     // RLIMIT_NOFILE's soft limit; -1: none
  long DescriptorsOpen = 0;  // open already (a caller may leave some open)
  std::uint64_t Memory = 0;  // that the walk may still take (cgroup, address space); 0: none
};

struct WalkPlan {
  int Workers = 0;                    // started with the walk
  int MaxWorkers = 0;                 // at most, as the walk grows
  std::size_t WindowDirectories = 0;  // read ahead and not yet taken by the walk
  std::size_t WindowBytes = 0;        // that workers hold, from allocation to free
  long TableReserve = 0;              // the descriptor table grown to this before workers start
  std::uint64_t Memory = 0;           // that the walk may take, as at its start; 0: no limit
};

// The workers the walk starts with where it may use several CPUs: three for every four CPUs,
// at least kStartWorkers and at most kMostStartWorkers (warm, 15 CPUs, 1M files: 11 workers
// 1.3 times as fast as 8 for 1.07 times the CPU; 14 no faster than 11 for 1.14 times the CPU;
// 2 CPUs: 8 workers faster than 1 or 2). None on one CPU.
constexpr int kStartWorkers = 8;
constexpr int kMostStartWorkers = 16;
// Reads that wait (a disk, a network) pay for more workers than CPUs (15 CPUs, cold, 1M files:
// 64 workers 1.7 times as fast as 8).
constexpr int kMaxWorkers = 64;
// How far the workers may read ahead. Each directory in the window holds a descriptor, and
// about 1.3 KiB (warm, 15 CPUs, 1M files: 4,096 directories 1.15 to 1.3 times as fast as
// 2,048, for 2 MB more; 8,192 only 1.03 to 1.09 times faster again, for 3.5 MB more).
constexpr std::size_t kWindowDirectories = 4096;
constexpr std::size_t kWindowBytes = 32 * 1024 * 1024;
// The least window worth starting workers for.
constexpr std::size_t kLeastWindowBytes = 1024 * 1024;
// Descriptors kept for the walk itself and the program, outside the workers' share.
constexpr long kSpareDescriptors = 8;
// A worker opens a directory, and may hold its parent and one to close: a few each.
constexpr long kDescriptorsPerWorker = 4;
// A directory read ahead stays open, and so may its parent until the walk takes it.
constexpr long kDescriptorsPerWindowDirectory = 2;
// The descriptors the walk leaves to workers to close, at most.
constexpr std::size_t kClosingSlots = 4096;
// What one worker costs besides its reads: its read buffer, its stack's touched pages and
// what malloc keeps for it.
constexpr std::uint64_t kWorkerMemory = 192 * 1024;
// Of the memory the walk may still take, the share its workers may hold.
constexpr std::uint64_t kMemoryShareDivisor = 4;

// Under a memory limit, what the logic holds for the walk's results (every linked file's names)
// grows while the walk goes, and is taken from the workers' share first: the window they may
// hold beside what the logic holds, with as many workers as the walk may have; 0 where that is
// too little to read ahead, and the workers give way to the walk alone.
std::size_t WindowBesideHeld(const WalkPlan& plan, std::uint64_t held, int maxWorkers);
// How much what the logic holds grows between two looks at what the memory cgroup still
// leaves, and the least that must be left: the walk's own needs meanwhile (a directory read,
// a report made, a table of names grown) and what the group counts besides the process's own
// memory. A smaller window is given back to the system once it has shrunk this much.
constexpr std::uint64_t kMemoryLookEvery = 1024 * 1024;
constexpr std::uint64_t kMemoryReserve = 2 * 1024 * 1024;
constexpr std::uint64_t kWindowTrimStep = 1024 * 1024;

WalkPlan PlanWalk(const WalkLimits& limits);

}  // namespace marrowby::walk
