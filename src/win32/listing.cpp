// The walk: each directory listed by NtQueryDirectoryFile with its entries' file ids, opened
// relative to its parent's handle, and candidates opened relative to theirs and confirmed.
#include <winternl.h>

#include <algorithm>
#include <optional>

#include "directory_query.h"
#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A link is never entered: opened as itself, it would at worst be listed as what it is.
HANDLE OpenDirectoryAt(HANDLE parent, std::wstring_view name) {
  return OpenAt(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
}

HANDLE OpenRootDirectory(const std::string& root) {
  return CreateFileW(Widen(VerbatimForm(root + "\\")).c_str(), kListAccess, kShareAll, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether a directory's entry of that name is a link as the directory lists it now; false where
// it cannot tell. A listing of one name needs a handle of its own: the first name asked of a
// handle is the only one it lists.
bool ShownAsLink(HANDLE directory, std::wstring_view name) {
  if (name.empty() || name.size() > 32767 || QueryDirectory() == nullptr) {
    return false;
  }
  HANDLE fresh = OpenDirectoryAt(directory, std::wstring_view());
  if (fresh == INVALID_HANDLE_VALUE) {
    return false;
  }
  UNICODE_STRING mask;
  mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  mask.Buffer = const_cast<PWSTR>(name.data());
  // Room for one entry of a name as long as a file system keeps one (255 units); a longer one
  // overflows it, and is not told.
  constexpr ULONG kSize = sizeof(FILE_DIRECTORY_INFORMATION) + 256 * sizeof(wchar_t);
  ULONGLONG buffer[kSize / sizeof(ULONGLONG) + 1];
  IO_STATUS_BLOCK status;
  const NTSTATUS result = QueryDirectory()(fresh, nullptr, nullptr, nullptr, &status, buffer, kSize,
                                           FileDirectoryInformation, TRUE, &mask, TRUE);
  CloseHandle(fresh);
  const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
  // Wine's directories are case-sensitive: the entry listed may be another of the same letters.
  return result == kStatusSuccess && (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)) == name;
}

// A name that a listing takes for a pattern.
bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?<>\"") != std::string_view::npos;
}

class Win32Walk;

// A directory on the walk's way down from its root, by its id.
struct PathStep {
  bool HasId = false;  // some file systems give no id, or 0 to every file
  std::uint64_t Index = 0;
  std::shared_ptr<const PathStep> Up;
};

// Whether an opened directory is one the walk is inside already. The walk never leaves its
// volume (a mounted folder is a directory link, and so under Wine is a mount point), so an id
// names one directory: a bind mount of a directory above it is that directory again.
bool OnTheWay(const PathStep* step, const PathStep& reached) {
  if (!reached.HasId) {
    return false;
  }
  for (; step != nullptr; step = step->Up.get()) {
    if (step->HasId && step->Index == reached.Index) {
      return true;
    }
  }
  return false;
}

using NtQueryInformationFileFn = decltype(&NtQueryInformationFile);

constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr auto kFileAttributeTagInformation = static_cast<FILE_INFORMATION_CLASS>(35);

// What a handle reached: its id where the system gives one, and whether it is a link. Two small
// questions: GetFileInformationByHandle asks the volume too, which costs Wine a climb of the
// directory's path.
std::shared_ptr<PathStep> StepOf(HANDLE directory, bool& link) {
  static const NtQueryInformationFileFn query =
      LookUp<NtQueryInformationFileFn>(L"ntdll.dll", "NtQueryInformationFile");
  auto step = std::make_shared<PathStep>();
  link = false;
  if (query == nullptr) {
    return step;
  }
  IO_STATUS_BLOCK status;
  LARGE_INTEGER index;
  if (query(directory, &status, &index, sizeof index, kFileInternalInformation) == kStatusSuccess) {
    step->Index = static_cast<std::uint64_t>(index.QuadPart);
    step->HasId = IsRealFileId(step->Index);
  }
  struct {
    ULONG FileAttributes;
    ULONG ReparseTag;
  } tag;
  link =
      query(directory, &status, &tag, sizeof tag, kFileAttributeTagInformation) == kStatusSuccess &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return step;
}

// One directory, read a buffer at a time. Each pass lists it afresh through a new handle.
class Win32Listing : public Listing {
 public:
  Win32Listing(const Win32Walk& walk, HANDLE directory,
               std::shared_ptr<const PathStep> step = nullptr)
      : walk_(walk), directory_(directory), step_(std::move(step)) {}
  ~Win32Listing() override { CloseHandle(directory_); }
  Win32Listing(const Win32Listing&) = delete;
  Win32Listing& operator=(const Win32Listing&) = delete;

