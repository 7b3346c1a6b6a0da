/*
 * Finds files by index and device through an open-addressed table of slot numbers, and keeps
 * copies of their names in shared blocks that are refilled, given back or packed as names go. A
 * file is added when a lookup finds none; its names are held one by one and linked by the caller
 * into a ring through Next, and release puts their slots and the file's on free lists. Files
 * already reported stay in a second table after their slots are reused. Both tables must keep an
 * empty entry, since that is what ends a search for something absent.
 */
#include "held_names.h"

#include <algorithm>

namespace marrowby {

namespace {

// Not a slot number either, so it must be ruled out before an entry is used to index the files.
constexpr std::uint32_t kGone = kNone - 1;

// Scales the upper 32 bits of the product to 0..size-1, so a table may have any size below 2^32.
// Index 1 in a table of 1024: mixed is 0x9E3779B9, and its top ten bits give 632. The place
// depends on the size, so a table that changes size must be filled anew.
std::size_t Spread(std::uint64_t index, std::size_t size) {
  const std::uint64_t mixed = (index * 0x9E3779B97F4A7C15ull) >> 32;
  return static_cast<std::size_t>((mixed * size) >> 32);
}

std::size_t Slot(const LinkedNames& held, std::uint64_t index) {
  return Spread(index, held.Table.size());
}

std::size_t Following(std::size_t at, std::size_t size) {
  return at + 1 == size ? 0 : at + 1;
}

std::size_t Following(const LinkedNames& held, std::size_t at) {
  return Following(at, held.Table.size());
}

// Where the device is among those met, kNone where it is none of them.
std::uint32_t FindDevice(LinkedNames& held, std::uint64_t device) {
  // The bound also covers the start, when LastDevice is 0 and no device is known yet.
  if (held.LastDevice < held.Devices.size() && held.Devices[held.LastDevice] == device) {
    return held.LastDevice;
  }
  const auto found = std::find(held.Devices.begin(), held.Devices.end(), device);
  if (found == held.Devices.end()) {
    return kNone;
  }
  held.LastDevice = static_cast<std::uint32_t>(found - held.Devices.begin());
  return held.LastDevice;
}

}  // namespace

std::uint32_t FindFile(LinkedNames& held, const FileIdentity& identity) {
  // With no entries the search below would read past the table.
  if (held.Table.empty()) {
    return kNone;
  }
  const std::uint32_t device = FindDevice(held, identity.Device);
  if (device == kNone) {
    return kNone;
  }
  for (std::size_t at = Slot(held, identity.FileIndex);; at = Following(held, at)) {
    const std::uint32_t file = held.Table[at];
    if (file == kNone) {
      return kNone;
    }
    if (file != kGone && held.Files[file].Index == identity.FileIndex &&
        held.Files[file].Device == device) {
      return file;
    }
  }
}

namespace {

// The file's Index must be set already. No search is made for the same file, so one already in the
// table would be entered twice.
void Insert(LinkedNames& held, std::uint32_t file) {
  for (std::size_t at = Slot(held, held.Files[file].Index);; at = Following(held, at)) {
    if (held.Table[at] == kNone || held.Table[at] == kGone) {
      // An entry marked kGone was counted when first filled, and is not counted again on reuse.
      held.TableUsed += held.Table[at] == kNone ? 1 : 0;
      held.Table[at] = file;
      return;
    }
  }
}

// The table made anew from the files, at most half full; the old one goes first, since the files
// themselves say what is in it.
void Rebuild(LinkedNames& held) {
  // The one added is the file about to be inserted, not yet in LiveFiles: 1000 files give 2002
  // entries.
  const std::size_t size = std::max<std::size_t>(1024, (held.LiveFiles + 1) * 2);
  std::vector<std::uint32_t>().swap(held.Table);
  held.Table.assign(size, kNone);
  held.TableUsed = 0;
  for (std::uint32_t file = 0; file < held.Files.size(); ++file) {
    if (held.Files[file].LinkCount != 0) {
      Insert(held, file);
    }
  }
}

// Room for one more file, counting what was let go.
void MakeRoom(LinkedNames& held) {
  // TableUsed includes the kGone entries, which a rebuild drops. With 1024 entries 768 may be
  // used, and the next file brings the rebuild; an empty table gets its first entries here too.
  if ((held.TableUsed + 1) * 4 > held.Table.size() * 3) {
    Rebuild(held);
  }
}

// The file must be in the table, as nothing else ends this loop. TableUsed stays as it is, since
// the entry still lengthens searches.
void Unlink(LinkedNames& held, std::uint32_t file) {
  for (std::size_t at = Slot(held, held.Files[file].Index);; at = Following(held, at)) {
    if (held.Table[at] == file) {
      held.Table[at] = kGone;
      return;
    }
  }
}

std::size_t LengthOf(const NameBytes& bytes, const HeldName& at) {
  return at.Length == kWholeBlock ? bytes.Size[at.Block] : at.Length;
}

}  // namespace

std::string_view NameAt(const LinkedNames& held, std::uint32_t name) {
  const HeldName& at = held.Names[name];
  return {held.Bytes.Blocks[at.Block].get() + at.Offset, LengthOf(held.Bytes, at)};
}

namespace {

// A spare slot comes back with its Held already at zero, so only the other figures are set.
std::uint32_t NewBlock(NameBytes& bytes, std::size_t size) {
  std::uint32_t block = 0;
  if (!bytes.Spare.empty()) {
    block = bytes.Spare.back();
    bytes.Spare.pop_back();
  } else {
    block = static_cast<std::uint32_t>(bytes.Blocks.size());
    bytes.Blocks.emplace_back();
    bytes.Size.push_back(0);
    bytes.Used.push_back(0);
    bytes.Held.push_back(0);
  }
  bytes.Blocks[block] = std::make_unique_for_overwrite<char[]>(size);
  bytes.Size[block] = size;
  bytes.Allocated += size;
  bytes.Used[block] = 0;
  return block;
}

// A full block refuses even an empty name, whose offset of 65536 would not fit in 16 bits.
bool Fits(const NameBytes& bytes, std::string_view text) {
  return bytes.Current != kNone && bytes.Used[bytes.Current] < kBlockSize &&
         bytes.Used[bytes.Current] + text.size() <= kBlockSize;
}

// Where the next name's bytes go: the block being filled, a new one where it has no room.
HeldName PlaceBytes(NameBytes& bytes, std::string_view text) {
  HeldName name;
  if (text.size() >= kWholeBlock) {
    name.Block = NewBlock(bytes, text.size());
    name.Length = kWholeBlock;
  } else {
    if (!Fits(bytes, text)) {
      bytes.Current = NewBlock(bytes, kBlockSize);
    }
    name.Block = bytes.Current;
    name.Offset = static_cast<std::uint16_t>(bytes.Used[bytes.Current]);
    name.Length = static_cast<std::uint16_t>(text.size());
  }
  std::copy(text.begin(), text.end(), bytes.Blocks[name.Block].get() + name.Offset);
  bytes.Used[name.Block] += text.size();
  bytes.Held[name.Block] += text.size();
  bytes.HeldTotal += text.size();
  return name;
}

// Packs every name held into new blocks, a block at a time: each old block goes back once its
// names are moved, so that packing never holds the names twice. The table is let go meanwhile,
// to make room for the list of names.
void Pack(LinkedNames& held) {
  // Names are reached only through their files' rings, so a name just held must be linked before
  // the next is held, or packing loses its bytes.
  std::vector<std::uint32_t>().swap(held.Table);
  std::vector<std::uint32_t> byBlock;  // each name held
  byBlock.reserve(held.LiveNames);
  for (std::uint32_t file = 0; file < held.Files.size(); ++file) {
    const std::uint32_t last = held.Files[file].Last;
    // LinkCount is tested because in a free slot Last is the next free slot, not a name.
    if (held.Files[file].LinkCount == 0 || last == kNone) {
      continue;
    }
    std::uint32_t name = last;
    do {
      name = held.Names[name].Next;
      byBlock.push_back(name);
    } while (name != last);
  }
  std::sort(byBlock.begin(), byBlock.end(), [&](std::uint32_t a, std::uint32_t b) {
    return held.Names[a].Block < held.Names[b].Block;
  });
  NameBytes packed;
  for (std::size_t i = 0; i < byBlock.size(); ++i) {
    HeldName& at = held.Names[byBlock[i]];
    const std::uint32_t block = at.Block;
    const HeldName moved = PlaceBytes(packed, NameAt(held, byBlock[i]));
    // Next is left alone, as the moved copy has none and would break the ring. Length stays right,
    // for a long name gets a block of its own again.
    at.Block = moved.Block;
    at.Offset = moved.Offset;
    if (i + 1 == byBlock.size() || held.Names[byBlock[i + 1]].Block != block) {
      held.Bytes.Blocks[block].reset();
    }
  }
  held.Bytes = std::move(packed);
  byBlock = std::vector<std::uint32_t>();
  Rebuild(held);
}

}  // namespace

std::uint32_t HoldName(LinkedNames& held, std::string_view text) {
  NameBytes& bytes = held.Bytes;
  // Packing is weighed only when a new block would be needed, and two blocks of slack spare a
  // small store. With 1 MiB held the limit is 22 blocks. The text must not lie in the store
  // itself, as packing frees the old blocks.
  if (!Fits(bytes, text) &&
      bytes.Allocated > bytes.HeldTotal + bytes.HeldTotal / 4 + 2 * kBlockSize) {
    Pack(held);
  }
  HeldName name = PlaceBytes(bytes, text);
  std::uint32_t slot = held.FreeName;
  if (slot != kNone) {
    held.FreeName = held.Names[slot].Next;
  } else {
    slot = held.Names.Add();
  }
  held.Names[slot] = name;
  ++held.LiveNames;
  return slot;
}

std::size_t Footprint(const LinkedNames& held) {
  return held.Bytes.Allocated + held.Names.Bytes() + held.Files.Bytes() +
         held.Table.size() * sizeof(std::uint32_t) + held.Reported.size() * sizeof(ReportedFile);
}

namespace {

// Entries are never removed, so the first empty one ends both this search and a lookup.
void InsertReported(std::vector<ReportedFile>& table, const ReportedFile& entry) {
  for (std::size_t at = Spread(entry.Index, table.size());; at = Following(at, table.size())) {
    if (table[at].Device == kNone) {
      table[at] = entry;
      return;
    }
  }
}

}  // namespace

void MarkReported(LinkedNames& held, std::uint32_t file) {
  std::vector<ReportedFile>& table = held.Reported;
  // Grows when the 769th file comes to a table of 1024, and makes the first table when there is
  // none.
  if ((held.ReportedCount + 1) * 4 > table.size() * 3) {
    std::vector<ReportedFile> grown(std::max<std::size_t>(1024, table.size() * 2));
    for (const ReportedFile& entry : table) {
      if (entry.Device != kNone) {
        InsertReported(grown, entry);
      }
    }
    table.swap(grown);
  }
  InsertReported(table, {held.Files[file].Index, held.Files[file].Device});
  ++held.ReportedCount;
}

bool WasReported(LinkedNames& held, const FileIdentity& identity) {
  const std::vector<ReportedFile>& table = held.Reported;
  if (table.empty()) {
    return false;
  }
  const std::uint32_t device = FindDevice(held, identity.Device);
  if (device == kNone) {
    return false;
  }
  for (std::size_t at = Spread(identity.FileIndex, table.size());;
       at = Following(at, table.size())) {
    if (table[at].Device == kNone) {
      return false;
    }
    if (table[at].Index == identity.FileIndex && table[at].Device == device) {
      return true;
    }
  }
}

void Release(LinkedNames& held, std::uint32_t file) {
  LinkedFile& linked = held.Files[file];
  NameBytes& bytes = held.Bytes;
  if (linked.Last != kNone) {
    // The ring opened after the last name, so that the first comes first.
    std::uint32_t name = held.Names[linked.Last].Next;
    // Without this the walk would go round the ring without end.
    held.Names[linked.Last].Next = kNone;
    while (name != kNone) {
      HeldName& at = held.Names[name];
      const std::size_t length = LengthOf(bytes, at);
      bytes.Held[at.Block] -= length;
      bytes.HeldTotal -= length;
      // The block being filled is kept and refilled from its start; any other goes back, and its
      // number waits in Spare.
      if (bytes.Held[at.Block] == 0 && at.Block == bytes.Current) {
        bytes.Used[at.Block] = 0;
      } else if (bytes.Held[at.Block] == 0) {
        bytes.Allocated -= bytes.Size[at.Block];
        bytes.Blocks[at.Block].reset();
        bytes.Used[at.Block] = 0;
        bytes.Spare.push_back(at.Block);
      }
      const std::uint32_t next = at.Next;
      --held.LiveNames;
      at.Next = held.FreeName;
      held.FreeName = name;
      name = next;
    }
  }
  // Needs the file's Index, so it comes before the slot is cleared.
  Unlink(held, file);
  // Clearing sets LinkCount to 0, by which rebuilding and packing pass over the slot.
  linked = LinkedFile();
  linked.Last = held.FreeFile;
  held.FreeFile = file;
  --held.LiveFiles;
}

// The caller must have found no such file, and the identity's LinkCount must not be 0, or the next
// rebuild would drop the file from the table.
std::uint32_t AddFile(LinkedNames& held, const FileIdentity& identity) {
  // Comes before the slot is filled in: a rebuild after that would insert the file, and Insert
  // below would do so again.
  MakeRoom(held);
  std::uint32_t file = held.FreeFile;
  if (file != kNone) {
    held.FreeFile = held.Files[file].Last;
  } else {
    file = held.Files.Add();
  }
  std::uint32_t device = FindDevice(held, identity.Device);
  if (device == kNone) {
    device = static_cast<std::uint32_t>(held.Devices.size());
    held.Devices.push_back(identity.Device);
  }
  LinkedFile& linked = held.Files[file];
  linked = LinkedFile();
  linked.Index = identity.FileIndex;
  linked.Device = device;
  linked.LinkCount = identity.LinkCount;
  linked.RemainingLinks = identity.LinkCount;
  Insert(held, file);
  ++held.LiveFiles;
  return file;
}

}  // namespace marrowby
