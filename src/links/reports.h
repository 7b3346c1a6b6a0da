// How reports reach standard output: the rules of every report, written once, and the queue that
// holds them until they can be printed in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "marrowby.h"

namespace marrowby {

// A piece of a report: a path goes through WritePath when it is printed, the rest through Write.
struct ReportPiece {
  bool IsPath = false;
  std::string Text;
};

struct HeldReport {
  std::vector<ReportPiece> Pieces;
  int Code = kExitReported;
  bool Complete = false;
};

// The reports of a run, printed in order as each one at the head is complete.
struct ReportQueue {
  Platform& System;
  ReportOptions Options;
  Progress Steps;
  std::vector<HeldReport> Held;
  std::size_t Next = 0;  // the first report not yet printed
  bool Printed = false;
  bool EndsInEmptyLine = false;  // what was printed last ends with an empty line
  int Code = kExitReported;
  // One file alone: each piece goes out as it comes, and a name the walk finds takes the
  // progress line's place, as one file's report always has.
  bool AtOnce = false;
};

// --- the held reports (held_reports.cpp)

// A piece of the report: held, or at once where the queue says so.
void Put(ReportQueue& queue, HeldReport& report, std::string_view text);
void PutPath(ReportQueue& queue, HeldReport& report, std::string_view path);
// Prints every complete report at the head of the queue, the progress line set aside meanwhile;
// handed to the system at once unless flush is false.
void PrintComplete(ReportQueue& queue, bool walking, bool flush = true);
// Whether progress is written for several reports: on a terminal, never beside NUL-separated names.
bool ShowsProgress(Platform& system, const ReportOptions& options);
// The run's last walk is over: the progress line goes, where reports were held.
void EndProgress(ReportQueue& queue);

// --- the rules of every report, written once (report.cpp, list_by_name.cpp)

// The report's first lines: its path and, unless null-separated, the summary.
void PutSummary(ReportQueue& queue, HeldReport& report, std::string_view path,
                const FileIdentity& identity);
// A name of the report's file, its last one where complete; then its end.
void PutName(ReportQueue& queue, HeldReport& report, std::string_view name);
void PutEnd(ReportQueue& queue, HeldReport& report, bool allFound);
// A failure, in the report's place; null-separated on standard error at once.
void PutFailure(ReportQueue& queue, HeldReport& report, std::string_view action,
                const std::string& path, std::uint32_t code);
// The report on the typed file, the last one queued, as far as it goes without a walk, its target
// resolved already (where resolved; otherwise with the system's code): true where it waits for
// one, with the names a name query printed before it (printed).
bool StartReport(ReportQueue& queue, const std::string& typed, bool resolved, std::uint32_t error,
                 TargetPath& target, FileIdentity& identity, std::vector<std::string>& printed);
// The file's other names as the system's name query gives them, the target's own left out:
// true where a walk must find the rest.
bool ListLinksByName(ReportQueue& queue, HeldReport& report, const TargetPath& target,
                     const FileIdentity& identity, std::vector<std::string>& printed);

}  // namespace marrowby
