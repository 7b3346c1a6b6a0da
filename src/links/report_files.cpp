// Reports on files in order, one file alone as a list of one: each file as far as it goes
// without a walk, then one walk of each volume for every report that waits for it.
#include <memory>

#include "reports.h"

namespace marrowby {

namespace {

// The walk of one volume and the reports that wait for it.
struct VolumeWalk {
  std::unique_ptr<Walk> Tree;
  std::vector<std::size_t> Reports;
  std::vector<WalkTarget> Targets;
};

// Puts a target on the walk of its volume, starting one where none has its root.
VolumeWalk* PlaceOnWalk(Platform& system, std::vector<VolumeWalk>& walks, const TargetPath& target,
                        WalkTarget& looked) {
  std::string name;
  bool exact = false;
  VolumeWalk* placed = nullptr;
  for (VolumeWalk& walk : walks) {
    if (walk.Tree->Join(target, name, exact)) {
      placed = &walk;
      break;
    }
  }
  if (placed == nullptr) {
    std::unique_ptr<Walk> started = system.Files.StartWalk(target);
    if (started == nullptr) {
      return nullptr;
    }
    name = started->TargetName();
    exact = started->TargetNameExact();
    walks.push_back({std::move(started), {}, {}});
    placed = &walks.back();
  }
  looked.KnownExact = exact;
  if (!name.empty()) {
    looked.KnownNames.push_back(std::move(name));
  }
  return placed;
}

// The walk of one volume for the reports that wait for it: each name as it is found, each
// report once its last is.
void ScanDrive(ReportQueue& queue, VolumeWalk& walk) {
  Platform& system = queue.System;
  WalkSearch search;
  for (WalkTarget& looked : walk.Targets) {
    search.Targets.push_back(&looked);
  }
  std::size_t looking = walk.Targets.size();
  search.Matched = [&](std::size_t index, const std::string& name, const FileIdentity& found) {
    HeldReport& report = queue.Held[walk.Reports[index]];
    PutName(queue, report, name);
    if (queue.AtOnce) {
      system.Output.Flush(Stream::Out);
    }
    if (!CountName(*walk.Tree, walk.Targets[index], name, found)) {
      return false;
    }
    PutEnd(queue, report, true);
    // The last file of the walk complete: the walk ends here, without its progress line.
    PrintComplete(queue, --looking > 0);
    return true;
  };
  RestoreProgress(system.Output, queue.Steps);
  ScanVolume(system, *walk.Tree, search, queue.Steps);
  for (std::size_t i = 0; i < walk.Targets.size(); ++i) {
    HeldReport& report = queue.Held[walk.Reports[i]];
    if (!report.Complete) {
      PutEnd(queue, report, false);
    }
  }
  PrintComplete(queue, true);
  // Let go of the walk now: its workers and their memory are not needed by the next.
  walk.Tree.reset();
}

int ReportList(ReportQueue& queue, const std::vector<std::string>& files) {
  queue.Held.reserve(files.size());
  std::vector<VolumeWalk> walks;
  for (const std::string& typed : files) {
    queue.Held.emplace_back();
    TargetPath target;
    FileIdentity identity;
    std::vector<std::string> printed;
    if (!StartReport(queue, typed, target, identity, printed)) {
      continue;
    }
    if (queue.AtOnce) {
      // One file's progress line opens under its header, and what it has is out before the
      // walk starts.
      RestoreProgress(queue.System.Output, queue.Steps);
      queue.System.Output.Flush(Stream::Out);
    }
    WalkTarget looked;
    looked.Identity = identity;
    looked.RemainingLinks = identity.LinkCount - 1;
    VolumeWalk* walk = PlaceOnWalk(queue.System, walks, target, looked);
    if (walk == nullptr) {
      PutEnd(queue, queue.Held.back(), false);
      continue;
    }
    KnowPrinted(looked, printed);
    walk->Reports.push_back(queue.Held.size() - 1);
    walk->Targets.push_back(std::move(looked));
  }
  PrintComplete(queue, false);
  for (VolumeWalk& walk : walks) {
    ScanDrive(queue, walk);
  }
  EndProgress(queue);
  PrintComplete(queue, false);
  return queue.Code;
}

}  // namespace

int ReportFile(Platform& system, const std::string& typed) {
  ReportQueue queue{system, {}, {}, {}, 0, false, false, kExitReported, true};
  queue.Steps.Shown =
      !system.ProgressOnTerminalOnly || system.Output.StdoutKind() == StreamKind::Console;
  return ReportList(queue, {typed});
}

int ReportFiles(Platform& system, const std::vector<std::string>& files,
                const ReportOptions& options) {
  ReportQueue queue{system, options, {}, {}, 0, false, false, kExitReported};
  queue.Steps.Shown = ShowsProgress(system, options);
  return ReportList(queue, files);
}

}  // namespace marrowby
