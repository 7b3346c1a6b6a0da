// The walk's handles: a directory stays open while uses of it are still to come, and the last
// use closes it; the walk's closes are left to workers; short of handles, the walk lets go of
// ancestors no worker is using and reaches their subdirectories from the root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "walk/dir_tree.h"
#include "walk/directory_source.h"
#include "walk/walk_plan.h"

namespace marrowby::walk {

// Handles the walk lets go of, closed by a worker between two reads so that the walk does not
// wait for a close: one writer (the walk), any number of readers.
class CloseRing {
 public:
  // False when full: the caller closes it.
  bool Put(DirHandle handle);
  // One handle to close, or kNoHandle.
  DirHandle Get();

 private:
  std::atomic<DirHandle> slots_[kClosingSlots] = {};
  std::atomic<std::size_t> head_ = 0;
  std::atomic<std::size_t> tail_ = 0;
};

// Each directory's Handle, Claims and Pins, for the walk and its workers.
class HandleCache {
 public:
  explicit HandleCache(DirectorySource& source) : source_(source) {}
  ~HandleCache();
  HandleCache(const HandleCache&) = delete;
  HandleCache& operator=(const HandleCache&) = delete;

  // What the walk takes back first when handles run short: the handles of directories read
  // ahead (ReadAhead's); whether any was let go of.
  void WhenShort(bool (*reclaim)(void* owner), void* owner) {
    reclaim_ = reclaim;
    owner_ = owner;
  }
  // From the first worker on, the walk's closes are left to workers (the walk's call).
  void LeaveClosesToWorkers() { closesLeft_ = true; }
  // Once the workers are gone: the walk closes its own, and those left to close.
  void CloseOnWalk() {
    closesLeft_ = false;
    CloseLeft(static_cast<int>(kClosingSlots));
  }
  // A directory just opened, its uses not counted yet.
  static void SetHandle(Dir& dir, DirHandle handle) {
    dir.Handle.store(handle, std::memory_order_relaxed);
  }
  // A directory read ahead to its end, open for the uses still to come.
  static void HoldOpen(Dir& dir, DirHandle handle, int uses) {
    dir.Handle.store(handle, std::memory_order_relaxed);
    dir.Claims.store(uses, std::memory_order_relaxed);
  }
  // One use more: a subdirectory the walk opens by a name it was given.
  static void Claim(Dir& dir) { dir.Claims.fetch_add(1); }
  // The walk read a directory itself to its end, and its file pass is through: what remains
  // are the opens of its subdirectories.
  void FilePassDone(Dir& dir);
  // The walk's own open of a subdirectory: through its parent's handle, or from the root where
  // the walk dropped it; short of handles, it drops ancestors and tries again.
  State OpenForWalk(Dir& dir, DirHandle& handle);
  // Lets go of one use of a directory's handle; the last closes it.
  void Unclaim(Dir& dir, bool byWalk);
  // The walk's close: left for a worker where one is about.
  void CloseLater(DirHandle handle);
  // A worker about to open below a directory's parent keeps it open meanwhile; false once
  // the walk dropped it (the directory is then the walk's to open).
  static bool PinParent(Dir& dir);
  static void UnpinParent(Dir& dir) { dir.Parent->Pins.fetch_sub(1); }
  // Closes up to most of the handles left to close; whether it closed any.
  bool CloseLeft(int most);
  // The parent's handle, or one reached from the root (reached then set) where it was dropped;
  // kNoHandle with error.
  DirHandle ParentHandle(const Dir& dir, bool& reached, int& error);

 private:
  bool DropAncestors(const Dir& dir);

  DirectorySource& source_;
  bool (*reclaim_)(void* owner) = nullptr;
  void* owner_ = nullptr;
  bool closesLeft_ = false;  // the walk's alone
  CloseRing closing_;
};

}  // namespace marrowby::walk
