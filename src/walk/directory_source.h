// The seam below the walk's engine: what one platform's directories are to it. The engine
// (read_ahead.h) decides the order, the window and the hand-over; a source only opens, reads and
// looks, for the walk and its workers alike, and holds no state of the walk's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "walk/dir_tree.h"
#include "walk/walk_plan.h"

namespace marrowby::walk {

// One entry as a source lists it.
struct Entry {
  const char* Name = "";    // ends with a NUL
  std::uint64_t Index = 0;  // as listed
  bool IsDirectory = false;
  bool IsLink = false;
};

// The one rule for which entries are subdirectories to walk, for the workers and the walk alike:
// a link to a directory is never entered (whether one may be entered is the source's Open to
// say).
inline bool IsSubdirectory(const Entry& entry) {
  return entry.IsDirectory && !entry.IsLink && !IsDot(entry.Name);
}

// Which entries are examined where listed ids are not trusted: those the walk compares.
inline bool IsExamined(const Entry& entry) {
  return !entry.IsDirectory && !IsDot(entry.Name);
}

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
  // How many entries of one read Sort examines (SortRead, records.h).
  virtual std::size_t ToExamine(const char* records, std::size_t size) = 0;
  // Makes the subdirectories of a read kept in chunk dir's children and examines what the walk
  // compares (SortRead, records.h); false when memory ran out.
  virtual bool Sort(Dir& dir, DirHandle handle, Chunk& chunk) = 0;
  // Looks up an entry of directory the listing left untyped, writes its type into its record
  // and entry, and what the look found (or its error) into found.
  virtual void Resolve(DirHandle directory, char* record, Entry& entry, Seen& found) = 0;
  // Whether listed ids stand for what the names lead to, so that no entry is examined.
  virtual bool TrustsIds() const = 0;
  // Examines an entry of directory where listed ids are not trusted: what its name leads to
  // now, or seen.Error.
  virtual void Examine(DirHandle directory, const Entry& entry, Seen& seen) = 0;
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
  // Starts a worker running entry(argument) with a stack of about stack bytes, never joined;
  // false where none is made (the walk then reads with the workers it has).
  virtual bool StartWorker(void (*entry)(void*), void* argument, std::size_t stack);
  // Once, with the root open and before the first worker starts.
  virtual void BeforeWorkers(DirHandle root, const WalkPlan& plan) {
    static_cast<void>(root);
    static_cast<void>(plan);
  }
};

}  // namespace marrowby::walk
