// What the engine does with one read's records, written once over each platform's record
// format. Records is the platform's decoder, inlined into every loop over entries:
//   static bool Decode(char* records, std::size_t& offset, Entry& entry)
// decodes the record at offset into entry and moves offset past it; false where the listing
// left the entry's type out (the source's Resolve then looks it up).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "walk/dir_tree.h"
#include "walk/directory_source.h"

namespace marrowby::walk {

// A read's examinations are offered in pieces only where they are at least this many: fewer
// cost less to examine than to hand over.
constexpr std::size_t kLeastShared = 4 * kPieceEntries;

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

// Examines one piece of a chunk offered in pieces: its entries to compare from its first
// record on, but those the look for their type examined already.
template <class Records>
void ExaminePiece(DirectorySource& source, Chunk& chunk, std::uint32_t piece) {
  std::size_t at = static_cast<std::size_t>(piece) * kPieceEntries;
  const std::size_t last = std::min(at + kPieceEntries, chunk.SeenCount);
  for (std::size_t offset = chunk.PieceAt(piece)->Offset; at < last && offset < chunk.Size;) {
    Entry entry;
    Records::Decode(chunk.Data(), offset, entry);
    if (!IsExamined(entry)) {
      continue;
    }
    Seen& seen = *chunk.SeenAt(at++);
    if (!seen.Looked) {
      source.Examine(chunk.Directory, entry, seen);
    }
  }
}

// Makes the subdirectories of a read kept dir's children, in their listed order, and where
// listed ids are not trusted examines the entries the walk compares into the chunk's Seen
// records, or, where the chunk is to be shared, marks where each of its pieces begins for
// ExaminePiece (whoever joins them examines those no worker took). The kept records are the ones
// typed, so that the walk sees what the workers saw; an entry looked up for its type is examined by
// that one look. False when memory ran out.
template <class Records>
bool SortRecords(DirectorySource& source, Dir& dir, DirHandle handle, Chunk& chunk, bool examine) {
  const bool share = examine && chunk.Share;
  std::size_t examined = 0;
  Seen found;
  for (std::size_t offset = 0; offset < chunk.Size;) {
    const std::size_t start = offset;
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
    if (examine && IsExamined(entry) && examined < chunk.SeenCapacity) {
      if (share && examined % kPieceEntries == 0) {
        chunk.PieceAt(examined / kPieceEntries)->Offset = static_cast<std::uint32_t>(start);
      }
      Seen& seen = *chunk.SeenAt(examined++);
      if (looked) {
        seen = found;
        seen.Looked = true;
      } else {
        seen = Seen{};
        if (!share) {
          source.Examine(handle, entry, seen);
        }
      }
    }
  }
  chunk.SeenCount = examined;
  chunk.Pieces = share ? static_cast<std::uint32_t>(PiecesFor(examined)) : 0;
  chunk.Directory = handle;
  chunk.Examine = &ExaminePiece<Records>;
  return true;
}

template <class Records>
bool SortRead(DirectorySource& source, Dir& dir, DirHandle handle, Chunk& chunk) {
  return SortRecords<Records>(source, dir, handle, chunk, !source.TrustsIds());
}

}  // namespace marrowby::walk
