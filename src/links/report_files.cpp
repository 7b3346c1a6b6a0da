#include <algorithm>
#include <memory>

#include "reports.h"

namespace marrowby {

void Put(HeldReport& report, std::string_view text) {
  if (report.Pieces.empty() || report.Pieces.back().IsPath) {
    report.Pieces.push_back({false, {}});
  }
  report.Pieces.back().Text.append(text);
}

void PutPath(HeldReport& report, std::string_view path) {
  report.Pieces.push_back({true, std::string(path)});
}

void PutSummary(ReportQueue& queue, HeldReport& report, std::string_view path,
                const FileIdentity& identity) {
  PutPath(report, path);
  if (queue.Options.NullSeparated) {
    Put(report, std::string_view("\0", 1));
    return;
  }
  Put(report, "\n");
  Put(report, SummaryLines(identity));
}

void PutName(ReportQueue& queue, HeldReport& report, std::string_view name) {
  PutPath(report, name);
  Put(report, queue.Options.NullSeparated ? std::string_view("\0", 1) : "\n");
}

void PutEnd(ReportQueue& queue, HeldReport& report, bool allFound) {
  if (queue.Options.NullSeparated) {
    Put(report, std::string_view("\0", 1));
    report.Code = std::max(report.Code, allFound ? kExitReported : kExitIncomplete);
  } else if (!allFound) {
    Put(report, "Unable to locate remaining links.\n\n");
  }
  report.Complete = true;
}

void PutFailure(ReportQueue& queue, HeldReport& report, std::string_view action,
                const std::string& path, std::uint32_t code) {
  report.Code = kExitFailed;
  report.Complete = true;
  std::string text = ":\n";
  text.append(ErrorText(queue.System.Messages, code)).append("\n\n");
  std::string opening = "Error ";
  opening.append(action).append(" ");
  if (queue.Options.NullSeparated) {
    // Nothing but names reaches standard output: the file's record is left out whole.
    report.Pieces.clear();
    Console& out = queue.System.Output;
    out.Write(Stream::Err, opening);
    out.WritePath(Stream::Err, path);
    out.Write(Stream::Err, text);
    out.Flush(Stream::Err);
    return;
  }
  Put(report, opening);
  PutPath(report, path);
  Put(report, text);
}

bool ShowsProgress(Platform& system, const ReportOptions& options) {
  return !options.NullSeparated && system.Output.StdoutKind() == StreamKind::Console;
}

void PrintComplete(ReportQueue& queue, bool walking, bool flush) {
  Console& out = queue.System.Output;
  bool printed = false;
  while (queue.Next < queue.Held.size() && queue.Held[queue.Next].Complete) {
    HeldReport& report = queue.Held[queue.Next++];
    queue.Code = std::max(queue.Code, report.Code);
    if (report.Pieces.empty()) {
      continue;
    }
    if (!printed) {
      ClearProgress(out, queue.Steps);
      printed = true;
    }
    // One empty line between reports, where the one before does not end with one.
    if (queue.Printed && !queue.EndsInEmptyLine && !queue.Options.NullSeparated) {
      out.Write(Stream::Out, "\n");
    }
    for (const ReportPiece& piece : report.Pieces) {
      if (piece.IsPath) {
        out.WritePath(Stream::Out, piece.Text);
      } else {
        out.Write(Stream::Out, piece.Text);
      }
    }
    const std::string& last = report.Pieces.back().Text;
    queue.EndsInEmptyLine = !report.Pieces.back().IsPath && last.size() >= 2 &&
                            last.compare(last.size() - 2, 2, "\n\n") == 0;
    queue.Printed = true;
    // Held only until printed.
    std::vector<ReportPiece>().swap(report.Pieces);
  }
  if (printed) {
    if (walking) {
      RestoreProgress(out, queue.Steps);
    }
    if (flush) {
      out.Flush(Stream::Out);
    }
  }
}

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

// The report on one file as far as it goes without a walk; true where it waits for one, with
// the names a name query printed before it (printed).
bool StartReport(ReportQueue& queue, const std::string& typed, TargetPath& target,
                 FileIdentity& identity, std::vector<std::string>& printed) {
  Platform& system = queue.System;
  HeldReport& report = queue.Held.back();
  std::uint32_t error = 0;
  if (!ResolveTarget(system, typed, target, error)) {
    PutFailure(queue, report, "opening", ShownArgument(system, typed), error);
    return false;
  }
  if (OpenTarget(system, target, identity, error) != IdentityOutcome::Read) {
    PutFailure(queue, report, "opening", target.Shown, error);
    return false;
  }
  if (identity.GivenNameGone && identity.LinkCount > 0) {
    ++identity.LinkCount;
  }
  PutSummary(queue, report, target.Shown, identity);
  if (identity.LinkCount <= 1) {
    PutEnd(queue, report, true);
    return false;
  }
  std::unique_ptr<NameQuery> query;
  std::string name;
  const NameStatus first = system.Files.FirstFileName(target, identity, query, name, error);
  if (!queue.Options.NullSeparated) {
    Put(report, LinkingHeader(identity.LinkCount));
  }
  if (first == NameStatus::Unsupported) {
    return true;
  }
  if (first == NameStatus::Failed) {
    PutFailure(queue, report, "querying", target.Shown, error);
    return false;
  }
  bool exact = false;
  const std::string ownName = system.Files.OwnName(target, exact);
  for (NameStatus status = first; status == NameStatus::Ok; status = query->Next(name, error)) {
    if (exact ? name != ownName : !system.Files.SameName(name, ownName)) {
      PutName(queue, report, name);
      printed.push_back(name);
    }
  }
  const bool allFound = printed.size() + 1 >= identity.LinkCount;
  if (!allFound && query->WalkMayFindRest()) {
    return true;
  }
  PutEnd(queue, report, !query->MayLeaveNamesOut() || allFound);
  return false;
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

// Runs each walk once for the reports that wait for it, in the order the walks were started,
// and lets go of them; every report held is then printed.
void RunWalks(ReportQueue& queue, std::vector<VolumeWalk>& walks) {
  Platform& system = queue.System;
  if (!walks.empty()) {
    // What was printed before stays no longer unwritten than the walk takes.
    system.Output.Flush(Stream::Out);
  }
  for (VolumeWalk& walk : walks) {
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
  walks.clear();
  ClearProgress(system.Output, queue.Steps);
  PrintComplete(queue, false);
  queue.Held.clear();
  queue.Next = 0;
}

}  // namespace

int ReportFiles(Platform& system, const NextFile& next, const ReportOptions& options) {
  ReportQueue queue{system, options, {}, {}, 0, false, false, kExitReported};
  queue.Steps.Shown = ShowsProgress(system, options);
  std::vector<VolumeWalk> walks;
  std::size_t held = 0;
  // A report a walk does not hold up reaches a terminal at once; elsewhere it waits for plenty
  // to write, as a long list of small reports would cost a write each.
  const bool promptly = system.Output.StdoutKind() == StreamKind::Console;
  std::string typed;
  while (next(typed)) {
    queue.Held.emplace_back();
    TargetPath target;
    FileIdentity identity;
    std::vector<std::string> printed;
    if (StartReport(queue, typed, target, identity, printed)) {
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
      options);
}

}  // namespace marrowby
