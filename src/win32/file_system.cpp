// The file system as the logic sees it on Windows: names ignore case as the system maps it.
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

class Win32FileSystem : public FileSystem {
 public:
  Win32FileSystem(IndexTrust trust, int workers) : trust_(trust), workers_(workers) {}
  bool IgnoresCase() const override { return true; }
  bool SameName(std::string_view a, std::string_view b) const override {
    return SameNameIgnoringCase(a, b);
  }

  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override {
    return ResolveFullPath(argument, full, error);
  }

  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override {
    return QueryIdentity(path, identity, error);
  }

  // In the form the query's names take: under the mount path of the file's own volume.
  std::string OwnName(const TargetPath& target, bool& exact) override {
    TargetVolume volume;
    if (LocateTarget(target, volume)) {
      exact = true;
      return volume.Name;
    }
    return FinalName(target, exact);
  }

  NameStatus FirstFileName(const TargetPath& target, const FileIdentity&,
                           std::unique_ptr<NameQuery>& query, std::string& name,
                           std::uint32_t& error) override {
    return QueryFirstFileName(nameQuery_, target, query, name, error);
  }

  std::unique_ptr<Walk> StartWalk(const TargetPath& target) override {
    return StartWin32Walk(target, trust_, workers_);
  }

 private:
  IndexTrust trust_;
  int workers_;
  NameQueryFunctions nameQuery_ = LookUpNameQuery();
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust, int workers) {
  return std::make_unique<Win32FileSystem>(trust, workers);
}

}  // namespace marrowby::win32
