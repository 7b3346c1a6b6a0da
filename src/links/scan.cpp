#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "marrowby.h"

namespace marrowby {

namespace {

bool IsDotEntry(std::string_view name) {
  return name == "." || name == "..";
}

// One directory whose subdirectories are still to be walked.
struct Level {
  std::unique_ptr<Listing> Directory;
  std::size_t NameStart = 0;  // where its entries' names begin in the composed path
  std::size_t NameEnd = 0;    // where its own name ends
  bool Reported = false;      // said once that it could not be read
};

// What one walk carries from directory to directory. Every name is composed in one buffer
// that grows and shrinks with the depth, so depth costs no more than the path itself.
struct Scan {
  FileSystem& Files;
  Console& Out;
  Texts& Messages;
  Walk& Tree;
  WalkSearch& Search;
  Progress& Steps;
  std::string Path;
  DirEntry Entry;
  std::vector<Level> Levels;
  // The targets still looking, by index: a listed index that none has rules an entry out.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> ByIndex;
  std::vector<std::size_t> All;  // every target, for an entry listed without an index
  std::size_t Looking = 0;
  std::vector<std::size_t> Unknown;  // the targets of the entry at hand it is not known to
};

// A directory the walk could not read is named on standard error, apart from the report.
void ReportUnreadable(Scan& scan, std::size_t nameEnd, std::uint32_t code) {
  const std::string_view directory = std::string_view(scan.Path).substr(0, nameEnd);
  scan.Out.Write(Stream::Err, "marrowby: cannot read ");
  scan.Out.WritePath(Stream::Err, directory);
  scan.Out.Write(Stream::Err, ": " + ErrorText(scan.Messages, code) + "\n");
  scan.Out.Flush(Stream::Err);
  if (scan.Search.Unread) {
    scan.Search.Unread(directory);
  }
}

// Says once, for a level, that its directory could not be read, where the listing says so.
void ReportOnce(Scan& scan, const Listing& directory, std::size_t nameEnd, bool& reported) {
  if (!reported && directory.ReadError() != 0) {
    ReportUnreadable(scan, nameEnd, directory.ReadError());
    reported = true;
  }
}

// Whether the composed name is one the target knows already (its own): compared by its leaf
// first, which rules out nearly every name at the cost of a few bytes.
bool IsKnown(const Scan& scan, const WalkTarget& target, std::string_view leaf) {
  for (const std::string& known : target.KnownNames) {
    if (known.size() < leaf.size()) {
      continue;
    }
    const std::string_view knownLeaf = std::string_view(known).substr(known.size() - leaf.size());
    const bool same = target.KnownExact ? knownLeaf == leaf && scan.Path == known
                                        : scan.Files.SameName(leaf, knownLeaf) &&
                                              scan.Files.SameName(scan.Path, known);
    if (same) {
      return true;
    }
  }
  return false;
}

// Some file systems give every file the index 0: it identifies nothing.
bool SameFile(const FileIdentity& identity, const FileIdentity& target) {
  return identity.FileIndex != 0 && identity.FileIndex == target.FileIndex &&
         identity.Device == target.Device;
}

// A name found for each target it is new to; true when every target is complete.
bool MatchTargets(Scan& scan, Listing& directory, const DirEntry& entry,
                  const std::vector<std::size_t>& candidates) {
  const std::string_view leaf =
      std::string_view(scan.Path).substr(scan.Path.size() - entry.Name.size());
  scan.Unknown.clear();
  for (const std::size_t index : candidates) {
    const WalkTarget& target = *scan.Search.Targets[index];
    if (target.RemainingLinks > 0 && !IsKnown(scan, target, leaf)) {
      scan.Unknown.push_back(index);
    }
  }
  // The target's own name is never identified: it is known without.
  if (scan.Unknown.empty()) {
    return false;
  }
  FileIdentity identity;
  if (directory.Identify(entry, scan.Path, identity) != IdentityOutcome::Read) {
    return false;
  }
  for (const std::size_t index : scan.Unknown) {
    WalkTarget& target = *scan.Search.Targets[index];
    if (!SameFile(identity, target.Identity)) {
      continue;
    }
    if (scan.Search.Matched(index, scan.Path, identity)) {
      --scan.Looking;
    }
  }
  return scan.Looking == 0;
}

// Every file, for a search of every linked file: true when the search is complete.
bool MatchLinked(Scan& scan, Listing& directory, const DirEntry& entry) {
  FileIdentity identity;
  if (directory.Identify(entry, scan.Path, identity) != IdentityOutcome::Read ||
      identity.LinkCount < 2 || identity.FileIndex == 0) {
    return false;
  }
  return scan.Search.Linked(identity, scan.Path);
}

// Every file of one directory, in the order it is listed; true when the search is complete.
bool FilePass(Scan& scan, Listing& directory, std::size_t nameStart) {
  DirEntry& entry = scan.Entry;
  WalkSearch& search = scan.Search;
  static const std::vector<std::size_t> kNone;
  while (directory.Next(entry)) {
    if (IsDotEntry(entry.Name) || entry.IsDirectory) {
      continue;
    }
    // A link of the file system leads to a name elsewhere; it is never a name of its own.
    if (!entry.IsLink) {
      bool complete = false;
      if (search.EveryLinkedFile) {
        scan.Path.resize(nameStart);
        scan.Path += entry.Name;
        complete = MatchLinked(scan, directory, entry);
      } else {
        // An index from the listing that no target has rules the entry out, the target's own
        // name too.
        const std::vector<std::size_t>* candidates = &kNone;
        if (entry.HasIndexHint) {
          const auto found = scan.ByIndex.find(entry.IndexHint);
          candidates = found == scan.ByIndex.end() ? &kNone : &found->second;
        } else {
          candidates = &scan.All;
        }
        if (!candidates->empty()) {
          scan.Path.resize(nameStart);
          scan.Path += entry.Name;
          complete = MatchTargets(scan, directory, entry, *candidates);
        }
      }
      if (complete) {
        return true;
      }
    }
    ProgressStep(scan.Out, scan.Steps);
  }
  return false;
}

// A directory whose name the path holds: its files now, its subdirectories as the walk comes
// back to it.
bool Enter(Scan& scan, std::unique_ptr<Listing> directory) {
  const std::size_t nameEnd = scan.Path.size();
  if (scan.Path.empty() || scan.Path.back() != scan.Tree.Separator()) {
    scan.Path += scan.Tree.Separator();
  }
  const std::size_t nameStart = scan.Path.size();
  if (FilePass(scan, *directory, nameStart)) {
    return true;
  }
  bool reported = false;
  ReportOnce(scan, *directory, nameEnd, reported);
  if (directory->Rewind()) {
    scan.Levels.push_back({std::move(directory), nameStart, nameEnd, reported});
  } else {
    ReportOnce(scan, *directory, nameEnd, reported);
  }
  return false;
}

}  // namespace

void ProgressStep(Console& out, Progress& progress) {
  ++progress.ScanFileCount;
  if (progress.ScanFileCount % 1000 != 0 || !progress.Shown) {
    return;
  }
  if (progress.ScanDotCount == 3) {
    out.Write(Stream::Out, "\r           \rScanning");
    progress.ScanDotCount = 0;
  } else {
    ++progress.ScanDotCount;
    out.Write(Stream::Out, ".");
  }
  out.Flush(Stream::Out);
}

void ClearProgress(Console& out, Progress& progress) {
  if (progress.LineOpen) {
    out.Write(Stream::Out, "\r           \r");
    progress.LineOpen = false;
  }
}

void RestoreProgress(Console& out, Progress& progress) {
  if (progress.Shown && !progress.LineOpen) {
    out.Write(Stream::Out, "Scanning" + std::string(progress.ScanDotCount, '.'));
    out.Flush(Stream::Out);
    progress.LineOpen = true;
  }
}

bool CountMatch(std::uint32_t& remainingLinks, const FileIdentity& found) {
  if (remainingLinks > 0) {
    --remainingLinks;
  }
  // A name the count holds that is no link is not looked for.
  remainingLinks -= std::min(found.NamesNotLinks, remainingLinks);
  return remainingLinks == 0;
}

bool CountName(Walk& walk, WalkTarget& target, const std::string& name, const FileIdentity& found) {
  target.Counted.push_back(name);
  if (!CountMatch(target.RemainingLinks, found)) {
    return false;
  }
  // A name may have moved since it was met, into a directory still to come, and been met
  // again there: only once the count runs out is each looked at again. The one just found was
  // identified a moment ago.
  std::vector<std::string> still;
  std::unordered_set<std::string_view> seen;
  still.reserve(target.Counted.size());
  for (std::size_t i = 0; i < target.Counted.size(); ++i) {
    const std::string& counted = target.Counted[i];
    if (!seen.insert(counted).second ||
        (i + 1 < target.Counted.size() && !walk.StillLeadsTo(counted, target.Identity))) {
      ++target.RemainingLinks;
      continue;
    }
    still.push_back(counted);
  }
  target.Counted = std::move(still);
  return target.RemainingLinks == 0;
}

void Walk::StillLeadTo(const std::vector<NameLook>& looks, std::vector<char>& leads) {
  leads.assign(looks.size(), 0);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    leads[i] = StillLeadsTo(std::string(looks[i].Name), looks[i].File) ? 1 : 0;
  }
}

