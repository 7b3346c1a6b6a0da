// The store of the names --all holds while the walk goes: each file of more than one name met,
// found again by its index and device, with its names in the order found. Names live in small
// blocks, given back once none of their names is held and packed where they hold a quarter
// more than the names; what the store takes in all is told to the walk, which gives way to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "marrowby.h"

namespace marrowby {

// No slot: a link to nothing, a file or a name not held.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Small blocks: a name held long keeps its whole block, and millions are let go in any order.
constexpr std::size_t kBlockSize = 1 << 16;
// A name at least this long has a block of its own, its length the block's.
constexpr std::uint16_t kWholeBlock = 0xFFFF;

// Slots in chunks of a fixed size: growing copies nothing, and leaves no old array behind.
template <typename T>
class Slots {
 public:
  T& operator[](std::uint32_t at) { return chunks_[at / kChunk][at % kChunk]; }
  const T& operator[](std::uint32_t at) const { return chunks_[at / kChunk][at % kChunk]; }
  std::uint32_t size() const { return size_; }
  // What the slots take, every chunk whole.
  std::size_t Bytes() const { return chunks_.size() * kChunk * sizeof(T); }
  std::uint32_t Add() {
    if (size_ % kChunk == 0) {
      chunks_.push_back(std::make_unique<T[]>(kChunk));
    }
    return size_++;
  }

 private:
  static constexpr std::uint32_t kChunk = 4096;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::uint32_t size_ = 0;
};

// One name held: where its bytes are, and the next name of the same file.
struct HeldName {
  std::uint32_t Block = 0;
  std::uint32_t Next = kNone;
  std::uint16_t Offset = 0;
  std::uint16_t Length = 0;  // kWholeBlock: the whole block
};

// One file of more than one name, while its names are held.
struct LinkedFile {
  std::uint64_t Index = 0;
  std::uint32_t Device = 0;          // where in the devices met
  std::uint32_t Last = kNone;        // its names in the order found, a ring from the last; a free
                                     // slot's next free slot
  std::uint32_t Under = kNone;       // its first name under the directory, which heads its report
  std::uint32_t Order = 0;           // when that name was found
  std::uint32_t LinkCount = 0;       // 0 where the slot is free
  std::uint32_t RemainingLinks = 0;  // names still to be found (none known before the walk)
};

// A file whose report is printed, known by its identity once its slot is let go.
struct ReportedFile {
  std::uint64_t Index = 0;
  std::uint32_t Device = kNone;  // kNone: an empty entry
};

// The names' bytes, in blocks: a block goes back once none of its names is held, the one being
// filled starts over, and where the blocks hold a quarter more than what is held they are packed.
struct NameBytes {
  std::vector<std::unique_ptr<char[]>> Blocks;  // null where given back
  std::vector<std::size_t> Size;
  std::vector<std::size_t> Used;
  std::vector<std::size_t> Held;     // bytes of names still held, by block
  std::vector<std::uint32_t> Spare;  // slots of blocks given back
  std::uint32_t Current = kNone;
  std::size_t Allocated = 0;
  std::size_t HeldTotal = 0;
};

struct LinkedNames {
  NameBytes Bytes;
  Slots<HeldName> Names;
  std::uint32_t FreeName = kNone;  // a free list through Next
  std::size_t LiveNames = 0;
  Slots<LinkedFile> Files;
  std::uint32_t FreeFile = kNone;  // a free list through Last
  std::vector<std::uint64_t> Devices;
  std::uint32_t LastDevice = 0;
  // Open addressing from the index to the file's slot, at most three quarters full; kNone is
  // empty, a file let go leaves kNone - 1 so that a later one is still found past it.
  std::vector<std::uint32_t> Table;
  std::size_t TableUsed = 0;
  std::size_t LiveFiles = 0;
  std::uint32_t NextOrder = 0;
  // The files reported, open-addressed and at most three quarters full: a name of one met
  // later (moved or linked there since) starts no second report.
  std::vector<ReportedFile> Reported;
  std::size_t ReportedCount = 0;
};

// The file of this identity, kNone where none is held.
std::uint32_t FindFile(LinkedNames& held, const FileIdentity& identity);
// A new file for this identity, with no name yet; its count is the identity's.
std::uint32_t AddFile(LinkedNames& held, const FileIdentity& identity);
// A copy of the name's bytes, in a slot of its own; the caller links it to its file.
std::uint32_t HoldName(LinkedNames& held, std::string_view text);
// The bytes of a name held, valid until the next name is held.
std::string_view NameAt(const LinkedNames& held, std::uint32_t name);
// Remembers that the file's report is printed; made before its slot is let go.
void MarkReported(LinkedNames& held, std::uint32_t file);
// Whether the report of the file of this identity is printed.
bool WasReported(LinkedNames& held, const FileIdentity& identity);
// Lets go of a file and its names.
void Release(LinkedNames& held, std::uint32_t file);
// What the names and their files take in all.
std::size_t Footprint(const LinkedNames& held);

}  // namespace marrowby
