// Identities: the target by its path, and a walk's entries opened relative to their directory.
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

IdentityOutcome QueryIdentity(const std::string& path, FileIdentity& identity,
                              std::uint32_t& error) {
  const std::wstring wide = ToWin32Path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return IdentityOutcome::NotOpened;
  }
  const DWORD flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_FLAG_BACKUP_SEMANTICS : 0;
  HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return IdentityOutcome::NotOpened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  IdentityOutcome outcome = IdentityOutcome::NotRead;
  if (GetFileInformationByHandle(file, &info)) {
    identity.FileIndex = FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow);
    identity.LinkCount = info.nNumberOfLinks;
    identity.Device = 0;
    outcome = IdentityOutcome::Read;
  } else {
    error = GetLastError();
  }
  CloseHandle(file);
  return outcome;
}

}  // namespace marrowby::win32

namespace marrowby::win32 {

namespace {

using NtOpenFileFn = decltype(&NtOpenFile);
using NtQueryInformationFileFn = decltype(&NtQueryInformationFile);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

}  // namespace

bool NamesEntry(const std::string& opened, const std::optional<std::string>& directoryName,
                std::string_view relative) {
  const std::string given = WithoutTrailingDotsAndSpaces(opened);
  // The entry's directory as the system names it: the volume it places both on may begin
  // further down than the walk's root (a drive that maps a directory inside this one).
  if (directoryName) {
    return SameNameIgnoringCase(
        given, WithoutTrailingDotsAndSpaces(EntryHandleName(*directoryName, relative)));
  }
  // The handle's name may start with more than the walk's root (a share's server and name).
  const std::string expected = WithoutTrailingDotsAndSpaces(relative);
  return given.size() >= expected.size() &&
         SameNameIgnoringCase(std::string_view(given).substr(given.size() - expected.size()),
                              expected) &&
         (given.size() == expected.size() || expected.front() == '\\');
}

namespace {

// Whether an entry opened relative to its directory is the entry itself, not a link nor what
// one leads to: no reparse point, and named by the system as the entry.
bool OpenedAsItself(HANDLE opened, const std::optional<std::string>& directoryName,
                    std::string_view relative, BY_HANDLE_FILE_INFORMATION& info) {
  if (!GetFileInformationByHandle(opened, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  const std::optional<std::string> name = HandleName(opened);
  // A system that cannot tell is trusted to have opened what it was asked.
  return !name || NamesEntry(*name, directoryName, relative);
}

}  // namespace

DWORD ErrorOfStatus(LONG status) {
  static const RtlNtStatusToDosErrorFn convert =
      LookUp<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
  const ULONG error = convert != nullptr ? convert(status) : ERROR_READ_FAULT;
  return error != 0 ? error : ERROR_READ_FAULT;
}

std::optional<std::string> HandleName(HANDLE handle) {
  static const NtQueryInformationFileFn query =
      LookUp<NtQueryInformationFileFn>(L"ntdll.dll", "NtQueryInformationFile");
  if (query == nullptr) {
    return std::nullopt;
  }
  // FILE_NAME_INFORMATION: the name's length in bytes, then the name.
  constexpr ULONG kBufferSize = 4 + 32768 * sizeof(wchar_t);
  const auto buffer = std::make_unique_for_overwrite<ULONG[]>(kBufferSize / sizeof(ULONG));
  IO_STATUS_BLOCK status;
  if (query(handle, &status, buffer.get(), kBufferSize, FileNameInformation) != 0) {
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const wchar_t*>(buffer.get() + 1);
  return Narrow(std::wstring_view(text, std::min<ULONG>(buffer[0], 65536) / sizeof(wchar_t)));
}

HANDLE OpenAt(HANDLE directory, std::wstring_view name, ACCESS_MASK access, ULONG options,
              DWORD* error) {
  static const NtOpenFileFn open = LookUp<NtOpenFileFn>(L"ntdll.dll", "NtOpenFile");
  if (open == nullptr || name.size() > 32767) {
    if (error != nullptr) {
      *error = open == nullptr ? ERROR_NOT_SUPPORTED : ERROR_FILENAME_EXCED_RANGE;
    }
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING text;
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.Buffer = const_cast<PWSTR>(name.data());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS result =
      open(&opened, access | SYNCHRONIZE, &attributes, &status,
           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
           options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT);
  if (result != 0 && error != nullptr) {
    *error = ErrorOfStatus(result);
  }
  return result == 0 ? opened : INVALID_HANDLE_VALUE;
}

IdentityOutcome IdentifyEntryAt(HANDLE directory, const std::optional<std::string>& directoryName,
                                std::wstring_view name, std::wstring_view shortName,
                                std::string_view relative, FileIdentity& identity) {
  // As itself: a link opened so shows its reparse attribute.
  HANDLE file = OpenAt(directory, name, FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  // Some names are listed that cannot be opened by themselves; their short name can.
  if (file == INVALID_HANDLE_VALUE && !shortName.empty()) {
    file = OpenAt(directory, shortName, FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT);
  }
  if (file == INVALID_HANDLE_VALUE) {
    return IdentityOutcome::NotOpened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  IdentityOutcome outcome = IdentityOutcome::NotRead;
  // A link is never a name, whatever it leads to.
  if (OpenedAsItself(file, directoryName, relative, info)) {
    identity.FileIndex = FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow);
    identity.LinkCount = info.nNumberOfLinks;
    identity.Device = 0;
    outcome = IdentityOutcome::Read;
  }
  CloseHandle(file);
  return outcome;
}

bool OpenedFileId(const std::string& path, std::uint64_t& id) {
  HANDLE file = CreateFileW(Widen(VerbatimForm(path)).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(file, &info) != 0;
  if (read) {
    id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  CloseHandle(file);
  return read;
}

bool StillNames(const std::string& path, const FileIdentity& identity) {
  HANDLE file =
      CreateFileW(Widen(VerbatimForm(path)).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A name the walk could open only by its short name is refused here, and is still one.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool still = true;
  if (GetFileInformationByHandle(file, &info)) {
    still = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow) == identity.FileIndex;
  }
  CloseHandle(file);
  return still;
}

}  // namespace marrowby::win32