void KnowPrinted(WalkTarget& looked, const std::vector<std::string>& printed) {
  looked.KnownNames.insert(looked.KnownNames.end(), printed.begin(), printed.end());
  looked.Counted.insert(looked.Counted.end(), printed.begin(), printed.end());
  const auto count = static_cast<std::uint32_t>(printed.size());
  looked.RemainingLinks -= std::min(count, looked.RemainingLinks);
}

bool ScanVolume(Platform& system, Walk& walk, WalkSearch& search, Progress& progress) {
  Scan scan{system.Files,
            system.Output,
            system.Messages,
            walk,
            search,
            progress,
            walk.Root(),
            {},
            {},
            {},
            {},
            0,
            {}};
  if (!search.EveryLinkedFile) {
    for (std::size_t i = 0; i < search.Targets.size(); ++i) {
      if (search.Targets[i]->RemainingLinks > 0) {
        scan.ByIndex[search.Targets[i]->Identity.FileIndex].push_back(i);
        scan.All.push_back(i);
        ++scan.Looking;
      }
    }
    if (scan.Looking == 0) {
      return true;
    }
  } else {
    walk.IdentifyEveryFile();
  }
  std::uint32_t error = 0;
  std::unique_ptr<Listing> root = walk.OpenRoot(error);
  if (root == nullptr) {
    if (error != 0) {
      ReportUnreadable(scan, scan.Path.size(), error);
    }
    return false;
  }
  if (Enter(scan, std::move(root))) {
    return true;
  }
  while (!scan.Levels.empty()) {
    Level& level = scan.Levels.back();
    DirEntry& entry = scan.Entry;
    if (!level.Directory->Next(entry)) {
      ReportOnce(scan, *level.Directory, level.NameEnd, level.Reported);
      scan.Levels.pop_back();
      continue;
    }
    // Directory links are not entered: they reach the same files under other paths, or
    // another volume, and can lead round in circles.
    if (!entry.IsDirectory || entry.IsLink || IsDotEntry(entry.Name)) {
      continue;
    }
    scan.Path.resize(level.NameStart);
    scan.Path += entry.Name;
    error = 0;
    std::unique_ptr<Listing> child = level.Directory->OpenChild(entry, scan.Path, error);
    if (child == nullptr) {
      if (error != 0) {
        ReportUnreadable(scan, scan.Path.size(), error);
      }
      continue;
    }
    if (Enter(scan, std::move(child))) {
      return true;
    }
  }
  return false;
}

}  // namespace marrowby
