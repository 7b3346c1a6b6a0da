// The Windows walk over the walk's engine (src/walk/): the directory source it reads through
// (Win32Source, walk/win32_source), and the walk the logic sees with its listings, each a cursor
// in the walk's order with the Windows look at an entry.
#include <winternl.h>

#include <memory>
#include <optional>

#include "text/windows_path.h"
#include "walk/cursor.h"
#include "walk/handle_cache.h"
#include "walk/read_ahead.h"
#include "walk/threads.h"
#include "walk/walk_plan.h"
#include "walk/win32_source.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using walk::State;

HANDLE AsHandle(walk::DirHandle handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// What the walk and its workers share; freed by the last of them to let go.
struct WalkCore {
  WalkCore(const std::string& root, bool trusted, const walk::WalkPlan& plan)
      : Source(root, trusted),
        Handles(Source),
        Reads(Source, Handles, plan, &WalkCore::Free, this) {}
  static void Free(void* core) { delete static_cast<WalkCore*>(core); }

  Win32Source Source;
  walk::HandleCache Handles;
  walk::ReadAhead Reads;
};

class Win32Walk : public Walk {
 public:
  Win32Walk(std::string root, std::string targetName, bool exact, bool trusted,
            const walk::WalkPlan& plan)
      : core_(new WalkCore(root, trusted, plan)),
        root_(std::move(root)),
        targetName_(std::move(targetName)),
        exact_(exact),
        trusted_(trusted) {}
  ~Win32Walk() override { core_->Reads.Leave(); }
  Win32Walk(const Win32Walk&) = delete;
  Win32Walk& operator=(const Win32Walk&) = delete;

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  bool TargetNameExact() const override { return exact_; }
  char Separator() const override { return '\\'; }
  // The Windows walk tells no error of its own: a whole-drive walk meets directories it may not
  // list as a matter of course.
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override;
  // A target whose walk would start at this root; whether listed ids are trusted was decided
  // from the first target's own entry, and holds for the volume.
  bool Join(const TargetPath& target, std::string& name, bool& exact,
            std::string& shownRoot) override;
  // Workers examine every entry they read ahead, so that the walk only compares.
  void IdentifyEveryFile() override { core_->Source.ExamineEveryEntry(); }
  bool StillLeadsTo(const std::string& name, const FileIdentity& identity) override {
    return StillNames(name, identity);
  }

  bool Trusted() const { return trusted_; }
  walk::ReadAhead& Reads() { return core_->Reads; }

 private:
  WalkCore* core_;  // let go of, not freed, by the walk's end
  std::string root_;
  std::string targetName_;
  bool exact_;
  bool trusted_;
};

// One directory as the walk sees it: its files as a worker read them or as the walk reads them
// now, then its subdirectories as that one listing gave them.
class Win32Listing : public Listing {
 public:
  Win32Listing(Win32Walk& walk, walk::Dir& dir, State taken)
      : walk_(walk), cursor_(walk.Reads(), dir, taken) {}

  bool Next(DirEntry& entry) override {
    walk::Entry listed;
    if (!cursor_.Next(listed)) {
      return false;
    }
    const bool replaying = cursor_.Replaying();
    record_ = replaying ? nullptr : &Win32Records::Of(listed);
    entry.Name = listed.Name;
    entry.IsDirectory = listed.IsDirectory;
    entry.IsLink = listed.IsLink;
    entry.HasIndexHint = walk_.Trusted() && !replaying && IsRealFileId(listed.Index);
    entry.IndexHint = replaying ? 0
                                : FileIndexFromParts(static_cast<std::uint32_t>(listed.Index >> 32),
                                                     static_cast<std::uint32_t>(listed.Index));
    return true;
  }
  bool Rewind() override {
    cursor_.Rewind();
    record_ = nullptr;
    return true;
  }
  // A directory that cannot be listed contributes nothing, without a word, as it always has.
  std::uint32_t ReadError() const override { return 0; }
  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override;
  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string& path,
                                     std::uint32_t& error) override;

 private:
  // The name the system gives this directory, asked once.
  const std::optional<std::string>& Name() {
    if (!nameAsked_) {
      name_ = HandleName(AsHandle(cursor_.Handle()));
      nameAsked_ = true;
    }
    return name_;
  }

  Win32Walk& walk_;
  walk::Cursor<Win32Records> cursor_;
  const Win32Records::Record* record_ = nullptr;  // of the file Next gave last
  std::optional<std::string> name_;               // asked where an entry is identified
  bool nameAsked_ = false;
};

IdentityOutcome Win32Listing::Identify(const DirEntry& entry, const std::string& path,
                                       FileIdentity& identity) {
  const walk::Seen* seen = cursor_.Examined();
  if (seen != nullptr && seen->Error != kConfirmOnWalk) {
    if (seen->Error != 0) {
      return IdentityOutcome::NotOpened;
    }
    identity.FileIndex = seen->Index;
    identity.LinkCount = seen->Links;
    identity.Device = 0;
    return IdentityOutcome::Read;
  }
  // The directory stays open while its entries are identified: its file pass holds a claim.
  return IdentifyEntryAt(
      AsHandle(cursor_.Handle()), Name(), Widen(entry.Name),
      record_ != nullptr ? Win32Records::ShortName(*record_) : std::wstring_view(),
      std::string_view(path).substr(walk_.Root().size()), identity);
}

