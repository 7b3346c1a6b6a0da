// The seam below the walk's engine: what one platform's directories are to it. The engine
// (read_ahead.h) decides the order, the window and the hand-over; a source only opens, reads and
// looks, for the walk and its workers alike, and holds no state of the walk's order.
#pragma once

#include <cstddef>

#include "walk/dir_tree.h"
#include "walk/walk_plan.h"

namespace marrowby::walk {

class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  // Opens dir below its parent's open handle, if it is the walk's to enter and still the one it
  // was (dir.Id, where set): Taken with handle open and dir.Id set, Skipped, or Failed with
  // dir.Error.
  virtual State Open(Dir& dir, DirHandle parent, DirHandle& handle) = 0;
  // Opens dir again from the walk's root, each step checked against the id it had; kNoHandle
  // with error where it cannot.
  virtual DirHandle Reach(const Dir& dir, int& error) = 0;
  // Reads the directory's next entries into buffer as the source keeps them: the bytes, 0 at
  // its end, or negative with error.
  virtual long Read(DirHandle handle, char* buffer, std::size_t size, int& error) = 0;
  // How many entries of one read Sort examines: those a walk compares, where listed ids are
  // not trusted.
  virtual std::size_t ToExamine(const char* records, std::size_t size) = 0;
  // Makes the subdirectories of a read kept in chunk dir's children (MakeChild), and examines
  // the entries ToExamine counted into the chunk's Seen records; false when memory ran out.
  virtual bool Sort(Dir& dir, DirHandle handle, Chunk& chunk) = 0;
  // Whether dir's name in its parent, open as parent, still leads to dir on the walk's volume.
  virtual bool StillThere(const Dir& dir, DirHandle parent) = 0;
  // A handle of its own to the same directory, for a look ahead; kNoHandle where none is made.
  virtual DirHandle Duplicate(DirHandle handle) = 0;
  // Looks name up below directory, so that the walk's own look later finds it known.
  virtual void LookUp(DirHandle directory, const char* name) = 0;
  // Whether the read this thread just made waited (for a disk or a server), since it last
  // asked.
  virtual bool Waited() = 0;
  virtual void Close(DirHandle handle) = 0;
  // Whether an error is a limit of the moment (handles, memory), not the directory's verdict.
  virtual bool MomentaryLimit(int error) const = 0;
  // Whether an error says the process has no handle left to open with.
  virtual bool OutOfHandles(int error) const = 0;
  // What was freed and the allocator still keeps goes back to the system, where memory is
  // limited and the workers' share shrinks.
  virtual void GiveFreedMemoryBack() {}
  // Once, with the root open and before the first worker starts.
  virtual void BeforeWorkers(DirHandle root, const WalkPlan& plan) {
    static_cast<void>(root);
    static_cast<void>(plan);
  }
};

}  // namespace marrowby::walk
