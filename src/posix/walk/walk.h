// The POSIX walk, one object a concern, each in its own file: the tree of directories
// (dir_tree), the rules for entering one (WalkRules, walk_rules), the descriptors
// (DescriptorCache, descriptor_cache), the workers that read ahead with their start and join
// (ReadAhead, read_ahead), and the walk the logic sees with its listings (PosixWalk, listing).
//
// How the threads share it
//
// The walk itself is one ordered consumer: it alone prints, so the order of what it prints is
// its own, whatever the timing. Workers read directories ahead of it, the earliest in the
// walk's order first, and keep what they read until the walk comes to it, within a window of
// directories and bytes.
//
// A directory (Dir) passes through these states, in its atomic Is, which ReadAhead alone
// changes:
//   Queued   known from its parent's listing. A worker (under the workers' lock) or the walk
//            (with no lock) takes it by compare-and-swap to Reading; whoever wins reads it.
//   Reading  being read. A worker publishes Read, ForWalk, Failed or Skipped with a release
//            store once it has spliced its subdirectories into the pending list; the walk
//            waits for that (a spin, then a futex wait on handed_).
//   Read     read ahead: Entries, Bytes, Subdirs, Inode, Error and Fd are the walk's from here.
//   ForWalk  a worker handed it back (too large to keep, or a limit of the moment: EMFILE,
//            ENOMEM, no memory for its entries): the walk reads it itself.
//   Failed   could not be opened; Error says why. Skipped: must not be entered.
//   Taken    the walk has it (read ahead, or read by the walk itself, Reading until its
//            listing is through). Done: the walk is through with it and all below it.
// Only the thread that set Reading writes a directory's fields until it publishes; after the
// walk takes a directory, only the walk touches it, apart from the atomics below. Memory goes
// back to the worker that allocated it (ReadAhead's Returned, one per worker): the walk pushes
// a directory's read buffers there once through its files, and the directories below one it
// is through with; the worker frees them between two reads.
//
// Who owns what:
//   WalkRules        root, mounts below it, trusted indexes, the root's device, mount and
//                    inode: set by the walk before the first worker starts, then read only.
//   DescriptorCache  each Dir's Fd, Claims and Pins (atomics, any thread), the ring of
//                    descriptors left to close (one writer, the walk; any reader), and whether
//                    closes are left to workers (the walk's alone).
//   ReadAhead        each Dir's Is; its Pending links, the pending list's ends, the idle
//                    count and the window's wake-up under the workers' lock; the window's
//                    counts, the stop, the futex word and the read counts as atomics; the
//                    threads, their count and the walk's own read counts the walk's alone.
//   PosixWalk        the roots and the walk's read buffers: the walk's alone. Once ReadAhead
//                    has joined its workers, it frees the trees and closes what they hold.
//
// Descriptors: a directory read stays open (Fd) while uses of it are still to come (Claims):
// the walk's own file pass, and one open of each subdirectory. The last claim let go closes
// it. A worker about to open below a directory pins it (Pins); the walk, short of
// descriptors, may drop an ancestor no worker pins (Pins becomes -1 for good, and its Fd is
// closed): its subdirectories are then the walk's, reached again by path from the root, each
// step checked against the inode it had. The walk takes the workers' lock only to splice
// what it read itself, and to wake workers waiting for room or for work.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "descriptor_cache.h"
#include "dir_tree.h"
#include "posix_layer.h"
#include "read_ahead.h"
#include "walk_rules.h"

namespace marrowby::posix {

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes, int workers, int maxWorkers, std::size_t window)
      : rules_(std::move(root), std::move(belowRoot), trustIndexes),
        descriptors_(rules_),
        reads_(rules_, descriptors_, workers, maxWorkers, window),
        targetName_(std::move(targetName)) {}
  ~PosixWalk() override;
  PosixWalk(const PosixWalk&) = delete;
  PosixWalk& operator=(const PosixWalk&) = delete;

  const std::string& Root() const override { return rules_.Root(); }
  const std::string& TargetName() const override { return targetName_; }
  // Names are bytes, compared exactly in any case.
  bool TargetNameExact() const override { return true; }
  char Separator() const override { return '/'; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override;

  const WalkRules& Rules() const { return rules_; }
  DescriptorCache& Descriptors() { return descriptors_; }
  ReadAhead& Reads() { return reads_; }
  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buffer);

 private:
  WalkRules rules_;
  DescriptorCache descriptors_;
  ReadAhead reads_;
  std::string targetName_;
  std::vector<Dir*> roots_;
  std::vector<std::unique_ptr<char[]>> buffers_;
};

}  // namespace marrowby::posix
