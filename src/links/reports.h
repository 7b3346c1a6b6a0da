// Reports held until they can be printed in order, for several files and for every linked file.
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
};

void Put(HeldReport& report, std::string_view text);
void PutPath(HeldReport& report, std::string_view path);
// The report's first lines: its path and, unless null-separated, the summary.
void PutSummary(ReportQueue& queue, HeldReport& report, std::string_view path,
                const FileIdentity& identity);
// A name of the report's file, its last one where complete; then its end.
void PutName(ReportQueue& queue, HeldReport& report, std::string_view name);
void PutEnd(ReportQueue& queue, HeldReport& report, bool allFound);
// A failure, in the report's place; null-separated on standard error at once.
void PutFailure(ReportQueue& queue, HeldReport& report, std::string_view action,
                const std::string& path, std::uint32_t code);
// Prints every complete report at the head of the queue, the progress line set aside meanwhile;
// handed to the system at once unless flush is false.
void PrintComplete(ReportQueue& queue, bool walking, bool flush = true);
// Whether progress is written for several reports: on a terminal, never beside NUL-separated names.
bool ShowsProgress(Platform& system, const ReportOptions& options);

}  // namespace marrowby
