// The file system as the logic sees it on POSIX: names are bytes and compare exactly.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem(IndexTrust trust, int walkWorkers) : trust_(trust), walkWorkers_(walkWorkers) {}

  bool IgnoresCase() const override { return false; }
  bool SameName(std::string_view a, std::string_view b) const override { return a == b; }

  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override {
    return ResolveFullPath(argument, full, error);
  }

  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override {
    return QueryTargetIdentity(path, identity, error);
  }

  std::string OwnName(const TargetPath& target, bool& exact) override {
    const std::string real = RealTargetPath(target.Opened);
    exact = !real.empty();
    return real.empty() ? target.Shown : real;
  }

  // Only btrfs has a name query; it never fails where the walk can stand in.
  NameStatus FirstFileName(const TargetPath& target, const FileIdentity& identity,
                           std::unique_ptr<NameQuery>& query, std::string& name,
                           std::uint32_t&) override {
    query = StartBtrfsNameQuery(target.Opened, identity, name);
    return query == nullptr ? NameStatus::Unsupported : NameStatus::Ok;
  }

  std::unique_ptr<Walk> StartWalk(const TargetPath& target) override {
    return StartPosixWalk(target.Opened, trust_, walkWorkers_);
  }

  bool ReadList(const std::string& path, std::string& contents, std::uint32_t& error) override {
    const bool input = path == "-";
    const int descriptor = input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      error = static_cast<std::uint32_t>(errno);
      return false;
    }
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(descriptor, buffer, sizeof buffer)) != 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        error = static_cast<std::uint32_t>(errno);
        break;
      }
      contents.append(buffer, static_cast<std::size_t>(got));
    }
    if (!input) {
      close(descriptor);
    }
    return got == 0;
  }

 private:
  IndexTrust trust_;
  int walkWorkers_;
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust, int walkWorkers) {
  return std::make_unique<PosixFileSystem>(trust, walkWorkers);
}

}  // namespace marrowby::posix
