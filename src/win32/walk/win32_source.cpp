#include "walk/win32_source.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "directory_query.h"
#include "text/windows_path.h"
#include "walk/read_ahead.h"
#include "walk/records.h"
#include "walk/threads.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

int ErrorOf(NTSTATUS status) {
  return static_cast<int>(ErrorOfStatus(status));
}

HANDLE AsHandle(walk::DirHandle handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

walk::DirHandle AsDirHandle(HANDLE handle) {
  return reinterpret_cast<walk::DirHandle>(handle);
}

// A link is never entered: opened as itself, it would at worst be listed as what it is.
HANDLE OpenDirectoryAt(HANDLE parent, std::wstring_view name, DWORD* error = nullptr) {
  return OpenAt(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, error);
}

using NtQueryInformationFileFn = decltype(&NtQueryInformationFile);

constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr auto kFileAttributeTagInformation = static_cast<FILE_INFORMATION_CLASS>(35);

// What a handle reached: its id (0 where the system gives none), and whether it is a link.
// Two small questions: GetFileInformationByHandle asks the volume too, which costs Wine a
// climb of the directory's path.
void IdOf(HANDLE directory, std::uint64_t& id, bool& link) {
  static const NtQueryInformationFileFn query =
      LookUp<NtQueryInformationFileFn>(L"ntdll.dll", "NtQueryInformationFile");
  id = 0;
  link = false;
  if (query == nullptr) {
    return;
  }
  IO_STATUS_BLOCK status;
  LARGE_INTEGER index;
  if (query(directory, &status, &index, sizeof index, kFileInternalInformation) == kStatusSuccess) {
    id = static_cast<std::uint64_t>(index.QuadPart);
  }
  struct {
    ULONG FileAttributes;
    ULONG ReparseTag;
  } tag;
  link =
      query(directory, &status, &tag, sizeof tag, kFileAttributeTagInformation) == kStatusSuccess &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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

// The name to ask a listing of one name for: none where the listing would take it for a
// pattern.
std::wstring_view AsMask(std::wstring_view name) {
  return name.find_first_of(L"*?<>\"") != std::wstring_view::npos ? std::wstring_view() : name;
}

// Whether an id is one of a directory the walk is inside, from dir's parent up to the root. The
// walk never leaves its volume (a mounted folder is a directory link, and so under Wine is a
// mount point), so an id names one directory: a bind mount of a directory above it is that
// directory again.
bool OnTheWay(const walk::Dir& dir, std::uint64_t id) {
  if (!IsRealFileId(id)) {
    return false;
  }
  for (const walk::Dir* at = dir.Parent; at != nullptr; at = at->Parent) {
    if (at->Id == id) {
      return true;
    }
  }
  return false;
}

// The name the system gives the directory a thread sorts a read of now, where it examines the
// entries: asked once a read rather than once an entry.
thread_local const std::optional<std::string>* tSortingIn = nullptr;

// Makes the records of one query over into the walk's form, as many as fit in room.
template <class Info>
std::size_t MakeOver(const unsigned char* from, std::size_t size, char* to, std::size_t room) {
  std::size_t used = 0;
  std::string name;
  for (std::size_t offset = 0; offset < size;) {
    const Info& info = *reinterpret_cast<const Info*>(from + offset);
    const std::wstring_view wide(info.FileName, info.FileNameLength / sizeof(wchar_t));
    // Most names are ASCII: copied without a string made on the way.
    if (std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c < 0x80 && c != 0; })) {
      name.resize(wide.size());
      std::transform(wide.begin(), wide.end(), name.begin(),
                     [](wchar_t c) { return static_cast<char>(c); });
    } else {
      name = Narrow(wide);
    }
    const std::size_t bytes =
        (offsetof(Win32Records::Record, Name) + name.size() + 1 + 7) & ~std::size_t{7};
    if (used + bytes > room || bytes > UINT16_MAX) {
      break;  // the query was sized so that this never happens
    }
    auto& record = *reinterpret_cast<Win32Records::Record*>(to + used);
    std::memset(to + used, 0, bytes);
    if constexpr (std::is_same_v<Info, FILE_ID_BOTH_DIR_INFORMATION>) {
      record.Id = static_cast<std::uint64_t>(info.FileId.QuadPart);
    }
    record.Attributes = info.FileAttributes;
    record.Size = static_cast<std::uint16_t>(bytes);
    record.ShortLength = static_cast<std::uint16_t>(std::min<std::size_t>(
        static_cast<std::size_t>(info.ShortNameLength) / sizeof(wchar_t), std::size(record.Short)));
    std::copy_n(info.ShortName, record.ShortLength, record.Short);
    std::memcpy(record.Name, name.c_str(), name.size() + 1);
    used += bytes;
    if (info.NextEntryOffset == 0) {
      break;
    }
    offset += info.NextEntryOffset;
  }
  return used;
}

}  // namespace

