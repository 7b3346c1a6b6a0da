// A file's other names as the system's name query gives them.
#include "reports.h"

namespace marrowby {

bool ListLinksByName(ReportQueue& queue, HeldReport& report, const TargetPath& target,
                     const FileIdentity& identity, std::vector<std::string>& printed) {
  FileSystem& files = queue.System.Files;
  std::unique_ptr<NameQuery> query;
  std::string name;
  std::uint32_t error = 0;
  // Asked before the header, which the walk's output begins with too where the system's query
  // is missing or only a stub.
  const NameStatus first = files.FirstFileName(target, identity, query, name, error);
  if (!queue.Options.NullSeparated) {
    Put(queue, report, LinkingHeader(identity.LinkCount));
  }
  if (first == NameStatus::Unsupported) {
    return true;
  }
  if (first == NameStatus::Failed) {
    PutFailure(queue, report, "querying", target.Shown, error);
    return false;
  }
  // The argument may reach the target by another spelling (case, a short name, a directory
  // link): the file system's own spelling tells which of its names is the target's. Where that
  // spelling is known, it alone is: a case-sensitive directory may hold other names in other
  // cases.
  bool exact = false;
  const std::string ownName = files.OwnName(target, exact);
  for (NameStatus status = first; status == NameStatus::Ok; status = query->Next(name, error)) {
    if (exact ? name != ownName : !files.SameName(name, ownName)) {
      PutName(queue, report, name);
      printed.push_back(name);
    }
  }
  const bool allFound = printed.size() + 1 >= identity.LinkCount;
  if (!allFound && query->WalkMayFindRest()) {
    return true;
  }
  PutEnd(queue, report, allFound || !query->MayLeaveNamesOut());
  return false;
}

}  // namespace marrowby
