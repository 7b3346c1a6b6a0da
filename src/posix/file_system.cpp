// The file system as the logic sees it on POSIX: names are bytes and compare exactly.
#include "posix_layer.h"

namespace marrowby::posix {

namespace {

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem(IndexTrust trust, int walkThreads) : trust_(trust), walkThreads_(walkThreads) {}

  bool IgnoresCase() const override { return false; }
  bool SameName(std::string_view a, std::string_view b) const override { return a == b; }

  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override {
    return ResolveFullPath(argument, full, error);
  }

  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override {
    return QueryTargetIdentity(path, identity, error);
  }

  std::string OwnName(const std::string& fullPath) override {
    const std::string real = RealTargetPath(fullPath);
    return real.empty() ? fullPath : real;
  }

  // Only btrfs has a name query; it never fails where the walk can stand in.
  NameStatus FirstFileName(const std::string& fullPath, const FileIdentity& target,
                           std::unique_ptr<NameQuery>& query, std::string& name,
                           std::uint32_t&) override {
    query = StartBtrfsNameQuery(fullPath, target, name);
    return query == nullptr ? NameStatus::Unsupported : NameStatus::Ok;
  }

  std::unique_ptr<Walk> StartWalk(const std::string& fullPath) override {
    return StartPosixWalk(fullPath, trust_, walkThreads_);
  }

 private:
  IndexTrust trust_;
  int walkThreads_;
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust, int walkThreads) {
  return std::make_unique<PosixFileSystem>(trust, walkThreads);
}

}  // namespace marrowby::posix
