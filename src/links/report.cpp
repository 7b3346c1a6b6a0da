#include <cstdio>

#include "marrowby.h"

namespace marrowby {

std::uint64_t FileIndexFromParts(std::uint32_t high, std::uint32_t low) {
  return ((static_cast<std::uint64_t>(high) << 32) | low) & 0xFFFFFFFFFFFFull;
}

namespace {

void WriteSummaryLine(Platform& system, const char* label, const char* value) {
  system.Write(Stream::Out, std::string("\t") + label + ":\t" + value + "\n");
}

}  // namespace

int ReportFile(RunContext& run, const std::string& fullPath) {
  FileIdentity identity;
  std::uint32_t error = 0;
  // An identity that cannot be read is reported like a failed open: its zeros would
  // otherwise read as "Links: -1" on a report that claims success.
  if (run.System.QueryFileIdentity(fullPath, identity, error) != IdentityOutcome::Read) {
    run.System.Write(Stream::Out,
                     "Error opening " + fullPath + ":\n" + ErrorText(run.System, error) + "\n\n");
    return kExitFailed;
  }

  run.System.Write(Stream::Out, fullPath + "\n");
  char value[32];
  std::snprintf(value, sizeof value, "0x%08X",
                static_cast<unsigned>(identity.FileIndex & 0xFFFFFFFFu));
  WriteSummaryLine(run.System, "Index", value);
  std::snprintf(value, sizeof value, "%d", static_cast<std::int32_t>(identity.LinkCount - 1));
  WriteSummaryLine(run.System, "Links", value);

  run.TargetPath = fullPath;
  if (identity.LinkCount <= 1) {
    return kExitReported;
  }
  return ListLinksByName(run, fullPath, identity);
}

}  // namespace marrowby
