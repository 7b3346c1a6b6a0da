// The POSIX directory source below the walk's engine: getdents64 and openat/statx, the walk's
// rules for what it enters, and what the process must do once before its workers start.
#pragma once

#include <dirent.h>

#include <cstddef>

#include "walk/directory_source.h"
#include "walk_rules.h"

namespace marrowby::posix {

// getdents64's records, as the engine reads them.
struct DirentRecords {
  static bool Decode(char* records, std::size_t& offset, walk::Entry& entry) {
    const auto* record = reinterpret_cast<const struct dirent64*>(records + offset);
    offset += record->d_reclen;
    entry.Name = record->d_name;
    entry.Index = record->d_ino;
    entry.IsDirectory = record->d_type == DT_DIR;
    entry.IsLink = record->d_type == DT_LNK;
    return record->d_type != DT_UNKNOWN;
  }
};

class PosixSource : public walk::DirectorySource {
 public:
  explicit PosixSource(WalkRules& rules) : rules_(rules) {}

  State Open(Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) override;
  walk::DirHandle Reach(const Dir& dir, int& error) override;
  long Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) override;
  std::size_t ToExamine(const char* records, std::size_t size) override;
  bool Sort(Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) override;
  void Resolve(walk::DirHandle directory, char* record, walk::Entry& entry,
               walk::Seen& found) override;
  bool TrustsIds() const override { return rules_.TrustsIndexes(); }
  void Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) override;
  bool StillThere(const Dir& dir, walk::DirHandle parent) override;
  walk::DirHandle Duplicate(walk::DirHandle handle) override;
  void LookUp(walk::DirHandle directory, const char* name) override;
  bool Waited() override;
  void Close(walk::DirHandle handle) override;
  bool MomentaryLimit(int error) const override;
  bool OutOfHandles(int error) const override;
  void BeforeWorkers(walk::DirHandle root, const walk::WalkPlan& plan) override;
  void GiveFreedMemoryBack() override;

 private:
  WalkRules& rules_;
};

// A walk handle as the descriptor it is.
inline int Descriptor(walk::DirHandle handle) {
  return static_cast<int>(handle);
}

// How many descriptors the process has open.
long OpenDescriptors(long limit);

}  // namespace marrowby::posix