  bool Next(DirEntry& entry) override;
  bool Rewind() override;
  IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                           FileIdentity& identity) override;
  // A directory that cannot be listed contributes nothing, without a word, as it always has.
  std::uint32_t ReadError() const override { return 0; }
  std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string& path,
                                     std::uint32_t& error) override;

  // The id the listing gave its last entry, and whether the listing gives ids at all.
  std::uint64_t LastId() const { return lastId_; }
  bool GivesIds() const { return idClass_; }

 private:
  bool Read();
  // The name the system gives this directory, asked once.
  const std::optional<std::string>& Name() {
    if (!nameAsked_) {
      name_ = HandleName(directory_);
      nameAsked_ = true;
    }
    return name_;
  }
  // The short name of the entry Next gave last, where it is that entry; empty otherwise.
  std::wstring_view ShortNameOf(const DirEntry& entry) const {
    return entry.Name == lastName_ ? std::wstring_view(lastShort_) : std::wstring_view();
  }

  const Win32Walk& walk_;
  HANDLE directory_;
  std::shared_ptr<const PathStep> step_;  // none where the listing is no walk's
  std::optional<std::string> name_;       // asked where an entry is identified
  bool nameAsked_ = false;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t bufferSize_ = 0;
  ULONG offset_ = 0;
  bool hasEntry_ = false;  // offset_ points at an entry not yet given
  bool restart_ = true;
  bool ended_ = false;
  bool idClass_ = true;
  std::string lastName_;
  std::wstring lastShort_;
  std::uint64_t lastId_ = 0;
};

class Win32Walk : public Walk {
 public:
  Win32Walk(std::string root, std::string targetName, bool exact, bool trusted)
      : root_(std::move(root)),
        targetName_(std::move(targetName)),
        exact_(exact),
        trusted_(trusted) {}

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  bool TargetNameExact() const override { return exact_; }
  char Separator() const override { return '\\'; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override {
    error = 0;
    HANDLE root = OpenRootDirectory(root_);
    if (root == INVALID_HANDLE_VALUE) {
      return nullptr;
    }
    bool link = false;
    return std::make_unique<Win32Listing>(*this, root, StepOf(root, link));
  }

  // A target whose walk would start at this root; whether listed ids are trusted was decided
  // from the first target's own entry, and holds for the volume.
  bool Join(const TargetPath& target, std::string& name, bool& exact,
            std::string& shownRoot) override;
  bool StillLeadsTo(const std::string& name, const FileIdentity& identity) override {
    return StillNames(name, identity);
  }

  bool Trusted() const { return trusted_; }
  // Where every listing of the walk reads into before keeping what it read.
  unsigned char* Scratch() const {
    if (scratch_ == nullptr) {
      scratch_ = std::make_unique_for_overwrite<unsigned char[]>(kScratchSize);
    }
    return scratch_.get();
  }

  static constexpr ULONG kScratchSize = 64 * 1024;

 private:
  std::string root_;
  std::string targetName_;
  bool exact_;
  bool trusted_;
  mutable std::unique_ptr<unsigned char[]> scratch_;
};

bool Win32Listing::Read() {
  if (ended_ || QueryDirectory() == nullptr) {
    return false;
  }
  unsigned char* scratch = walk_.Scratch();
  for (;;) {
    IO_STATUS_BLOCK status;
    const auto infoClass = static_cast<FILE_INFORMATION_CLASS>(
        idClass_ ? FileIdBothDirectoryInformation : FileBothDirectoryInformation);
    const NTSTATUS result = QueryDirectory()(directory_, nullptr, nullptr, nullptr, &status,
                                             scratch, Win32Walk::kScratchSize, infoClass, FALSE,
                                             nullptr, restart_ ? TRUE : FALSE);
    // Where the file system keeps no ids, the same listing without them.
    if (idClass_ && restart_ && RefusesIds(result)) {
      idClass_ = false;
      continue;
    }
    restart_ = false;
    // STATUS_NO_MORE_FILES and every failure end the listing; a warning fills nothing.
    if (result != kStatusSuccess || status.Information == 0) {
      ended_ = true;
      buffer_.reset();
      bufferSize_ = 0;
      return false;
    }
    // Kept at the size it needs: a walk keeps a buffer open at every level of its depth.
    if (bufferSize_ < status.Information) {
      bufferSize_ = status.Information;
      buffer_ = std::make_unique_for_overwrite<unsigned char[]>(bufferSize_);
    }
    std::copy_n(scratch, status.Information, buffer_.get());
    offset_ = 0;
    hasEntry_ = true;
    return true;
  }
}

bool Win32Listing::Next(DirEntry& entry) {
  if (!hasEntry_ && !Read()) {
    return false;
  }
  const unsigned char* record = buffer_.get() + offset_;
  ULONG nextOffset;
  ULONG attributes;
  const wchar_t* name;
  ULONG nameBytes;
  const wchar_t* shortName;
  CCHAR shortBytes;
  // Both record forms share these fields; only the id one carries the file id.
  const auto read = [&](const auto* info) {
    nextOffset = info->NextEntryOffset;
    attributes = info->FileAttributes;
    name = info->FileName;
    nameBytes = info->FileNameLength;
    shortName = info->ShortName;
    shortBytes = info->ShortNameLength;
  };
  if (idClass_) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(record);
    read(info);
    lastId_ = static_cast<std::uint64_t>(info->FileId.QuadPart);
  } else {
    read(reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(record));
    lastId_ = 0;
  }
  if (nextOffset == 0) {
    hasEntry_ = false;
  } else {
    offset_ += nextOffset;
  }
  const std::wstring_view wide(name, nameBytes / sizeof(wchar_t));
  // Most names are ASCII: copied into the entry's own buffer, no string made on the way.
  if (std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c < 0x80; })) {
    lastName_.resize(wide.size());
    std::transform(wide.begin(), wide.end(), lastName_.begin(),
                   [](wchar_t c) { return static_cast<char>(c); });
  } else {
    lastName_ = Narrow(wide);
  }
  entry.Name = lastName_;
  entry.IsDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.IsLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.HasIndexHint = idClass_ && walk_.Trusted() && IsRealFileId(lastId_);
  entry.IndexHint = FileIndexFromParts(static_cast<std::uint32_t>(lastId_ >> 32),
                                       static_cast<std::uint32_t>(lastId_));
  lastShort_.assign(shortName, static_cast<std::size_t>(shortBytes) / sizeof(wchar_t));
  return true;
}

