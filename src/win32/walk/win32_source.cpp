#include "walk/win32_source.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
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

using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

int ErrorOf(NTSTATUS status) {
  static const RtlNtStatusToDosErrorFn convert =
      LookUp<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
  const ULONG error = convert != nullptr ? convert(status) : ERROR_READ_FAULT;
  return error != 0 ? static_cast<int>(error) : ERROR_READ_FAULT;
}

HANDLE AsHandle(walk::DirHandle handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

walk::DirHandle AsDirHandle(HANDLE handle) {
  return reinterpret_cast<walk::DirHandle>(handle);
}

// A link is never entered: opened as itself, it would at worst be listed as what it is.
HANDLE OpenDirectoryAt(HANDLE parent, std::wstring_view name) {
  return OpenAt(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
}

bool IndexOf(HANDLE handle, std::uint64_t& index, BY_HANDLE_FILE_INFORMATION& info) {
  if (GetFileInformationByHandle(handle, &info) == 0) {
    return false;
  }
  index = FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow);
  return true;
}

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
  BY_HANDLE_FILE_INFORMATION info;
  if (root == INVALID_HANDLE_VALUE || !IndexOf(root, index, info)) {
    if (root != INVALID_HANDLE_VALUE) {
      CloseHandle(root);
    }
    return walk::kNoHandle;
  }
  return AsDirHandle(root);
}

HANDLE Win32Source::OpenBelow(HANDLE parent, const walk::Dir& dir, std::uint64_t& index) const {
  HANDLE opened = OpenDirectoryAt(parent, Widen(dir.Name()));
  if (opened == INVALID_HANDLE_VALUE) {
    // Some names are listed that cannot be opened by themselves (under Wine: * ? < > | " :
    // and some trailing dots and spaces); the short name the parent lists for it can.
    HANDLE again = OpenAt(parent, std::wstring_view(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                          FILE_DIRECTORY_FILE);
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(walk::kReadSize);
    int error = 0;
    for (long got; opened == INVALID_HANDLE_VALUE && again != INVALID_HANDLE_VALUE &&
                   (got = const_cast<Win32Source*>(this)->Read(AsDirHandle(again), buffer.get(),
                                                               walk::kReadSize, error)) > 0;) {
      for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
        const Win32Records::Record& record = Win32Records::At(buffer.get(), offset);
        offset += record.Size;
        if (dir.Name() == record.Name && record.ShortLength > 0) {
          opened = OpenDirectoryAt(parent, Win32Records::ShortName(record));
          break;
        }
      }
    }
    if (again != INVALID_HANDLE_VALUE) {
      CloseHandle(again);
    }
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (opened != INVALID_HANDLE_VALUE &&
      (!IndexOf(opened, index, info) ||
       (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    CloseHandle(opened);
    opened = INVALID_HANDLE_VALUE;
  }
  return opened;
}

walk::State Win32Source::Open(walk::Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) {
  std::uint64_t index = 0;
  HANDLE opened = OpenBelow(AsHandle(parent), dir, index);
  handle = walk::kNoHandle;
  if (opened == INVALID_HANDLE_VALUE || (dir.Id != 0 && index != dir.Id)) {
    if (opened != INVALID_HANDLE_VALUE) {
      CloseHandle(opened);
    }
    dir.Error = ERROR_PATH_NOT_FOUND;
    return walk::State::Failed;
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
    HANDLE next = OpenBelow(AsHandle(handle), **at, index);
    Close(handle);
    if (next == INVALID_HANDLE_VALUE || index != (*at)->Id) {
      if (next != INVALID_HANDLE_VALUE) {
        CloseHandle(next);
      }
      error = ERROR_PATH_NOT_FOUND;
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
  return walk::SortRead<Win32Records>(*this, dir, handle, chunk);
}

// The listing types every entry.
void Win32Source::Resolve(walk::DirHandle, char*, walk::Entry&, walk::Seen& found) {
  found = walk::Seen{};
}

// Opened as itself: a link is never a name of what it leads to.
void Win32Source::Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) {
  HANDLE file =
      OpenAt(AsHandle(directory), Widen(entry.Name), FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION info;
  std::uint64_t index = 0;
  if (file == INVALID_HANDLE_VALUE || !IndexOf(file, index, info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    seen.Error = ERROR_FILE_NOT_FOUND;
  } else {
    seen.Index = index;
    seen.Links = info.nNumberOfLinks;
    seen.Device = info.dwVolumeSerialNumber;
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
}

bool Win32Source::StillThere(const walk::Dir& dir, walk::DirHandle parent) {
  std::uint64_t index = 0;
  HANDLE opened = OpenBelow(AsHandle(parent), dir, index);
  if (opened == INVALID_HANDLE_VALUE) {
    return false;
  }
  CloseHandle(opened);
  return index == dir.Id;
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
