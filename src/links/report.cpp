#include <cstdio>

#include "marrowby.h"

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

int ReportFile(Platform& system, const TargetPath& given) {
  Console& out = system.Output;
  FileIdentity identity;
  std::uint32_t error = 0;
  TargetPath target = given;
  // An identity that cannot be read is reported like a failed open: its zeros would
  // otherwise read as "Links: -1" on a report that claims success.
  if (OpenTarget(system, target, identity, error) != IdentityOutcome::Read) {
    ReportFailure(system, "opening", target.Shown, error);
    return kExitFailed;
  }
  // From here on the count includes the name given, as every later step counts; one that is
  // none of the file's names adds to it.
  if (identity.GivenNameGone && identity.LinkCount > 0) {
    ++identity.LinkCount;
  }

  out.WritePath(Stream::Out, target.Shown);
  out.Write(Stream::Out, "\n");
  out.Write(Stream::Out, SummaryLines(identity));

  if (identity.LinkCount <= 1) {
    return kExitReported;
  }
  return ListLinksByName(system, target, identity);
}

}  // namespace marrowby
