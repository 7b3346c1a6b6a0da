// The least a two-pass walk of a drive can do, for the walk benchmark to measure against: each
// directory listed twice (the second time through a new handle), its subdirectories opened
// relative to it in the second pass, nothing else opened. Prints the files it saw.
//
//   wine_bare_listing.exe nt|find X:
//
// "nt" lists with NtQueryDirectoryFile (file ids, 64 KiB buffer) as the walk does; "find" with
// FindFirstFileW/FindNextFileW by full paths.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using QueryFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                 ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
using OpenFn = decltype(&NtOpenFile);

// The "nt" branch of wmain fills both pointers before NtWalk first runs; the "find" walk never
// uses them.
QueryFn query;
OpenFn open;
// Both walks add to this count in their first pass only, so a file listed twice is still counted
// once.
unsigned long long files = 0;
constexpr ULONG kBufferSize = 64 * 1024;

void NtWalk(HANDLE directory);

// Opens a directory by name relative to parent; an empty name opens parent itself again, which is
// how NtWalk gets its new handle. The caller owns the result. Any nonzero status counts as
// failure.
HANDLE OpenAt(HANDLE parent, const std::wstring& name) {
  // The lengths are in bytes, not characters: "abc" gives 6.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      const_cast<PWSTR>(name.c_str())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = INVALID_HANDLE_VALUE;
  // FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE, and it makes each later query finish before it
  // returns. FILE_OPEN_REPARSE_POINT opens a link itself rather than its target.
  if (open(&opened, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, &attributes, &status,
           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
               FILE_OPEN_REPARSE_POINT) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  return opened;
}

// Names in a listing have no terminator, so the byte length is tested before any character: "." is
// 2 bytes, ".." is 4.
bool IsDots(const wchar_t* name, ULONG bytes) {
  return (bytes == 2 && name[0] == L'.') || (bytes == 4 && name[0] == L'.' && name[1] == L'.');
}

// One pass over a directory: counts its files, or walks its subdirectories.
void NtPass(HANDLE directory, bool filePass, unsigned char* buffer) {
  IO_STATUS_BLOCK status;
  // The first query starts the scan from the beginning and later ones continue it. Any nonzero
  // status ends the pass, be it the end of the listing or an error.
  for (BOOLEAN restart = TRUE;
       query(directory, nullptr, nullptr, nullptr, &status, buffer, kBufferSize,
             FileIdBothDirectoryInformation, FALSE, nullptr, restart) == 0;
       restart = FALSE) {
    for (ULONG offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer + offset);
      const bool isDirectory = entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (filePass && !isDirectory) {
        ++files;
      } else if (!filePass && isDirectory &&
                 !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                 !IsDots(entry->FileName, entry->FileNameLength)) {
        HANDLE child = OpenAt(directory, std::wstring(entry->FileName, entry->FileNameLength / 2));
        if (child != INVALID_HANDLE_VALUE) {
          // NtWalk closes child. It also fills a buffer of its own, so entry still points at valid
          // data when the recursion returns.
          NtWalk(child);
        }
      }
      if (entry->NextEntryOffset == 0) {
        break;
      }
      // Each offset counts from the current entry, not from the start of the buffer, hence the
      // sum.
      offset += entry->NextEntryOffset;
    }
  }
}

// Takes ownership of directory. The new handle is opened relative to it, so it can be closed only
// after that; if the reopening fails, the files already counted stay and the subdirectories are
// skipped.
void NtWalk(HANDLE directory) {
  const auto buffer = std::make_unique<unsigned char[]>(kBufferSize);
  NtPass(directory, true, buffer.get());
  HANDLE fresh = OpenAt(directory, std::wstring());
  CloseHandle(directory);
  if (fresh != INVALID_HANDLE_VALUE) {
    NtPass(fresh, false, buffer.get());
    CloseHandle(fresh);
  }
}

void FindWalk(const std::wstring& directory) {
  WIN32_FIND_DATAW data;
  for (int pass = 0; pass < 2; ++pass) {
    // A new search each pass gives the second listing its own handle, which stays open while the
    // recursion runs below it.
    HANDLE find = FindFirstFileW((directory + L"\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      return;
    }
    std::vector<std::wstring> subdirectories;
    do {
      const bool isDirectory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      const std::wstring name = data.cFileName;
      if (pass == 0 && !isDirectory) {
        ++files;
      } else if (pass == 1 && isDirectory &&
                 !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && name != L"." &&
                 name != L"..") {
        FindWalk(directory + L"\\" + name);
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_bare_listing nt|find X:\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  const std::wstring root = argv[2];
  if (mode == L"find") {
    FindWalk(root);
  } else {
    // ntdll is loaded in every Windows process, so no reference is taken or released.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryDirectoryFile")));
    open =
        reinterpret_cast<OpenFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtOpenFile")));
    // "X:" becomes "\\?\X:\"; without the last backslash it would name the volume, not its root
    // directory. CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE directory = CreateFileW((L"\\\\?\\" + root + L"\\").c_str(),
                                   FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot open %ls\n", root.c_str());
      return 1;
    }
    NtWalk(directory);
  }
  std::printf("%llu\n", files);
  return 0;
}
