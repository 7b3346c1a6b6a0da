// The walk's handles: a directory open while uses of it are still to come, closed by the last;
// the walk's closes left to workers; ancestors let go of when handles run short, and reached
// again from the root.
#include "walk/handle_cache.h"

#include <thread>

namespace marrowby::walk {

namespace {

// How often the walk, short of handles, lets go of what it can and tries again.
constexpr int kOpenTries = 50;

}  // namespace

bool CloseRing::Put(DirHandle handle) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kClosingSlots) {
    return false;
  }
  slots_[head % kClosingSlots].store(handle, std::memory_order_relaxed);
  head_.store(head + 1, std::memory_order_release);
  return true;
}

DirHandle CloseRing::Get() {
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    if (tail >= head_.load(std::memory_order_acquire)) {
      return kNoHandle;
    }
    // Read before the slot is claimed: the writer reuses it only once the tail is past it.
    const DirHandle handle = slots_[tail % kClosingSlots].load(std::memory_order_relaxed);
    if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) {
      return handle;
    }
  }
}

HandleCache::~HandleCache() {
  CloseLeft(static_cast<int>(kClosingSlots));
}

bool HandleCache::CloseLeft(int most) {
  bool closed = false;
  for (int n = 0; n < most; ++n) {
    const DirHandle handle = closing_.Get();
    if (handle == kNoHandle) {
      break;
    }
    source_.Close(handle);
    closed = true;
  }
  return closed;
}

DirHandle HandleCache::ParentHandle(const Dir& dir, bool& reached, int& error) {
  error = 0;
  const DirHandle handle = dir.Parent->Handle.load(std::memory_order_acquire);
  reached = handle == kNoHandle;
  return reached ? source_.Reach(*dir.Parent, error) : handle;
}

State HandleCache::OpenForWalk(Dir& dir, DirHandle& handle) {
  for (int attempt = 0;; ++attempt) {
    dir.Error = 0;
    bool reached = false;
    State opened = State::Failed;
    const DirHandle parent = ParentHandle(dir, reached, dir.Error);
    if (parent != kNoHandle) {
      opened = source_.Open(dir, parent, handle);
      if (reached) {
        source_.Close(parent);
      }
    }
    if (opened != State::Failed || !source_.OutOfHandles(dir.Error) || attempt == kOpenTries) {
      return opened;
    }
    // Short of handles: close what waits to be closed, take back what directories read ahead
    // hold (each opened again when the walk comes to it), let go of the ancestors no worker is
    // using, or give the workers a moment to let go of theirs.
    bool freed = CloseLeft(static_cast<int>(kClosingSlots));
    freed = (reclaim_ != nullptr && reclaim_(owner_)) || freed;
    if (!DropAncestors(dir) && !freed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Lets go of the handles of the ancestors above a directory's parent that no worker is using;
// their subdirectories are the walk's from then on.
bool HandleCache::DropAncestors(const Dir& dir) {
  bool dropped = false;
  for (Dir* at = dir.Parent->Parent; at != nullptr; at = at->Parent) {
    int unpinned = 0;
    if (at->Pins.compare_exchange_strong(unpinned, -1)) {
      const DirHandle handle = at->Handle.exchange(kNoHandle);
      if (handle != kNoHandle) {
        source_.Close(handle);
        dropped = true;
      }
    }
  }
  return dropped;
}

bool HandleCache::PinParent(Dir& dir) {
  std::atomic<int>& pins = dir.Parent->Pins;
  int now = pins.load();
  do {
    if (now < 0) {
      return false;  // dropped by the walk: the directory is the walk's to open
    }
  } while (!pins.compare_exchange_weak(now, now + 1));
  return true;
}

void HandleCache::Unclaim(Dir& dir, bool byWalk) {
  if (dir.Claims.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const DirHandle handle = dir.Handle.exchange(kNoHandle);
    if (handle == kNoHandle) {
      return;
    }
    if (byWalk) {
      CloseLater(handle);
    } else {
      source_.Close(handle);
    }
  }
}

void HandleCache::FilePassDone(Dir& dir) {
  const int uses = static_cast<int>(dir.Subdirs.size());
  dir.Claims.store(uses, std::memory_order_release);
  if (uses == 0) {
    const DirHandle handle = dir.Handle.exchange(kNoHandle);
    if (handle != kNoHandle) {
      CloseLater(handle);
    }
  }
}

// With workers about, the walk leaves its handles for them to close.
void HandleCache::CloseLater(DirHandle handle) {
  if (!closesLeft_ || !closing_.Put(handle)) {
    source_.Close(handle);
  }
}

}  // namespace marrowby::walk
