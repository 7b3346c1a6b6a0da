// The rules of every report, written once: its summary, the count it takes from the file, each
// name, its end, and a failure in its place.
#include <algorithm>
#include <cstdio>

#include "reports.h"

namespace marrowby {

std::string SummaryLines(const FileIdentity& identity) {
  char value[32];
  std::snprintf(value, sizeof value, "0x%08X",
                static_cast<unsigned>(identity.FileIndex & 0xFFFFFFFFu));
  std::string lines = "\tIndex:\t";
  lines.append(value).append("\n\tLinks:\t");
  // An open file whose every name is gone has none besides the one given either.
  const std::uint32_t others = identity.LinkCount == 0 ? 0 : identity.LinkCount - 1;
  std::snprintf(value, sizeof value, "%d", static_cast<std::int32_t>(others));
  return lines.append(value).append("\n");
}

std::string LinkingHeader(std::uint32_t linkCount) {
  return std::string("\nLinking file") + (linkCount > 2 ? "s" : "") + ":\n";
}

IdentityOutcome OpenTarget(Platform& system, TargetPath& target, FileIdentity& identity,
                           std::uint32_t& error) {
  IdentityOutcome outcome = system.Files.QueryFileIdentity(target.Opened, identity, error);
  // A directory that may be traversed but not listed finds a name only as it is spelt: where
  // the typed spelling opens nothing, the printed one is the file, if it opens.
  if (outcome == IdentityOutcome::NotOpened && target.Opened != target.Shown) {
    std::uint32_t shownError = 0;
    const IdentityOutcome shown =
        system.Files.QueryFileIdentity(target.Shown, identity, shownError);
    if (shown != IdentityOutcome::NotOpened) {
      target.Opened = target.Shown;
      outcome = shown;
      error = shownError;
    }
  }
  return outcome;
}

void PutSummary(ReportQueue& queue, HeldReport& report, std::string_view path,
                const FileIdentity& identity) {
  PutPath(queue, report, path);
  if (queue.Options.NullSeparated) {
    Put(queue, report, std::string_view("\0", 1));
    return;
  }
  Put(queue, report, "\n");
  Put(queue, report, SummaryLines(identity));
}

void PutName(ReportQueue& queue, HeldReport& report, std::string_view name) {
  // One file's name that the walk found takes the progress line's place.
  if (queue.AtOnce && queue.Steps.LineOpen) {
    Put(queue, report, "\r          \r");
  }
  PutPath(queue, report, name);
  Put(queue, report, queue.Options.NullSeparated ? std::string_view("\0", 1) : "\n");
}

void PutEnd(ReportQueue& queue, HeldReport& report, bool allFound) {
  if (queue.Options.NullSeparated) {
    Put(queue, report, std::string_view("\0", 1));
    report.Code = std::max(report.Code, allFound ? kExitReported : kExitIncomplete);
  } else if (!allFound) {
    Put(queue, report, "Unable to locate remaining links.\n\n");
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
  Put(queue, report, opening);
  PutPath(queue, report, path);
  Put(queue, report, text);
}

bool StartReport(ReportQueue& queue, const std::string& typed, bool resolved, std::uint32_t error,
                 TargetPath& target, FileIdentity& identity, std::vector<std::string>& printed) {
  Platform& system = queue.System;
  HeldReport& report = queue.Held.back();
  if (!resolved) {
    PutFailure(queue, report, "opening", ShownArgument(system, typed), error);
    return false;
  }
  // An identity that cannot be read is reported like a failed open: its zeros would
  // otherwise read as "Links: -1" on a report that claims success.
  if (OpenTarget(system, target, identity, error) != IdentityOutcome::Read) {
    PutFailure(queue, report, "opening", target.Shown, error);
    return false;
  }
  // From here on the count includes the name given, as every later step counts; one that is
  // none of the file's names adds to it.
  if (identity.GivenNameGone && identity.LinkCount > 0) {
    ++identity.LinkCount;
  }
  PutSummary(queue, report, target.Shown, identity);
  if (identity.LinkCount <= 1) {
    PutEnd(queue, report, true);
    return false;
  }
  return ListLinksByName(queue, report, target, identity, printed);
}

}  // namespace marrowby
