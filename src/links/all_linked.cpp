// Every file under a directory that has other names, with all its names, from one walk. The walk
// does not know which files have a name under the directory until it has been through it, so
// until then it holds the names of every file of more than one name it meets; each file's are
// let go once its report is printed, and the rest once the walk has left the directory.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "held_names.h"
#include "reports.h"

namespace marrowby {

namespace {

// Where the walk stands towards the directory: each file's names under it come together.
enum class Phase { Before, Inside, After };

// What the names held take is told to the walk once it has changed by this much.
constexpr std::size_t kHoldingStep = kBlockSize;
// Files whose count ran out, held for their names' looks to be made together.
constexpr std::size_t kChecksAtOnce = 8192;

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
  // Where the walk says before it may wait: the files whose count ran out, in that order, each
  // held (its count at 0) until its names are looked at, and the output until then.
  bool Defers = false;
  std::vector<std::uint32_t> Checking = {};
  std::vector<NameLook> Looks = {};
  std::vector<char> Leads = {};
  std::vector<std::uint32_t> Still = {};
  std::vector<std::size_t> FirstLook = {};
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

void Report(AllLinked& all, std::uint32_t file, bool allFound, bool flush = true) {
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
    Put(queue, report, LinkingHeader(linked.LinkCount));
  }
  std::uint32_t name = linked.Last;
  do {
    name = held.Names[name].Next;
    if (name != linked.Under) {
      PutName(queue, report, NameAt(held, name));
    }
  } while (name != linked.Last);
  PutEnd(queue, report, allFound);
  PrintComplete(queue, true, flush);
  // Once the walk has left the directory no file is taken up anew: none needs remembering.
  if (allFound && all.Where != Phase::After) {
    MarkReported(held, file);
  }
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

// The names held of each file whose count ran out, looked at together: those whose names all
// still lead to them are reported, in the order their counts ran out, and let go; the others
// look on for what they miss.
void Settle(AllLinked& all) {
  if (all.Checking.empty()) {
    return;
  }
  LinkedNames& held = all.Held;
  std::vector<NameLook>& looks = all.Looks;
  looks.clear();
  // Kept from one batch to the next: what they take is taken once, and counted as held.
  std::vector<std::uint32_t>& still = all.Still;
  std::vector<std::size_t>& firstLook = all.FirstLook;
  still.assign(all.Checking.size(), 0);
  firstLook.assign(all.Checking.size() + 1, 0);
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < all.Checking.size(); ++i) {
    const LinkedFile& linked = held.Files[all.Checking[i]];
    FileIdentity identity;
    identity.FileIndex = linked.Index;
    identity.Device = held.Devices[linked.Device];
    firstLook[i] = looks.size();
    seen.clear();
    std::uint32_t name = linked.Last;
    do {
      name = held.Names[name].Next;
      const std::string_view text = NameAt(held, name);
      if (!seen.insert(text).second) {
        continue;
      }
      if (name == linked.Last) {
        ++still[i];
      } else {
        looks.push_back({text, identity});
      }
    } while (name != linked.Last);
  }
  firstLook[all.Checking.size()] = looks.size();
  all.Tree.StillLeadTo(looks, all.Leads);
  for (std::size_t i = 0; i < all.Checking.size(); ++i) {
    const std::uint32_t file = all.Checking[i];
    LinkedFile& linked = held.Files[file];
    for (std::size_t look = firstLook[i]; look < firstLook[i + 1]; ++look) {
      still[i] += all.Leads[look] != 0 ? 1 : 0;
    }
    linked.RemainingLinks = linked.LinkCount - std::min(still[i], linked.LinkCount);
    if (linked.RemainingLinks == 0) {
      if (linked.Under != kNone && linked.LinkCount > 1) {
        Report(all, file, true, false);
      }
      Release(held, file);
    }
  }
  all.Checking.clear();
  looks.clear();
}

// The walk may wait now: whatever waits for the names' looks is printed, and handed over.
void BeforeWait(void* context) {
  auto& all = *static_cast<AllLinked*>(context);
  Settle(all);
  all.Queue.System.Output.Flush(Stream::Out);
}

// The walk has left the directory: no file without a name there can have one any more.
void LeaveDirectory(AllLinked& all) {
  Settle(all);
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
  if (file != kNone && held.Files[file].RemainingLinks == 0) {
    // Met again while its names wait to be looked at: they are looked at first.
    Settle(all);
    file = FindFile(held, identity);
  }
  if (file == kNone) {
    // A name of a file already reported (moved or linked there since): its report stands.
    if (all.Where == Phase::After || WasReported(held, identity)) {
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
  if (CountMatch(linked.RemainingLinks, identity)) {
    if (all.Defers) {
      all.Checking.push_back(file);
      if (all.Checking.size() >= kChecksAtOnce ||
          (all.Where == Phase::After && held.LiveFiles == all.Checking.size())) {
        Settle(all);
      }
    } else if (AllFound(all, file, identity)) {
      if (linked.Under != kNone && linked.LinkCount > 1) {
        Report(all, file, true);
      }
      Release(held, file);
    }
  }
  // The walk gives way to what the names take, and says when nothing is left for them.
  const std::size_t footprint = Footprint(held);
  if (footprint >= all.Told + kHoldingStep || footprint + kHoldingStep <= all.Told) {
    all.Told = footprint;
    if (!all.Tree.Holding(footprint)) {
      Settle(all);
      all.OutOfMemory = true;
      return true;
    }
  }
  return all.Where == Phase::After && held.LiveFiles == 0;
}

// The reports from what the metadata gave, in its order: each one whole, every name found.
int ReportLinkedFiles(ReportQueue& queue, const LinkedFiles& linked) {
  const auto name = [&](std::size_t at) {
    const std::size_t from = at == 0 ? 0 : linked.Ends[at - 1];
    return std::string_view(linked.Text).substr(from, linked.Ends[at] - from);
  };
  for (const LinkedFiles::File& file : linked.Files) {
    queue.Held.emplace_back();
    HeldReport& report = queue.Held.back();
    PutSummary(queue, report, name(file.FirstName), file.Identity);
    if (!queue.Options.NullSeparated) {
      Put(queue, report, LinkingHeader(file.Identity.LinkCount));
    }
    for (std::uint32_t other = 1; other < file.Names; ++other) {
      PutName(queue, report, name(file.FirstName + other));
    }
    PutEnd(queue, report, true);
    // Handed over as the stream fills, not a flush a report.
    PrintComplete(queue, false, false);
    queue.Held.clear();
    queue.Next = 0;
  }
  queue.System.Output.Flush(Stream::Out);
  return queue.Code;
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
  // Where the file system's metadata names every linked file at once, no walk is needed.
  LinkedFiles linked;
  if (system.Files.LinkedFilesUnder(target, identity, linked)) {
    return ReportLinkedFiles(queue, linked);
  }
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
  all.Defers = walk->BeforeWaiting(&BeforeWait, &all);
  RestoreProgress(system.Output, queue.Steps);
  ScanVolume(system, *walk, search, queue.Steps);
  Settle(all);
  system.Output.Flush(Stream::Out);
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
