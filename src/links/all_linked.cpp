// Every file under a directory that has other names, with all its names, from one walk. The walk
// does not know which files have a name under the directory until it has been through it, so
// until then it holds the names of every file of more than one name it meets; each file's are
// let go once its report is printed, and the rest once the walk has left the directory.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "reports.h"

namespace marrowby {

namespace {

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
};

constexpr std::uint32_t kGone = kNone - 1;

std::size_t Slot(const LinkedNames& held, std::uint64_t index) {
  const std::uint64_t mixed = (index * 0x9E3779B97F4A7C15ull) >> 32;
  return static_cast<std::size_t>((mixed * held.Table.size()) >> 32);
}

std::size_t Following(const LinkedNames& held, std::size_t at) {
  return at + 1 == held.Table.size() ? 0 : at + 1;
}

// Where the device is among those met, kNone where it is none of them.
std::uint32_t FindDevice(LinkedNames& held, std::uint64_t device) {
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

std::uint32_t FindFile(LinkedNames& held, const FileIdentity& identity) {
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

void Insert(LinkedNames& held, std::uint32_t file) {
  for (std::size_t at = Slot(held, held.Files[file].Index);; at = Following(held, at)) {
    if (held.Table[at] == kNone || held.Table[at] == kGone) {
      held.TableUsed += held.Table[at] == kNone ? 1 : 0;
      held.Table[at] = file;
      return;
    }
  }
}

// The table made anew from the files, at most half full; the old one goes first, since the files
// themselves say what is in it.
void Rebuild(LinkedNames& held) {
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
  if ((held.TableUsed + 1) * 4 > held.Table.size() * 3) {
    Rebuild(held);
  }
}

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

std::string_view NameAt(const LinkedNames& held, std::uint32_t name) {
  const HeldName& at = held.Names[name];
  return {held.Bytes.Blocks[at.Block].get() + at.Offset, LengthOf(held.Bytes, at)};
}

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
  std::vector<std::uint32_t>().swap(held.Table);
  std::vector<std::uint32_t> byBlock;  // each name held
  byBlock.reserve(held.LiveNames);
  for (std::uint32_t file = 0; file < held.Files.size(); ++file) {
    const std::uint32_t last = held.Files[file].Last;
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

std::uint32_t HoldName(LinkedNames& held, std::string_view text) {
  NameBytes& bytes = held.Bytes;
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

// What the names and their files take in all.
std::size_t Footprint(const LinkedNames& held) {
  return held.Bytes.Allocated + held.Names.Bytes() + held.Files.Bytes() +
         held.Table.size() * sizeof(std::uint32_t);
}

// Lets go of a file and its names.
void Release(LinkedNames& held, std::uint32_t file) {
  LinkedFile& linked = held.Files[file];
  NameBytes& bytes = held.Bytes;
  if (linked.Last != kNone) {
    // The ring opened after the last name, so that the first comes first.
    std::uint32_t name = held.Names[linked.Last].Next;
    held.Names[linked.Last].Next = kNone;
    while (name != kNone) {
      HeldName& at = held.Names[name];
      const std::size_t length = LengthOf(bytes, at);
      bytes.Held[at.Block] -= length;
      bytes.HeldTotal -= length;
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
  Unlink(held, file);
  linked = LinkedFile();
  linked.Last = held.FreeFile;
  held.FreeFile = file;
  --held.LiveFiles;
}

std::uint32_t AddFile(LinkedNames& held, const FileIdentity& identity) {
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

// Where the walk stands towards the directory: each file's names under it come together.
enum class Phase { Before, Inside, After };

// What the names held take is told to the walk once it has changed by this much.
constexpr std::size_t kHoldingStep = kBlockSize;

struct AllLinked {
  ReportQueue& Queue;
  Walk& Tree;
  LinkedNames Held;
  std::string Directory;  // as the walk composes names
  bool Exact = false;
  char Separator = '/';
  Phase Where = Phase::Before;
  std::size_t Told = 0;  // what the walk was last told the names take
  bool OutOfMemory = false;
  // A directory the walk could not read lay on the way to the directory or under it: files
  // there may have been missed.
  bool Unread = false;
};

bool IsUnder(const AllLinked& all, const Platform& system, std::string_view name) {
  const std::string& directory = all.Directory;
  if (directory.empty() || name.size() < directory.size()) {
    return false;
  }
  const std::string_view head = std::string_view(name).substr(0, directory.size());
  if (all.Exact ? head != directory : !system.Files.SameName(head, directory)) {
    return false;
  }
  return name.size() == directory.size() || directory.back() == all.Separator ||
         name[directory.size()] == all.Separator;
}

// Whether the walk passes through the directory to come to the one reported on.
bool IsOnTheWay(const AllLinked& all, const Platform& system, std::string_view directory) {
  const std::string& under = all.Directory;
  if (under.size() <= directory.size()) {
    return false;
  }
  const std::string_view head = std::string_view(under).substr(0, directory.size());
  if (all.Exact ? head != directory : !system.Files.SameName(head, directory)) {
    return false;
  }
  return directory.empty() || directory.back() == all.Separator ||
         under[directory.size()] == all.Separator;
}

void Report(AllLinked& all, std::uint32_t file, bool allFound) {
  ReportQueue& queue = all.Queue;
  LinkedNames& held = all.Held;
  const LinkedFile& linked = held.Files[file];
  queue.Held.emplace_back();
  HeldReport& report = queue.Held.back();
  FileIdentity identity;
  identity.FileIndex = linked.Index;
  identity.Device = held.Devices[linked.Device];
  identity.LinkCount = linked.LinkCount;
  PutSummary(queue, report, NameAt(held, linked.Under), identity);
  if (!queue.Options.NullSeparated) {
    Put(report, LinkingHeader(linked.LinkCount));
  }
  std::uint32_t name = linked.Last;
  do {
    name = held.Names[name].Next;
    if (name != linked.Under) {
      PutName(queue, report, NameAt(held, name));
    }
  } while (name != linked.Last);
  PutEnd(queue, report, allFound);
  PrintComplete(queue, true);
  // The queue keeps only what it has still to print.
  queue.Held.clear();
  queue.Next = 0;
}

// Whether every name of the file is found, once the names held are looked at again: a name may
// have moved since it was met, into a directory still to come, and been met again there. Only
// the names that still lead to the file, each once, count; the last was identified a moment ago.
bool AllFound(AllLinked& all, std::uint32_t file, const FileIdentity& identity) {
  LinkedNames& held = all.Held;
  LinkedFile& linked = held.Files[file];
  std::unordered_set<std::string_view> seen;
  std::uint32_t still = 0;
  std::uint32_t name = linked.Last;
  do {
    name = held.Names[name].Next;
    const std::string_view text = NameAt(held, name);
    if (seen.insert(text).second &&
        (name == linked.Last || all.Tree.StillLeadsTo(std::string(text), identity))) {
      ++still;
    }
  } while (name != linked.Last);
  linked.RemainingLinks = linked.LinkCount - std::min(still, linked.LinkCount);
  return linked.RemainingLinks == 0;
}

// The walk has left the directory: no file without a name there can have one any more.
void LeaveDirectory(AllLinked& all) {
  all.Where = Phase::After;
  for (std::uint32_t file = 0; file < all.Held.Files.size(); ++file) {
    if (all.Held.Files[file].LinkCount != 0 && all.Held.Files[file].Under == kNone) {
      Release(all.Held, file);
    }
  }
}

bool Linked(AllLinked& all, const Platform& system, const FileIdentity& identity,
            const std::string& name) {
  const bool under = IsUnder(all, system, name);
  if (under && all.Where == Phase::Before) {
    all.Where = Phase::Inside;
  } else if (!under && all.Where == Phase::Inside) {
    LeaveDirectory(all);
  }
  LinkedNames& held = all.Held;
  std::uint32_t file = FindFile(held, identity);
  if (file == kNone) {
    if (all.Where == Phase::After) {
      return false;
    }
    file = AddFile(held, identity);
  }
  const std::uint32_t slot = HoldName(held, name);
  LinkedFile& linked = held.Files[file];
  if (linked.Last == kNone) {
    held.Names[slot].Next = slot;
  } else {
    held.Names[slot].Next = held.Names[linked.Last].Next;
    held.Names[linked.Last].Next = slot;
  }
  linked.Last = slot;
  if (under && linked.Under == kNone) {
    linked.Under = slot;
    linked.Order = held.NextOrder++;
  }
  // A name the count holds that is no link (a separate short name) is no other name either:
  // a file left with one name has no report.
  linked.LinkCount -= std::min(identity.NamesNotLinks, linked.LinkCount - 1);
  if (CountMatch(linked.RemainingLinks, identity) && AllFound(all, file, identity)) {
    if (linked.Under != kNone && linked.LinkCount > 1) {
      Report(all, file, true);
    }
    Release(held, file);
  }
  // The walk gives way to what the names take, and says when nothing is left for them.
  const std::size_t footprint = Footprint(held);
  if (footprint >= all.Told + kHoldingStep || footprint + kHoldingStep <= all.Told) {
    all.Told = footprint;
    if (!all.Tree.Holding(footprint)) {
      all.OutOfMemory = true;
      return true;
    }
  }
  return all.Where == Phase::After && held.LiveFiles == 0;
}

}  // namespace

int ReportAllLinked(Platform& system, const std::string& directory, const ReportOptions& options) {
  ReportQueue queue{system, options, {}, {}, 0, false, false, kExitReported};
  queue.Steps.Shown = ShowsProgress(system, options);
  queue.Held.emplace_back();
  TargetPath target;
  FileIdentity identity;
  std::uint32_t error = 0;
  if (!ResolveTarget(system, directory, target, error)) {
    PutFailure(queue, queue.Held.back(), "opening", ShownArgument(system, directory), error);
  } else if (system.Files.QueryFileIdentity(target.Opened, identity, error) !=
             IdentityOutcome::Read) {
    PutFailure(queue, queue.Held.back(), "opening", target.Shown, error);
  }
  if (!queue.Held.back().Pieces.empty() || queue.Held.back().Complete) {
    PrintComplete(queue, false);
    return queue.Code;
  }
  queue.Held.clear();
  std::unique_ptr<Walk> walk = system.Files.StartWalk(target);
  if (walk == nullptr) {
    return options.NullSeparated ? kExitIncomplete : kExitReported;
  }
  AllLinked all{
      queue,        *walk, {}, walk->TargetName(), walk->TargetNameExact(), walk->Separator(),
      Phase::Before};
  WalkSearch search;
  search.EveryLinkedFile = true;
  search.Linked = [&](const FileIdentity& found, const std::string& name) {
    return Linked(all, system, found, name);
  };
  search.Unread = [&](std::string_view unread) {
    all.Unread = all.Unread || IsUnder(all, system, unread) || IsOnTheWay(all, system, unread);
  };
  RestoreProgress(system.Output, queue.Steps);
  ScanVolume(system, *walk, search, queue.Steps);
  walk.reset();
  if (all.OutOfMemory) {
    // What was printed stands: each report whole. What is still held is not.
    ClearProgress(system.Output, queue.Steps);
    system.Output.Flush(Stream::Out);
    system.Output.Write(Stream::Err, kOutOfMemoryMessage);
    system.Output.Flush(Stream::Err);
    return kExitFailed;
  }
  // What is still held misses names: in the order the walk met each file's first name under
  // the directory.
  std::vector<std::uint32_t> left;
  for (std::uint32_t file = 0; file < all.Held.Files.size(); ++file) {
    if (all.Held.Files[file].LinkCount != 0 && all.Held.Files[file].Under != kNone) {
      left.push_back(file);
    }
  }
  std::sort(left.begin(), left.end(), [&](std::uint32_t a, std::uint32_t b) {
    return all.Held.Files[a].Order < all.Held.Files[b].Order;
  });
  for (const std::uint32_t file : left) {
    Report(all, file, false);
  }
  ClearProgress(system.Output, queue.Steps);
  // A file never met has no report at all: only the exit code can say that some may be missing.
  if (all.Unread && options.NullSeparated) {
    queue.Code = std::max(queue.Code, kExitIncomplete);
  }
  return queue.Code;
}

}  // namespace marrowby
