// The walk's descriptors: a directory stays open while uses of it are still to come, and the
// last use closes it; the walk's closes are left to workers; short of descriptors, the walk
// lets go of ancestors no worker is using and reaches their subdirectories by path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dir_tree.h"
#include "walk_plan.h"
#include "walk_rules.h"

namespace marrowby::posix {

// Descriptors the walk lets go of, closed by a worker between two reads so that the walk does
// not wait for close: one writer (the walk), any number of readers.
class CloseRing {
 public:
  // False when full: the caller closes it.
  bool Put(int fd);
  // One descriptor to close, or -1.
  int Get();

 private:
  std::atomic<int> slots_[kClosingSlots] = {};
  std::atomic<std::size_t> head_ = 0;
  std::atomic<std::size_t> tail_ = 0;
};

// Each directory's Fd, Claims and Pins, for the walk and its workers.
class DescriptorCache {
 public:
  explicit DescriptorCache(const WalkRules& rules) : rules_(rules) {}
  ~DescriptorCache();
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // From the first worker on, the walk's closes are left to workers (the walk's call).
  void LeaveClosesToWorkers() { closesLeft_ = true; }
  // Once the workers are gone: the walk closes its own, and those left to close.
  void CloseOnWalk() {
    closesLeft_ = false;
    CloseLeft(static_cast<int>(kClosingSlots));
  }
  // A directory just opened, its uses not counted yet.
  void SetFd(Dir& dir, int fd) { dir.Fd.store(fd, std::memory_order_relaxed); }
  // A directory read ahead to its end, open for the uses still to come.
  void HoldOpen(Dir& dir, int fd, int uses) {
    dir.Fd.store(fd, std::memory_order_relaxed);
    dir.Claims.store(uses, std::memory_order_relaxed);
  }
  // One use more: a subdirectory the walk opens by a name it was given.
  void Claim(Dir& dir) { dir.Claims.fetch_add(1); }
  // The walk read a directory itself to its end, and its file pass is through: what remains
  // are the opens of its subdirectories.
  void FilePassDone(Dir& dir);
  // The walk's own open of a subdirectory: through its parent's descriptor, or by path where
  // the walk dropped it; short of descriptors, it drops ancestors and tries again.
  State OpenForWalk(Dir& dir, int& fd);
  // Let go of one use of a directory's descriptor; the last closes it.
  void Unclaim(Dir& dir, bool byWalk);
  // The walk's close: left for a worker where one is about.
  void CloseDescriptor(int fd);
  // A worker about to open below a directory's parent keeps it open meanwhile; false once
  // the walk dropped it (the directory is then the walk's to open).
  bool PinParent(Dir& dir);
  void UnpinParent(Dir& dir) { dir.Parent->Pins.fetch_sub(1); }
  // Closes up to most of the descriptors left to close; whether it closed any.
  bool CloseLeft(int most);
  // Makes room in the process's table for descriptors up to highest (or the limit), through
  // a duplicate of fd; before any worker starts.
  static void ReserveTable(int fd, long highest);
  // Opens a directory again from the root, each step checked against the inode it had; -1
  // with error.
  int ReachByPath(const Dir& dir, int& error);

 private:
  bool DropAncestors(const Dir& dir);

  const WalkRules& rules_;
  bool closesLeft_ = false;  // the walk's alone
  CloseRing closing_;
};

// How many descriptors the process has open.
long OpenDescriptors(long limit);

}  // namespace marrowby::posix
