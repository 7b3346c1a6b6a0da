#include "marrowby.h"

namespace marrowby {

namespace {

bool IsDotEntry(const std::string& name) {
  return name == "." || name == "..";
}

bool IsMatch(Platform& system, Listing& listing, const DirEntry& entry, const std::string& path,
             const FileIdentity& target) {
  // A link of the file system leads to a name elsewhere; it is never a name of its own.
  if (entry.IsLink) {
    return false;
  }
  if (entry.HasIndexHint && entry.IndexHint != target.FileIndex) {
    return false;
  }
  FileIdentity identity;
  if (system.QueryEntryIdentity(listing, entry, path, identity) != IdentityOutcome::Read) {
    return false;
  }
  // Some file systems give every file the index 0: it identifies nothing.
  return identity.FileIndex != 0 && identity.FileIndex == target.FileIndex &&
         identity.Device == target.Device;
}

void ProgressStep(Platform& system, ScanState& state) {
  ++state.ScanFileCount;
  if (state.ScanFileCount % 1000 != 0) {
    return;
  }
  if (state.ScanDotCount == 3) {
    system.Write(Stream::Out, "\r           \rScanning");
    state.ScanDotCount = 0;
  } else {
    ++state.ScanDotCount;
    system.Write(Stream::Out, ".");
  }
  system.Flush(Stream::Out);
}

}  // namespace

ScanResult ScanForLinks(RunContext& run, const ScanPlan& plan, Listing& directory,
                        const std::string& path, const FileIdentity& target, ScanState& state) {
  Platform& system = run.System;
  const bool fold = system.FoldsCase();
  DirEntry entry;

  while (directory.Next(entry)) {
    if (IsDotEntry(entry.Name) || entry.IsDirectory) {
      continue;
    }
    const bool mayBeTarget = EqualPaths(entry.Name, plan.TargetLeaf, fold);
    // Built only when needed: most entries of a large tree are ruled out by their index hint.
    std::string full;
    if (mayBeTarget || !entry.HasIndexHint || entry.IndexHint == target.FileIndex) {
      full = system.ChildPath(path, entry.Name);
    }
    const bool isTarget = mayBeTarget && EqualPaths(full, plan.TargetName, fold);
    if (!isTarget && IsMatch(system, directory, entry, full, target)) {
      system.Write(Stream::Out, "\r          \r" + full + "\n");
      system.Flush(Stream::Out);
      --state.RemainingLinks;
      if (state.RemainingLinks <= 1) {
        return ScanResult::AllFound;
      }
    }
    ProgressStep(system, state);
  }

  if (!directory.Rewind()) {
    return ScanResult::Continue;
  }
  while (directory.Next(entry)) {
    // Directory links are not entered: they reach the same files under other paths, or
    // another volume, and can lead round in circles.
    if (!entry.IsDirectory || entry.IsLink || IsDotEntry(entry.Name)) {
      continue;
    }
    const std::string child = system.ChildPath(path, entry.Name);
    std::unique_ptr<Listing> listing = system.OpenListing(&directory, &entry, child);
    if (listing != nullptr &&
        ScanForLinks(run, plan, *listing, child, target, state) == ScanResult::AllFound) {
      return ScanResult::AllFound;
    }
  }
  return ScanResult::Continue;
}

int ScanDrive(RunContext& run, const std::string& fullPath, const FileIdentity& identity) {
  Platform& system = run.System;
  system.Write(Stream::Out, LinkingHeader(identity.LinkCount) + "Scanning");
  system.Flush(Stream::Out);

  ScanState state;
  state.RemainingLinks = identity.LinkCount;
  ScanPlan plan;
  if (system.PlanScan(fullPath, identity, plan)) {
    std::unique_ptr<Listing> root = system.OpenListing(nullptr, nullptr, plan.Root);
    if (root != nullptr &&
        ScanForLinks(run, plan, *root, plan.Root, identity, state) == ScanResult::AllFound) {
      return kExitReported;
    }
  }
  if (state.RemainingLinks > 1) {
    system.Write(Stream::Out, "Unable to locate remaining links.\n\n");
  }
  return kExitReported;
}

}  // namespace marrowby
