#include "marrowby.h"

namespace marrowby {

std::string LinkingHeader(std::uint32_t linkCount) {
  return std::string("\nLinking file") + (linkCount > 2 ? "s" : "") + ":\n";
}

int ListLinksByName(Platform& system, const TargetPath& target, const FileIdentity& identity) {
  FileSystem& files = system.Files;
  Console& out = system.Output;
  std::unique_ptr<NameQuery> query;
  std::string name;
  std::uint32_t error = 0;
  // Asked before anything is printed: a system whose query is only a stub gets the walk's
  // output alone.
  const NameStatus first = files.FirstFileName(target, identity, query, name, error);
  if (first == NameStatus::Unsupported) {
    return ScanDrive(system, target, identity);
  }

  out.Write(Stream::Out, LinkingHeader(identity.LinkCount));
  if (first == NameStatus::Failed) {
    ReportFailure(system, "querying", target.Shown, error);
    return kExitFailed;
  }

  // The argument may reach the target by another spelling (case, a short name, a directory
  // link): the file system's own spelling tells which of its names is the target's. Where that
  // spelling is known, it alone is: a case-sensitive directory may hold other names in other
  // cases.
  bool exact = false;
  const std::string ownName = files.OwnName(target, exact);
  NameStatus status = first;
  std::vector<std::string> printed;
  while (status == NameStatus::Ok) {
    if (exact ? name != ownName : !files.SameName(name, ownName)) {
      out.WritePath(Stream::Out, name);
      out.Write(Stream::Out, "\n");
      printed.push_back(name);
    }
    status = query->Next(name, error);
  }
  if (printed.size() + 1 < identity.LinkCount) {
    if (query->WalkMayFindRest()) {
      return ScanDrive(system, target, identity, &printed);
    }
    if (query->MayLeaveNamesOut()) {
      out.Write(Stream::Out, "Unable to locate remaining links.\n\n");
    }
  }
  return kExitReported;
}

}  // namespace marrowby