// What the open reached is checked by the source (Win32Source::Open), whoever opens it: no
// link, as opened or as its parent lists it now, and no directory the walk is inside.
std::unique_ptr<Listing> Win32Listing::OpenChild(const DirEntry& entry, const std::string&,
                                                 std::uint32_t& error) {
  error = 0;
  if (entry.IsLink || !entry.IsDirectory) {
    return nullptr;
  }
  walk::Dir* child = nullptr;
  const State state = cursor_.OpenChild(child);
  if (state != State::Taken && state != State::Streaming) {
    return nullptr;
  }
  return std::make_unique<Win32Listing>(walk_, *child, state);
}

std::unique_ptr<Listing> Win32Walk::OpenRoot(std::uint32_t& error) {
  error = 0;
  std::uint64_t index = 0;
  const walk::DirHandle handle = core_->Source.OpenRoot(index);
  if (handle == walk::kNoHandle) {
    return nullptr;
  }
  walk::Dir* root = walk::NewDir(nullptr, "", 0);
  if (root == nullptr) {
    walk::OutOfMemory();
  }
  root->Id = index;
  core_->Reads.TakeRoot(*root, handle);
  return std::make_unique<Win32Listing>(*this, *root, State::Streaming);
}

// The id the target's directory lists it with, and the index of the target's handle.
bool ListedAndOpenedIds(const std::string& targetName, bool exact, std::uint64_t& listed,
                        std::uint64_t& opened) {
  const std::size_t slash = targetName.rfind('\\');
  if (slash == std::string::npos || slash + 1 == targetName.size()) {
    return false;
  }
  if (!OpenedFileId(targetName, opened)) {
    return false;
  }
  HANDLE parent =
      CreateFileW(Widen(VerbatimForm(targetName.substr(0, slash + 1))).c_str(), kListAccess,
                  kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) {
    return false;
  }
  Win32Source source(VolumeRoot(targetName), false);
  const std::string_view leaf = LeafOf(targetName);
  const auto buffer = std::make_unique_for_overwrite<char[]>(walk::kReadSize);
  bool found = false;
  int error = 0;
  for (long got; !found && (got = source.Read(reinterpret_cast<walk::DirHandle>(parent),
                                              buffer.get(), walk::kReadSize, error)) > 0;) {
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
      const Win32Records::Record& record = Win32Records::At(buffer.get(), offset);
      offset += record.Size;
      if (exact ? leaf == record.Name : SameNameIgnoringCase(record.Name, leaf)) {
        listed = record.Id;
        found = true;
        break;
      }
    }
  }
  CloseHandle(parent);
  return found && source.ListsIds();
}

}  // namespace

bool IsRealFileId(std::uint64_t id) {
  return id != 0 && id != ~std::uint64_t{0};
}

bool ListedIdsAreIndexes(std::uint64_t listed, std::uint64_t opened) {
  return listed == opened && IsRealFileId(listed);
}

bool ListedIdsTrusted(const std::string& targetName, bool exact) {
  std::uint64_t listed = 0;
  std::uint64_t opened = 0;
  return ListedAndOpenedIds(targetName, exact, listed, opened) &&
         ListedIdsAreIndexes(listed, opened);
}

namespace {

// Where the target's walk starts, and the target's own name as that walk composes it.
void PlaceTarget(const TargetPath& target, std::string& root, std::string& name, bool& exact) {
  TargetVolume volume;
  if (ReachedThroughLink(target.Opened) && LocateTarget(target, volume)) {
    root = std::move(volume.Mount);
    name = std::move(volume.Name);
    exact = true;
  } else {
    root = VolumeRoot(target.Shown);
    name = FinalName(target, exact);
  }
}

}  // namespace

bool Win32Walk::Join(const TargetPath& target, std::string& name, bool& exact,
                     std::string& shownRoot) {
  std::string root;
  PlaceTarget(target, root, name, exact);
  // A root as the system compares it: "M:" and "m:" are one drive, a share's names ignore case.
  if (root.empty() || !SameNameIgnoringCase(root, root_)) {
    return false;
  }
  name = root_ + name.substr(root.size());
  shownRoot = std::move(root);
  return true;
}

std::unique_ptr<Walk> StartWin32Walk(const TargetPath& target, IndexTrust trust, int workers) {
  std::string root;
  std::string name;
  bool exact = false;
  PlaceTarget(target, root, name, exact);
  if (root.empty()) {
    return nullptr;
  }
  const bool trusted =
      trust == IndexTrust::Decide ? ListedIdsTrusted(name, exact) : trust == IndexTrust::Always;
  // A test's count is fixed; otherwise the walk may add workers as it goes.
  walk::WalkLimits limits;
  limits.Cpus = walk::UsableCpus();
  limits.AskedWorkers = workers;
  limits.Memory = MemoryLeft();
  return std::make_unique<Win32Walk>(std::move(root), std::move(name), exact, trusted,
                                     walk::PlanWalk(limits));
}

}  // namespace marrowby::win32
