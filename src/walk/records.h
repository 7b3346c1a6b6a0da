// What the engine does with one read's records, written once over each platform's record
// format. Records is the platform's decoder, inlined into every loop over entries:
//   static bool Decode(char* records, std::size_t& offset, Entry& entry)
// decodes the record at offset into entry and moves offset past it; false where the listing
// left the entry's type out (the source's Resolve then looks it up).
#pragma once

#include <cstddef>
#include <cstring>

#include "walk/dir_tree.h"
#include "walk/directory_source.h"

namespace marrowby::walk {

// How many entries of one read SortRead examines: all but subdirectories, where listed ids are
// not trusted (an untyped entry counts, whatever it turns out to be).
template <class Records>
std::size_t CountToExamine(const DirectorySource& source, const char* records, std::size_t size) {
  std::size_t toExamine = 0;
  if (!source.TrustsIds()) {
    for (std::size_t offset = 0; offset < size;) {
      Entry entry;
      Records::Decode(const_cast<char*>(records), offset, entry);
      toExamine += IsSubdirectory(entry) ? 0 : 1;
    }
  }
  return toExamine;
}

// Makes the subdirectories of a read kept dir's children, in their listed order, and where
// listed ids are not trusted examines the entries the walk compares into the chunk's Seen
// records. The kept records are the ones typed, so that the walk sees what the workers saw; an
// entry looked up for its type is examined by that one look. False when memory ran out.
template <class Records>
bool SortRead(DirectorySource& source, Dir& dir, DirHandle handle, Chunk& chunk) {
  const bool examine = !source.TrustsIds();
  std::size_t examined = 0;
  Seen found;
  for (std::size_t offset = 0; offset < chunk.Size;) {
    char* record = chunk.Data() + offset;
    Entry entry;
    const bool looked = !Records::Decode(chunk.Data(), offset, entry);
    if (looked) {
      source.Resolve(handle, record, entry, found);
    }
    if (IsSubdirectory(entry)) {
      if (MakeChild(dir, entry.Name, std::strlen(entry.Name)) == nullptr) {
        return false;
      }
      continue;
    }
    if (examine && IsExamined(entry)) {
      Seen& seen = *chunk.SeenAt(examined++);
      if (looked) {
        seen = found;
      } else {
        seen = Seen{};
        source.Examine(handle, entry, seen);
      }
    }
  }
  chunk.SeenCount = examined;
  return true;
}

}  // namespace marrowby::walk
