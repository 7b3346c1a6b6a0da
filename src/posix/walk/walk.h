// The POSIX walk over the walk's engine (src/walk/): the rules for entering a directory
// (WalkRules, walk_rules), the directory source the engine reads through (PosixSource,
// posix_source), what memory the walk may take (memory_left), and the walk the logic sees with
// its listings (PosixWalk, listing). How the threads share the engine's state is at the top of
// src/walk/read_ahead.h, and only there; the rules are set by the walk before the first worker
// starts, then only read.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "posix_layer.h"
#include "posix_source.h"
#include "walk/handle_cache.h"
#include "walk/read_ahead.h"
#include "walk/walk_plan.h"
#include "walk_rules.h"

namespace marrowby::posix {

struct LookerPool;

// What the walk and its workers share; freed by the last of them to let go.
struct WalkCore {
  WalkCore(std::string root, std::unordered_set<std::string> belowRoot, bool trustIndexes,
           const walk::WalkPlan& plan)
      : Rules(std::move(root), std::move(belowRoot), trustIndexes),
        Source(Rules),
        Handles(Source),
        Reads(Source, Handles, plan, &WalkCore::Free, this) {}
  static void Free(void* core) { delete static_cast<WalkCore*>(core); }

  WalkRules Rules;
  PosixSource Source;
  walk::HandleCache Handles;
  walk::ReadAhead Reads;
};

// What holds for every directory of one walk.
class PosixWalk : public Walk {
 public:
  PosixWalk(std::string root, std::string targetName, std::unordered_set<std::string> belowRoot,
            bool trustIndexes, const walk::WalkPlan& plan, std::vector<MountPoint> mounts = {},
            std::shared_ptr<const KnownTarget> known = nullptr)
      : core_(new WalkCore(std::move(root), std::move(belowRoot), trustIndexes, plan)),
        memory_(plan.Memory),
        targetName_(std::move(targetName)),
        mounts_(std::move(mounts)),
        known_(std::move(known)) {}
  ~PosixWalk() override {
    EndLookers();
    core_->Reads.Leave();
  }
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
  // Under a memory limit the workers give way first; then what the memory cgroup leaves is
  // looked at as the logic holds more.
  bool Holding(std::uint64_t bytes) override;
  // lstat of the name, on the walk's mount; a look that fails but for ENOENT or ENOTDIR
  // tells nothing.
  bool StillLeadsTo(const std::string& name, const FileIdentity& identity) override;
  // Shared among threads kept for the looks (looks.cpp), the caller's among them; each waits
  // for the kernel alone.
  void StillLeadTo(const std::vector<NameLook>& looks, std::vector<char>& leads) override;
  // Before its own reads and looks, and before it waits for a worker.
  bool BeforeWaiting(void (*ready)(void*), void* context) override;

  // On ntfs-3g, where a separate short name counts as a link: a target, and whether its own
  // short name was taken off its count.
  void CountShortNames(const Node& target, bool ownShortName);
  // How many names the count holds beside a match in the directory that are no links: its
  // separate short name, taken off once for the file.
  std::uint32_t ShortNamesBeside(int directory, const char* name, const Node& match);

  const WalkRules& Rules() const { return core_->Rules; }
  walk::ReadAhead& Reads() { return core_->Reads; }

 private:
  // The threads of StillLeadTo, told to go.
  void EndLookers();

  WalkCore* core_;                 // let go of, not freed, by the walk's end
  LookerPool* lookers_ = nullptr;  // started at the first batch large enough
  std::uint64_t memory_;
  std::uint64_t lookedAt_ = 0;  // what the logic held when the cgroup was last looked at
  bool groupLimited_ = true;    // till a look finds no memory cgroup limit
  std::string targetName_;
  std::vector<MountPoint> mounts_;  // as the walk found them, for the targets that join it
  // What the file system read of the file it reports on now, which may be one that joins.
  std::shared_ptr<const KnownTarget> known_;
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
// What the memory cgroup leaves, the one limit that ends the process rather than refuse an
// allocation; UINT64_MAX where none limits it.
std::uint64_t GroupMemoryLeft();

}  // namespace marrowby::posix
