#include <algorithm>
#include <vector>

#include "marrowby.h"

namespace marrowby {

namespace {

// Walk state of the drive scan.
struct ScanState {
  FileIdentity Target;
  std::uint32_t RemainingLinks = 0;
  std::uint32_t ScanFileCount = 0;
  std::uint32_t ScanDotCount = 0;
  // What a name query printed before the walk, sorted: found again, they are not printed.
  std::vector<std::string> Printed;
};

enum class ScanResult { Continue, AllFound };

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
  ScanState& State;
  std::string Path;
  std::string TargetLeaf;
  bool TargetExact = false;
  DirEntry Entry;
  std::vector<Level> Levels;
};

// A directory the walk could not read is named on standard error, apart from the report.
void ReportUnreadable(Scan& scan, std::size_t nameEnd, std::uint32_t code) {
  scan.Out.Write(Stream::Err, "marrowby: cannot read ");
  scan.Out.WritePath(Stream::Err, std::string_view(scan.Path).substr(0, nameEnd));
  scan.Out.Write(Stream::Err, ": " + ErrorText(scan.Messages, code) + "\n");
  scan.Out.Flush(Stream::Err);
}

// Says once, for a level, that its directory could not be read, where the listing says so.
void ReportOnce(Scan& scan, const Listing& directory, std::size_t nameEnd, bool& reported) {
  if (!reported && directory.ReadError() != 0) {
    ReportUnreadable(scan, nameEnd, directory.ReadError());
    reported = true;
  }
}

bool IsMatch(Listing& directory, const DirEntry& entry, const std::string& path,
             const FileIdentity& target, FileIdentity& identity) {
  if (directory.Identify(entry, path, identity) != IdentityOutcome::Read) {
    return false;
  }
  // Some file systems give every file the index 0: it identifies nothing.
  return identity.FileIndex != 0 && identity.FileIndex == target.FileIndex &&
         identity.Device == target.Device;
}

void ProgressStep(Console& out, ScanState& state) {
  ++state.ScanFileCount;
  if (state.ScanFileCount % 1000 != 0) {
    return;
  }
  if (state.ScanDotCount == 3) {
    out.Write(Stream::Out, "\r           \rScanning");
    state.ScanDotCount = 0;
  } else {
    ++state.ScanDotCount;
    out.Write(Stream::Out, ".");
  }
  out.Flush(Stream::Out);
}

// Every file of one directory, in the order it is listed.
ScanResult FilePass(Scan& scan, Listing& directory, std::size_t nameStart) {
  DirEntry& entry = scan.Entry;
  ScanState& state = scan.State;
  while (directory.Next(entry)) {
    if (IsDotEntry(entry.Name) || entry.IsDirectory) {
      continue;
    }
    // A link of the file system leads to a name elsewhere; it is never a name of its own. An
    // index from the listing that differs rules the entry out, the target's own name too.
    const bool candidate =
        !entry.IsLink && (!entry.HasIndexHint || entry.IndexHint == state.Target.FileIndex);
    if (candidate) {
      scan.Path.resize(nameStart);
      scan.Path += entry.Name;
      const bool isTarget =
          scan.TargetExact ? entry.Name == scan.TargetLeaf && scan.Path == scan.Tree.TargetName()
                           : scan.Files.SameName(entry.Name, scan.TargetLeaf) &&
                                 scan.Files.SameName(scan.Path, scan.Tree.TargetName());
      FileIdentity found;
      if (!isTarget && !std::binary_search(state.Printed.begin(), state.Printed.end(), scan.Path) &&
          IsMatch(directory, entry, scan.Path, state.Target, found)) {
        scan.Out.Write(Stream::Out, "\r          \r");
        scan.Out.WritePath(Stream::Out, scan.Path);
        scan.Out.Write(Stream::Out, "\n");
        scan.Out.Flush(Stream::Out);
        --state.RemainingLinks;
        // A name the count holds that is no link is not looked for.
        state.RemainingLinks -= std::min(found.NamesNotLinks, state.RemainingLinks - 1);
        if (state.RemainingLinks <= 1) {
          return ScanResult::AllFound;
        }
      }
    }
    ProgressStep(scan.Out, state);
  }
  return ScanResult::Continue;
}

// A directory whose name the path holds: its files now, its subdirectories as the walk comes
// back to it.
ScanResult Enter(Scan& scan, std::unique_ptr<Listing> directory) {
  const std::size_t nameEnd = scan.Path.size();
  if (scan.Path.empty() || scan.Path.back() != scan.Tree.Separator()) {
    scan.Path += scan.Tree.Separator();
  }
  const std::size_t nameStart = scan.Path.size();
  if (FilePass(scan, *directory, nameStart) == ScanResult::AllFound) {
    return ScanResult::AllFound;
  }
  bool reported = false;
  ReportOnce(scan, *directory, nameEnd, reported);
  if (directory->Rewind()) {
    scan.Levels.push_back({std::move(directory), nameStart, nameEnd, reported});
  } else {
    ReportOnce(scan, *directory, nameEnd, reported);
  }
  return ScanResult::Continue;
}

// Walks the whole tree below the walk's root.
ScanResult ScanForLinks(Platform& system, Walk& walk, ScanState& state) {
  Scan scan{system.Files,
            system.Output,
            system.Messages,
            walk,
            state,
            walk.Root(),
            {},
            walk.TargetNameExact(),
            {},
            {}};
  std::uint32_t error = 0;
  std::unique_ptr<Listing> root = walk.OpenRoot(error);
  if (root == nullptr) {
    if (error != 0) {
      ReportUnreadable(scan, scan.Path.size(), error);
    }
    return ScanResult::Continue;
  }
  const std::string& target = walk.TargetName();
  scan.TargetLeaf = target.substr(target.rfind(walk.Separator()) + 1);

  if (Enter(scan, std::move(root)) == ScanResult::AllFound) {
    return ScanResult::AllFound;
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
    if (Enter(scan, std::move(child)) == ScanResult::AllFound) {
      return ScanResult::AllFound;
    }
  }
  return ScanResult::Continue;
}

}  // namespace

int ScanDrive(Platform& system, const TargetPath& target, const FileIdentity& identity,
              const std::vector<std::string>* printed) {
  Console& out = system.Output;
  out.Write(Stream::Out,
            (printed == nullptr ? LinkingHeader(identity.LinkCount) : "") + "Scanning");
  out.Flush(Stream::Out);

  ScanState state;
  state.Target = identity;
  state.RemainingLinks = identity.LinkCount;
  if (printed != nullptr) {
    state.Printed = *printed;
    std::sort(state.Printed.begin(), state.Printed.end());
    state.RemainingLinks -= static_cast<std::uint32_t>(printed->size());
  }
  std::unique_ptr<Walk> walk = system.Files.StartWalk(target);
  if (walk != nullptr && ScanForLinks(system, *walk, state) == ScanResult::AllFound) {
    return kExitReported;
  }
  if (state.RemainingLinks > 1) {
    out.Write(Stream::Out, "Unable to locate remaining links.\n\n");
  }
  return kExitReported;
}

}  // namespace marrowby