walk::DirHandle Win32Source::OpenRoot(std::uint64_t& index) {
  HANDLE root = CreateFileW(Widen(VerbatimForm(root_ + "\\")).c_str(),
                            FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (root == INVALID_HANDLE_VALUE) {
    return walk::kNoHandle;
  }
  bool link = false;
  IdOf(root, index, link);
  return AsDirHandle(root);
}

HANDLE Win32Source::OpenBelow(HANDLE parent, const walk::Dir& dir, std::uint64_t& index, bool& link,
                              std::wstring& openedBy, DWORD& error) {
  openedBy = Widen(dir.Name());
  error = 0;
  HANDLE opened = OpenDirectoryAt(parent, openedBy, &error);
  if (opened == INVALID_HANDLE_VALUE && error != ERROR_TOO_MANY_OPEN_FILES &&
      error != ERROR_NO_SYSTEM_RESOURCES && error != ERROR_NOT_ENOUGH_MEMORY) {
    // Some names are listed that cannot be opened by themselves (under Wine: * ? < > | " :
    // and some trailing dots and spaces); the short name the parent lists for it can.
    HANDLE again = OpenAt(parent, std::wstring_view(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                          FILE_DIRECTORY_FILE);
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(walk::kReadSize);
    int ignored = 0;
    for (long got; opened == INVALID_HANDLE_VALUE && again != INVALID_HANDLE_VALUE &&
                   (got = Read(AsDirHandle(again), buffer.get(), walk::kReadSize, ignored)) > 0;) {
      for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
        const Win32Records::Record& record = Win32Records::At(buffer.get(), offset);
        offset += record.Size;
        if (dir.Name() == record.Name && record.ShortLength > 0) {
          openedBy = Win32Records::ShortName(record);
          opened = OpenDirectoryAt(parent, openedBy);
          break;
        }
      }
    }
    if (again != INVALID_HANDLE_VALUE) {
      CloseHandle(again);
    }
  }
  if (opened != INVALID_HANDLE_VALUE) {
    IdOf(opened, index, link);
  }
  return opened;
}

walk::State Win32Source::Open(walk::Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) {
  std::uint64_t index = 0;
  bool link = false;
  std::wstring openedBy;
  DWORD error = 0;
  HANDLE opened = OpenBelow(AsHandle(parent), dir, index, link, openedBy, error);
  handle = walk::kNoHandle;
  if (opened == INVALID_HANDLE_VALUE || (dir.Id != 0 && index != dir.Id)) {
    if (opened != INVALID_HANDLE_VALUE) {
      CloseHandle(opened);
    }
    dir.Error = static_cast<int>(error != 0 ? error : ERROR_PATH_NOT_FOUND);
    return walk::State::Failed;
  }
  // Listed as a directory, it may be a link now, and Wine follows one even when it is opened as
  // itself: neither what the open reached, nor the entry as its parent lists it now, may be a
  // link, and what it reached no directory the walk is inside.
  if (link || ShownAsLink(AsHandle(parent), AsMask(openedBy)) || OnTheWay(dir, index)) {
    CloseHandle(opened);
    return walk::State::Skipped;
  }
  dir.Id = index;
  handle = AsDirHandle(opened);
  return walk::State::Taken;
}

// From the root down, each step checked against the index it had.
walk::DirHandle Win32Source::Reach(const walk::Dir& dir, int& error) {
  std::vector<const walk::Dir*> chain;
  for (const walk::Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  std::uint64_t index = 0;
  walk::DirHandle handle = OpenRoot(index);
  if (handle == walk::kNoHandle || index != (chain.empty() ? dir.Id : chain.back()->Parent->Id)) {
    Close(handle);
    error = ERROR_PATH_NOT_FOUND;
    return walk::kNoHandle;
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    bool link = false;
    std::wstring openedBy;
    DWORD failed = 0;
    HANDLE next = OpenBelow(AsHandle(handle), **at, index, link, openedBy, failed);
    Close(handle);
    if (next == INVALID_HANDLE_VALUE || link || index != (*at)->Id) {
      if (next != INVALID_HANDLE_VALUE) {
        CloseHandle(next);
      }
      error = static_cast<int>(failed != 0 ? failed : ERROR_PATH_NOT_FOUND);
      return walk::kNoHandle;
    }
    handle = AsDirHandle(next);
  }
  return handle;
}

// Queried a little short of the buffer: a record made over takes at most 1.5 times the room
// the system's took.
long Win32Source::Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) {
  error = 0;
  if (QueryDirectory() == nullptr) {
    error = ERROR_NOT_SUPPORTED;
    return -1;
  }
  const std::size_t asked = size * 2 / 3;
  const auto listed = std::make_unique_for_overwrite<unsigned char[]>(asked);
  IO_STATUS_BLOCK status;
  NTSTATUS result = kStatusNoMoreFiles;
  const bool ids = !noIds_.load(std::memory_order_relaxed);
  if (ids) {
    result = QueryDirectory()(AsHandle(handle), nullptr, nullptr, nullptr, &status, listed.get(),
                              static_cast<ULONG>(asked),
                              static_cast<FILE_INFORMATION_CLASS>(FileIdBothDirectoryInformation),
                              FALSE, nullptr, FALSE);
    if (RefusesIds(result)) {
      // Where the volume keeps no ids, the same listing without them.
      noIds_.store(true, std::memory_order_relaxed);
    }
  }
  if (noIds_.load(std::memory_order_relaxed) && (!ids || result != kStatusSuccess)) {
    result = QueryDirectory()(AsHandle(handle), nullptr, nullptr, nullptr, &status, listed.get(),
                              static_cast<ULONG>(asked),
                              static_cast<FILE_INFORMATION_CLASS>(FileBothDirectoryInformation),
                              FALSE, nullptr, FALSE);
    if (result == kStatusSuccess) {
      return static_cast<long>(
          MakeOver<FILE_BOTH_DIR_INFORMATION>(listed.get(), status.Information, buffer, size));
    }
  }
  if (result == kStatusNoMoreFiles) {
    return 0;
  }
  if (result != kStatusSuccess) {
    error = ErrorOf(result);
    return -1;
  }
  return static_cast<long>(
      MakeOver<FILE_ID_BOTH_DIR_INFORMATION>(listed.get(), status.Information, buffer, size));
}

std::size_t Win32Source::ToExamine(const char* records, std::size_t size) {
  return walk::CountToExamine<Win32Records>(*this, records, size);
}

bool Win32Source::Sort(walk::Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) {
  if (trusted_) {
    return walk::SortRead<Win32Records>(*this, dir, handle, chunk);
  }
  const std::optional<std::string> name = HandleName(AsHandle(handle));
  tSortingIn = &name;
  const bool sorted = walk::SortRead<Win32Records>(*this, dir, handle, chunk);
  tSortingIn = nullptr;
  return sorted;
}

// The listing types every entry.
void Win32Source::Resolve(walk::DirHandle, char*, walk::Entry&, walk::Seen& found) {
  found = walk::Seen{};
}

// Opened as itself (by its short name where the long one cannot be): a link is never a name of
// what it leads to. Wine lists a file symbolic link as a plain file and opens its target even
// so: the name the system gives the handle must be its directory's and its own. Where that
// cannot be told here, the walk looks again with the entry's whole path.
void Win32Source::Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) {
  const std::wstring name = Widen(entry.Name);
  HANDLE file = OpenAt(AsHandle(directory), name, FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  const std::wstring_view shortName = Win32Records::ShortName(Win32Records::Of(entry));
  if (file == INVALID_HANDLE_VALUE && !shortName.empty()) {
    file = OpenAt(AsHandle(directory), shortName, FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    seen.Error = ERROR_FILE_NOT_FOUND;
  } else if (const std::optional<std::string> opened = HandleName(file)) {
    const std::optional<std::string> asked =
        tSortingIn != nullptr ? *tSortingIn : HandleName(AsHandle(directory));
    if (!asked || !NamesEntry(*opened, asked, std::string("\\").append(entry.Name))) {
      seen.Error = kConfirmOnWalk;
    }
  }
  if (seen.Error == 0) {
    seen.Index = FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow);
    seen.Links = info.nNumberOfLinks;
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
}

// The same directory, and no link as opened. A directory read ahead that became a link to
// itself since (renamed, and a link left in its place) is walked as it was read.
bool Win32Source::StillThere(const walk::Dir& dir, walk::DirHandle parent) {
  std::uint64_t index = 0;
  bool link = false;
  std::wstring openedBy;
  DWORD error = 0;
  HANDLE opened = OpenBelow(AsHandle(parent), dir, index, link, openedBy, error);
  if (opened == INVALID_HANDLE_VALUE) {
    return false;
  }
  CloseHandle(opened);
  return index == dir.Id && !link;
}

walk::DirHandle Win32Source::Duplicate(walk::DirHandle handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (DuplicateHandle(GetCurrentProcess(), AsHandle(handle), GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    return walk::kNoHandle;
  }
  return AsDirHandle(copy);
}

void Win32Source::LookUp(walk::DirHandle directory, const char* name) {
  HANDLE file =
      OpenAt(AsHandle(directory), Widen(name), FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
}

// A read whose wall time far exceeds its thread's CPU time waited for a disk or a server.
bool Win32Source::Waited() {
  return walk::ThreadWaited();
}

void Win32Source::Close(walk::DirHandle handle) {
  if (handle != walk::kNoHandle) {
    CloseHandle(AsHandle(handle));
  }
}

bool Win32Source::MomentaryLimit(int error) const {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_NO_SYSTEM_RESOURCES;
}

bool Win32Source::OutOfHandles(int error) const {
  return error == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace marrowby::win32
