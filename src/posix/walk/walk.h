// The POSIX walk, one object a concern, each in its own file: the tree of directories
// (dir_tree), the rules for entering one (WalkRules, walk_rules), the descriptors
// (DescriptorCache, descriptor_cache), the workers that read ahead and the hand-over
// (ReadAhead, read_ahead), how many workers and how far ahead (walk_plan), and the walk the
// logic sees with its listings (PosixWalk, listing).
//
// How the threads share it
//
// The walk itself is one ordered consumer: it alone prints, so the order of what it prints is
// its own, whatever the timing. Workers read directories ahead of it, the earliest in the
// walk's order first, and keep what they read until the walk comes to it, within a window of
// directories and of bytes (every byte a worker allocated counts until it is freed).
//
// The hand-over. A directory's Stage (dir_tree.h's State) is changed by ReadAhead alone:
//   Queued     known from its parent's listing. A worker (under the workers' lock) takes it by
//              compare-and-swap to Reading; the walk, needing it first, to Streaming.
//   Reading    a worker reads it: the one request out for it. The worker alone writes the
//              directory's fields until it publishes Read, ForWalk, Failed or Skipped with a
//              release store, after splicing its subdirectories into the pending list; the
//              walk waits for that (a spin, then a futex wait on handed_).
//   Read       read ahead: Entries, Bytes, Subdirs, Inode, Error and Fd are the walk's from
//              here. It keeps a claim on its parent until the walk takes it: unless a worker
//              opened it by its name moments ago (kFreshOpenNanoseconds), the walk looks once
//              more that its name there leads to it on the walk's mount, and where it does not,
//              lets go of it all (Stale) and opens what the name leads to now, as it would
//              alone. Where such looks wait for a server, workers look the names of a
//              directory's subdirectories up as the walk takes it (LookAhead), so that the
//              walk's own looks find them fresh. (The path the system keeps for an open
//              directory cannot stand in there: a server's rename is not in it.)
//   ForWalk    handed back (too large to keep, short of room or memory, a limit of the
//              moment: EMFILE, ENOMEM): the walk reads it itself.
//   Failed     could not be opened; Error says why. Skipped: must not be entered.
//   Streaming  the walk reads it itself, as it goes through its files.
//   Taken      the walk goes through its files, or is through them and in its subdirectories.
//   Done       the walk is through with it and all below it.
// After the walk takes a directory only the walk touches it, apart from the atomics below.
// Memory goes back to the worker that allocated it (ReadAhead's ToFree, one per worker): the
// walk pushes a directory's read buffers there once through its files (it frees them itself
// where the window's bytes run short), and the directories below one it is through with; the
// worker frees them between two reads.
//
// Who owns what:
//   WalkRules        root, mounts below it, trusted indexes, the root's device, mount and
//                    inode: set by the walk before the first worker starts, then read only.
//   DescriptorCache  each Dir's Fd, Claims and Pins (atomics, any thread), the ring of
//                    descriptors left to close (one writer, the walk; any reader), and whether
//                    closes are left to workers (the walk's alone).
//   ReadAhead        each Dir's Stage; its Pending links, the pending list's ends, the idle
//                    count and the names to look up ahead under the workers' lock (the
//                    compiler checks it: GUARDED_BY); the
//                    window's counts, the stop, the futex words and the read counts as
//                    atomics; the worker count, the roots and the stale directories the
//                    walk's alone. Error is the reader's until it publishes, then the walk's.
//   PosixWalk        the walk's read buffers: the walk's alone.
//
// The end. Workers are never joined: the walk's end sets the stop, wakes them, waits only for
// those between two reads (awake_: gone in a moment, and none must outlive the process's own
// end) and lets go; each worker lets go as it leaves, and the last one out frees the trees and
// closes what they hold. So neither an early end nor the normal one waits for a worker still
// inside a read (a hung server's directory keeps only that thread).
//
// Descriptors: a directory read stays open (Fd) while uses of it are still to come (Claims):
// the walk's own file pass, and one open of each subdirectory (held, for one read ahead, until
// the walk has taken it). The last claim let go closes it. A worker about to open below a
// directory pins it (Pins); the walk, short of descriptors, may drop an ancestor no worker
// pins (Pins becomes -1 for good, and its Fd is closed): its subdirectories are then the
// walk's, reached again by path from the root, each step checked against the inode it had.
// The walk takes the workers' lock only to splice what it read itself, and to wake workers
// waiting for room or for work.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "descriptor_cache.h"
#include "dir_tree.h"
#include "posix_layer.h"
#include "read_ahead.h"
#include "walk_plan.h"
#include "walk_rules.h"

namespace marrowby::posix {

// What the walk and its workers share; freed by the last of them to let go.
struct WalkCore {
  WalkCore(std::string root, std::unordered_set<std::string> belowRoot, bool trustIndexes,
           const WalkPlan& plan)
      : Rules(std::move(root), std::move(belowRoot), trustIndexes),
        Descriptors(Rules),
        Reads(Rules, Descriptors, plan, &WalkCore::Free, this) {}
  static void Free(void* core) { delete static_cast<WalkCore*>(core); }

  WalkRules Rules;
  DescriptorCache Descriptors;
  ReadAhead Reads;
};

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes, const WalkPlan& plan, std::vector<MountPoint> mounts = {})
      : core_(new WalkCore(std::move(root), std::move(belowRoot), trustIndexes, plan)),
        targetName_(std::move(targetName)),
        mounts_(std::move(mounts)) {}
  ~PosixWalk() override { core_->Reads.Leave(); }
  PosixWalk(const PosixWalk&) = delete;
  PosixWalk& operator=(const PosixWalk&) = delete;

  const std::string& Root() const override { return core_->Rules.Root(); }
  const std::string& TargetName() const override { return targetName_; }
  // Names are bytes, compared exactly in any case.
  bool TargetNameExact() const override { return true; }
  char Separator() const override { return '/'; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override;
  // A target whose walk starts at this root; the listing's numbers, trusted or not from the
  // first target's own entry, hold for the whole file system.
  bool Join(const TargetPath& target, std::string& name, bool& exact,
            std::string& shownRoot) override;
  // Workers examine every entry they read ahead, so that the walk only looks up what they found.
  void IdentifyEveryFile() override;

  // On ntfs-3g, where a separate short name counts as a link: a target, and whether its own
  // short name was taken off its count.
  void CountShortNames(const Node& target, bool ownShortName);
  // How many names the count holds beside a match in the directory that are no links: its
  // separate short name, taken off once for the file.
  std::uint32_t ShortNamesBeside(int directory, const char* name, const Node& match);

  const WalkRules& Rules() const { return core_->Rules; }
  ReadAhead& Reads() { return core_->Reads; }
  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buffer);

 private:
  WalkCore* core_;  // let go of, not freed, by the walk's end
  std::string targetName_;
  std::vector<MountPoint> mounts_;  // as the walk found them, for the targets that join it
  std::vector<std::unique_ptr<char[]>> buffers_;
  // On ntfs-3g, each target and whether its separate short name was taken off its count.
  struct ShortNameTarget {
    Node File;
    bool Counted = false;
  };
  std::vector<ShortNameTarget> shortNameTargets_;
  // Where every file is identified on ntfs-3g: each file's separate short name is taken off
  // once, however many of its names the walk meets.
  bool everyShortName_ = false;
  std::unordered_set<std::uint64_t> shortNamesTaken_;
};

// What memory the walk may still take (the memory cgroup's, the address space's); 0 where
// nothing limits it.
std::uint64_t MemoryLeft();

}  // namespace marrowby::posix
