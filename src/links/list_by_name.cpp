#include "marrowby.h"

namespace marrowby {

std::string VolumeRoot(const std::string& fullPath) {
  if (fullPath.size() >= 2 && fullPath[1] == ':') {
    return fullPath.substr(0, 2);
  }
  if (fullPath.size() > 2 && fullPath[0] == '\\' && fullPath[1] == '\\') {
    const std::size_t serverEnd = fullPath.find('\\', 2);
    if (serverEnd == std::string::npos) {
      return fullPath;
    }
    const std::size_t shareEnd = fullPath.find('\\', serverEnd + 1);
    return shareEnd == std::string::npos ? fullPath : fullPath.substr(0, shareEnd);
  }
  return std::string();
}

std::string LinkingHeader(std::uint32_t linkCount) {
  return std::string("\nLinking file") + (linkCount > 2 ? "s" : "") + ":\n";
}

int ListLinksByName(RunContext& run, const std::string& fullPath, const FileIdentity& identity) {
  Platform& system = run.System;
  std::unique_ptr<NameQuery> query;
  std::string name;
  std::uint32_t error = 0;
  // Asked before anything is printed: a system whose query is only a stub gets the walk's
  // output alone.
  const NameStatus first = system.FirstFileName(fullPath, query, name, error);
  if (first == NameStatus::Unsupported) {
    return ScanDrive(run, fullPath, identity);
  }

  system.Write(Stream::Out, LinkingHeader(identity.LinkCount));
  if (first == NameStatus::Failed) {
    system.Write(Stream::Out,
                 "Error querying " + fullPath + ":\n" + ErrorText(system, error) + "\n\n");
    return kExitFailed;
  }

  // Names come relative to the volume: a drive's "x:", or a UNC path's "\\server\share".
  const std::string root = VolumeRoot(run.TargetPath);
  const std::string ownName = run.TargetPath.substr(root.size());
  const bool fold = system.FoldsCase();
  NameStatus status = first;
  while (status == NameStatus::Ok) {
    if (!EqualPaths(name, ownName, fold)) {
      system.Write(Stream::Out, root + name + "\n");
    }
    status = query->Next(name, error);
  }
  return kExitReported;
}

}  // namespace marrowby
