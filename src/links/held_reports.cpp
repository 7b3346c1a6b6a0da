// Reports held until every report before them is printed, and printed whole, in order; one
// file alone has its pieces go out as they come.
#include <algorithm>
#include <vector>

#include "reports.h"

namespace marrowby {

void Put(ReportQueue& queue, HeldReport& report, std::string_view text) {
  if (queue.AtOnce) {
    queue.System.Output.Write(Stream::Out, text);
    return;
  }
  if (report.Pieces.empty() || report.Pieces.back().IsPath) {
    report.Pieces.push_back({false, {}});
  }
  report.Pieces.back().Text.append(text);
}

void PutPath(ReportQueue& queue, HeldReport& report, std::string_view path) {
  if (queue.AtOnce) {
    queue.System.Output.WritePath(Stream::Out, path);
    return;
  }
  report.Pieces.push_back({true, std::string(path)});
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

void EndProgress(ReportQueue& queue) {
  // One file's line stays as it always has: what follows it, follows on it.
  if (!queue.AtOnce) {
    ClearProgress(queue.System.Output, queue.Steps);
  }
}

}  // namespace marrowby
