// The file system as the logic sees it on POSIX: names are bytes and compare exactly.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// A list read from a descriptor, closed at the end where it is the list's own.
class DescriptorList : public ListReader {
 public:
  DescriptorList(int descriptor, bool owned) : descriptor_(descriptor), owned_(owned) {}
  DescriptorList(const DescriptorList&) = delete;
  DescriptorList& operator=(const DescriptorList&) = delete;
  ~DescriptorList() override {
    if (owned_) {
      close(descriptor_);
    }
  }

  bool Read(char* buffer, std::size_t size, std::size_t& got, std::uint32_t& error) override {
    for (;;) {
      const ssize_t read = ::read(descriptor_, buffer, size);
      if (read >= 0) {
        got = static_cast<std::size_t>(read);
        return true;
      }
      if (errno != EINTR) {
        error = static_cast<std::uint32_t>(errno);
        return false;
      }
    }
  }

  bool WouldWait() override {
    pollfd ready{descriptor_, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
  }

 private:
  int descriptor_;
  bool owned_;
};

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
    resolved_.reset();
    resolvedFor_ = {};
    KnownTarget& known = *known_;
    if (!ahead_.empty() && ahead_.front().Path == path) {
      return TakeAhead(identity, error);
    }
    // Asked otherwise than told: what was read ahead is not the files asked.
    ahead_.clear();
    // Read once for the file: the name query, its own name and its walk take it from here.
    const IdentityOutcome outcome = QueryTargetIdentity(path, identity, error, &known.RealPath);
    known.Path = outcome == IdentityOutcome::Read ? path : std::string();
    known.Identity = identity;
    // A file of one name has no others to find.
    if (outcome == IdentityOutcome::Read && identity.LinkCount >= 2) {
      resolved_ = Resolve(known.RealPath, identity);
      resolvedFor_ = {path, identity.FileIndex, identity.Device};
      if (resolved_ != nullptr) {
        // ntfs-3g counts short names as links: the record, read now, tells the names themselves.
        AskWithIdentity(*resolved_, identity);
      }
    }
    return outcome;
  }

  std::string OwnName(const TargetPath& target, bool& exact) override {
    const std::string real = RealPathOf(target.Opened);
    exact = !real.empty();
    return real.empty() ? target.Shown : real;
  }

  // The file systems' own metadata; none fails where the walk can stand in.
  NameStatus FirstFileName(const TargetPath& target, const FileIdentity& identity,
                           std::unique_ptr<NameQuery>& query, std::string& name,
                           std::uint32_t&) override {
    // The target as its identity was read, where that is the one asked.
    if (resolvedFor_.Path != target.Opened || resolvedFor_.Index != identity.FileIndex ||
        resolvedFor_.Device != identity.Device) {
      resolved_ = Resolve(RealPathOf(target.Opened), identity);
      resolvedFor_ = {target.Opened, identity.FileIndex, identity.Device};
    }
    query = resolved_ == nullptr ? nullptr : QueryNames(*resolved_, name);
    return query == nullptr ? NameStatus::Unsupported : NameStatus::Ok;
  }

  // Each file read as its report would read it, and the names of those of one file system that
  // one pass answers gathered in that pass.
  void ReadAhead(const std::vector<std::string>& paths) override {
    ahead_.clear();
    std::vector<ResolvedTarget*> targets;
    for (const std::string& path : paths) {
      AheadFile file;
      file.Path = path;
      file.Outcome = QueryTargetIdentity(path, file.Identity, file.Error, &file.RealPath);
      file.Corrected = file.Identity;
      if (file.Outcome == IdentityOutcome::Read && file.Identity.LinkCount >= 2) {
        // Short of descriptors, a file is resolved when its report comes instead.
        file.Resolved = Resolve(file.RealPath, file.Identity);
        if (file.Resolved != nullptr) {
          AskWithIdentity(*file.Resolved, file.Corrected);
          targets.push_back(file.Resolved.get());
        }
      }
      ahead_.push_back(std::move(file));
    }
    GatherMany(targets);
  }

  bool LinkedFilesUnder(const TargetPath& directory, const FileIdentity& identity,
                        LinkedFiles& files) override {
    if (resolvedFor_.Path != directory.Opened || resolvedFor_.Index != identity.FileIndex ||
        resolvedFor_.Device != identity.Device) {
      resolved_ = Resolve(RealPathOf(directory.Opened), identity);
      resolvedFor_ = {directory.Opened, identity.FileIndex, identity.Device};
    }
    return resolved_ != nullptr && EveryLinkedFileUnder(*resolved_, files);
  }

  std::unique_ptr<Walk> StartWalk(const TargetPath& target) override {
    return StartPosixWalk(target.Opened, trust_, walkWorkers_, known_, &Mounts());
  }

  std::unique_ptr<ListReader> OpenList(const std::string& path, std::uint32_t& error) override {
    const bool input = path == "-";
    const int descriptor = input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      error = static_cast<std::uint32_t>(errno);
      return nullptr;
    }
    return std::make_unique<DescriptorList>(descriptor, !input);
  }

 private:
  // A file of a batch, read ahead of its report: its identity as read and as corrected.
  struct AheadFile {
    std::string Path;
    IdentityOutcome Outcome = IdentityOutcome::NotOpened;
    std::uint32_t Error = 0;
    FileIdentity Identity;
    FileIdentity Corrected;
    std::string RealPath;
    std::unique_ptr<ResolvedTarget> Resolved;
  };

  // The next file read ahead, as its identity was read then.
  IdentityOutcome TakeAhead(FileIdentity& identity, std::uint32_t& error) {
    AheadFile file = std::move(ahead_.front());
    ahead_.pop_front();
    KnownTarget& known = *known_;
    const bool read = file.Outcome == IdentityOutcome::Read;
    known.Path = read ? file.Path : std::string();
    known.RealPath = file.RealPath;
    known.Identity = file.Identity;
    identity = file.Corrected;
    error = file.Error;
    if (read && file.Identity.LinkCount >= 2) {
      resolved_ = std::move(file.Resolved);
      if (resolved_ == nullptr) {
        resolved_ = Resolve(file.RealPath, file.Identity);
        if (resolved_ != nullptr) {
          AskWithIdentity(*resolved_, identity);
        }
      }
      resolvedFor_ = {file.Path, file.Identity.FileIndex, file.Identity.Device};
    }
    return file.Outcome;
  }

  // Nothing is held of a file on a file system that no source reads.
  std::unique_ptr<ResolvedTarget> Resolve(const std::string& realPath,
                                          const FileIdentity& identity) {
    return SourcesMayRead(realPath) ? ResolveTarget(realPath, identity, Mounts()) : nullptr;
  }

  std::string RealPathOf(const std::string& path) const {
    return known_->Path == path ? known_->RealPath : RealTargetPath(path);
  }

  // The mount table, read once for the run.
  const std::vector<MountPoint>& Mounts() {
    if (!mountsRead_) {
      mounts_ = ReadMountTable("/proc/self/mountinfo");
      mountsRead_ = true;
    }
    return mounts_;
  }

  IndexTrust trust_;
  int walkWorkers_;
  // The file reported on now, as its identity was read; its walk sees it too, for the files
  // that join it.
  std::shared_ptr<KnownTarget> known_ = std::make_shared<KnownTarget>();
  std::vector<MountPoint> mounts_;
  bool mountsRead_ = false;
  // The target last resolved, and what for.
  struct Target {
    std::string Path;
    std::uint64_t Index = 0;
    std::uint64_t Device = 0;
  };
  std::unique_ptr<ResolvedTarget> resolved_;
  Target resolvedFor_;
  // The files read ahead, in the order they come.
  std::deque<AheadFile> ahead_;
};

}  // namespace

std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust, int walkWorkers) {
  return std::make_unique<PosixFileSystem>(trust, walkWorkers);
}

}  // namespace marrowby::posix