bool Win32Listing::Rewind() {
  // A new handle lists the directory as it is now, as the first pass did.
  HANDLE fresh = OpenDirectoryAt(directory_, std::wstring_view());
  if (fresh != INVALID_HANDLE_VALUE) {
    CloseHandle(directory_);
    directory_ = fresh;
  }
  restart_ = true;
  ended_ = false;
  hasEntry_ = false;
  return true;
}

IdentityOutcome Win32Listing::Identify(const DirEntry& entry, const std::string& path,
                                       FileIdentity& identity) {
  return IdentifyEntryAt(directory_, Name(), Widen(entry.Name), ShortNameOf(entry),
                         std::string_view(path).substr(walk_.Root().size()), identity);
}

std::unique_ptr<Listing> Win32Listing::OpenChild(const DirEntry& entry, const std::string&,
                                                 std::uint32_t& error) {
  error = 0;
  const std::wstring name = Widen(entry.Name);
  HANDLE child = OpenDirectoryAt(directory_, name);
  // Some names are listed that cannot be opened by themselves; their short name can.
  const std::wstring_view shortName = ShortNameOf(entry);
  if (child == INVALID_HANDLE_VALUE && !shortName.empty()) {
    child = OpenDirectoryAt(directory_, shortName);
  }
  if (child == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  // Listed as a directory, it may be a link now, and Wine follows one even when it is opened as
  // itself: neither the entry as its directory shows it now, nor what the open reached, may be
  // a link, and what it reached no directory the walk is inside.
  bool link = false;
  std::shared_ptr<PathStep> step = StepOf(child, link);
  if (link ||
      ShownAsLink(directory_, HasWildcard(entry.Name) ? shortName : std::wstring_view(name)) ||
      OnTheWay(step_.get(), *step)) {
    CloseHandle(child);
    return nullptr;
  }
  step->Up = step_;
  return std::make_unique<Win32Listing>(walk_, child, std::move(step));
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
  const Win32Walk walk(VolumeRoot(targetName), targetName, exact, false);
  Win32Listing listing(walk, parent);
  const std::string_view leaf = LeafOf(targetName);
  DirEntry entry;
  while (listing.Next(entry)) {
    if (exact ? entry.Name == leaf : SameNameIgnoringCase(entry.Name, leaf)) {
      listed = listing.LastId();
      return listing.GivesIds();
    }
  }
  return false;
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

std::unique_ptr<Walk> StartWin32Walk(const TargetPath& target, IndexTrust trust) {
  std::string root;
  std::string name;
  bool exact = false;
  PlaceTarget(target, root, name, exact);
  if (root.empty()) {
    return nullptr;
  }
  const bool trusted =
      trust == IndexTrust::Decide ? ListedIdsTrusted(name, exact) : trust == IndexTrust::Always;
  return std::make_unique<Win32Walk>(std::move(root), std::move(name), exact, trusted);
}

}  // namespace marrowby::win32
