// Reports on files in order, one file alone as a list of one: each file as far as it goes
// without a walk, then one walk of each volume for every report that waits for it.
#include <deque>
#include <memory>

#include "reports.h"

namespace marrowby {

namespace {

// The walk of one volume and the reports that wait for it.
struct VolumeWalk {
  std::unique_ptr<Walk> Tree;
  std::vector<std::size_t> Reports;
  std::vector<WalkTarget> Targets;
  // The root each target's names are printed under: the one its own walk would have.
  std::vector<std::string> Roots;
};

// Puts a target on the walk of its volume, starting one where none has its root.
VolumeWalk* PlaceOnWalk(Platform& system, std::vector<VolumeWalk>& walks, const TargetPath& target,
                        WalkTarget& looked) {
  std::string name;
  bool exact = false;
  std::string root;
  VolumeWalk* placed = nullptr;
  for (VolumeWalk& walk : walks) {
    if (walk.Tree->Join(target, name, exact, root)) {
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
    root = started->Root();
    walks.push_back({std::move(started), {}, {}, {}});
    placed = &walks.back();
  }
  placed->Roots.push_back(std::move(root));
  looked.KnownExact = exact;
  if (!name.empty()) {
    looked.KnownNames.push_back(std::move(name));
  }
  return placed;
}

// What a report, and its target on a walk, hold beside the walk: what the reports of several
// files may hold is counted in these.
std::size_t HeldBytes(const HeldReport& report) {
  std::size_t bytes = sizeof(HeldReport);
  for (const ReportPiece& piece : report.Pieces) {
    bytes += sizeof(ReportPiece) + piece.Text.capacity();
  }
  return bytes;
}

// The target, its place in the walk's search and its report's index.
constexpr std::size_t kTargetHeld = sizeof(WalkTarget) + sizeof(void*) + sizeof(std::size_t);

std::size_t HeldBytes(const WalkTarget& looked) {
  std::size_t bytes = kTargetHeld;
  for (const std::string& name : looked.KnownNames) {
    bytes += sizeof(std::string) + name.capacity();
  }
  return bytes;
}

// A walk holds what it must know of its volume (the mounts below its root) until it runs.
constexpr std::size_t kWalkHeld = 64 * 1024;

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
    const std::string& root = walk.Roots[index];
    if (root == walk.Tree->Root()) {
      PutName(queue, report, name);
    } else {
      PutName(queue, report, root + name.substr(walk.Tree->Root().size()));
    }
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

// Runs each walk once for the reports that wait for it, in the order the walks were started,
// and lets go of them; every report held is then printed.
void RunWalks(ReportQueue& queue, std::vector<VolumeWalk>& walks) {
  Platform& system = queue.System;
  if (!walks.empty()) {
    // What was printed before stays no longer unwritten than the walk takes.
    system.Output.Flush(Stream::Out);
  }
  for (VolumeWalk& walk : walks) {
    ScanDrive(queue, walk);
  }
  walks.clear();
  EndProgress(queue);
  PrintComplete(queue, false);
  queue.Held.clear();
  queue.Next = 0;
}

// A file taken ahead of its report, its target resolved.
struct TakenFile {
  std::string Typed;
  TargetPath Target;
  bool Resolved = false;
  std::uint32_t Error = 0;
};

// What is taken ahead at most: the platform reads for a batch what it would read for each file.
constexpr std::size_t kTakenAhead = 4096;
constexpr std::size_t kTakenAheadBytes = 4 * 1024 * 1024;

// Takes the next file and those after it that can be taken without waiting, resolves them, and
// tells the platform of them all at once; false where there is none.
bool TakeFiles(Platform& system, const NextFile& next, const FileReady& ready,
               std::deque<TakenFile>& taken) {
  if (!taken.empty()) {
    return true;
  }
  std::string typed;
  std::size_t bytes = 0;
  while ((taken.empty() ||
          (ready && taken.size() < kTakenAhead && bytes < kTakenAheadBytes && ready())) &&
         next(typed)) {
    bytes += typed.size();
    taken.push_back({std::move(typed), {}, false, 0});
  }
  std::vector<std::string> paths;
  for (TakenFile& file : taken) {
    file.Resolved = ResolveTarget(system, file.Typed, file.Target, file.Error);
    if (file.Resolved) {
      paths.push_back(file.Target.Opened);
    }
  }
  if (paths.size() > 1) {
    system.Files.ReadAhead(paths);
  }
  return !taken.empty();
}

int ReportList(ReportQueue& queue, const NextFile& next, const FileReady& ready = nullptr) {
  Platform& system = queue.System;
  const ReportOptions& options = queue.Options;
  std::vector<VolumeWalk> walks;
  std::size_t held = 0;
  // A report a walk does not hold up reaches a terminal at once; elsewhere it waits for plenty
  // to write, as a long list of small reports would cost a write each.
  const bool promptly = system.Output.StdoutKind() == StreamKind::Console;
  std::deque<TakenFile> taken;
  while (TakeFiles(system, next, ready, taken)) {
    TakenFile file = std::move(taken.front());
    taken.pop_front();
    queue.Held.emplace_back();
    TargetPath& target = file.Target;
    FileIdentity identity;
    std::vector<std::string> printed;
    if (StartReport(queue, file.Typed, file.Resolved, file.Error, target, identity, printed)) {
      if (queue.AtOnce) {
        // One file's progress line opens under its header, and what it has is out before the
        // walk starts.
        RestoreProgress(system.Output, queue.Steps);
        system.Output.Flush(Stream::Out);
      }
      WalkTarget looked;
      looked.Identity = identity;
      looked.RemainingLinks = identity.LinkCount - 1;
      const std::size_t walksBefore = walks.size();
      VolumeWalk* walk = PlaceOnWalk(system, walks, target, looked);
      if (walk == nullptr) {
        PutEnd(queue, queue.Held.back(), false);
      } else {
        KnowPrinted(looked, printed);
        held += HeldBytes(looked) + (walks.size() - walksBefore) * kWalkHeld;
        walk->Reports.push_back(queue.Held.size() - 1);
        walk->Targets.push_back(std::move(looked));
      }
    }
    if (walks.empty()) {
      // Nothing waits for a walk: the report is printed now, and nothing stays held.
      PrintComplete(queue, false, promptly);
      queue.Held.clear();
      queue.Next = 0;
      continue;
    }
    held += HeldBytes(queue.Held.back());
    if (held >= options.HeldForWalks) {
      // Memory stays bounded however long the list: the files taken so far are walked for now.
      RunWalks(queue, walks);
      held = 0;
    }
  }
  RunWalks(queue, walks);
  return queue.Code;
}

}  // namespace

int ReportFile(Platform& system, const std::string& typed) {
  ReportQueue queue{system, {}, {}, {}, 0, false, false, kExitReported, true};
  queue.Steps.Shown =
      !system.ProgressOnTerminalOnly || system.Output.StdoutKind() == StreamKind::Console;
  bool taken = false;
  return ReportList(queue, [&](std::string& file) {
    if (taken) {
      return false;
    }
    file = typed;
    taken = true;
    return true;
  });
}

int ReportFiles(Platform& system, const NextFile& next, const ReportOptions& options,
                const FileReady& ready) {
  ReportQueue queue{system, options, {}, {}, 0, false, false, kExitReported};
  queue.Steps.Shown = ShowsProgress(system, options);
  return ReportList(queue, next, ready);
}

int ReportFiles(Platform& system, const std::vector<std::string>& files,
                const ReportOptions& options) {
  std::size_t taken = 0;
  return ReportFiles(
      system,
      [&](std::string& typed) {
        if (taken == files.size()) {
          return false;
        }
        typed = files[taken++];
        return true;
      },
      options, [] { return true; });
}

}  // namespace marrowby
