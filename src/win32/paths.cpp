// Path text at the Win32 boundary: conversion, full paths, and the file system's own spelling.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "text/windows_path.h"
#include "text/wtf8.h"
#include "win32_layer.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

namespace marrowby::win32 {

namespace {

using RtlEqualUnicodeStringFn = BOOLEAN(NTAPI*)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
using GetFinalPathNameByHandleFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

// The system's own comparison; present in every ntdll, unlike CompareStringOrdinal.
RtlEqualUnicodeStringFn EqualUnicode() {
  static const RtlEqualUnicodeStringFn function =
      LookUp<RtlEqualUnicodeStringFn>(L"ntdll.dll", "RtlEqualUnicodeString");
  return function;
}

bool EqualFoldedUnits(const wchar_t* a, const wchar_t* b, std::size_t length) {
  if (EqualUnicode() == nullptr) {
    return std::equal(a, a + length, b, [](wchar_t x, wchar_t y) {
      return (x >= L'a' && x <= L'z' ? x - 32 : x) == (y >= L'a' && y <= L'z' ? y - 32 : y);
    });
  }
  // A counted string holds at most 32767 units; the mapping is one unit to one, so pieces
  // compare the same as the whole.
  constexpr std::size_t kPiece = 32000;
  for (std::size_t done = 0; done < length; done += kPiece) {
    const std::size_t count = std::min(kPiece, length - done);
    const auto bytes = static_cast<USHORT>(count * sizeof(wchar_t));
    UNICODE_STRING x{bytes, bytes, const_cast<PWSTR>(a + done)};
    UNICODE_STRING y{bytes, bytes, const_cast<PWSTR>(b + done)};
    if (!EqualUnicode()(&x, &y, TRUE)) {
      return false;
    }
  }
  return true;
}

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?<>\"") != std::string_view::npos;
}

// A handle on the target that the final path can be asked of.
HANDLE OpenForName(const std::string& path) {
  return CreateFileW(ToWin32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool FinalPathOf(HANDLE file, std::string& final) {
  static const GetFinalPathNameByHandleFn function =
      LookUp<GetFinalPathNameByHandleFn>(L"kernel32.dll", "GetFinalPathNameByHandleW");
  if (function == nullptr) {
    return false;
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = function(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return false;
    }
    if (length < buffer.size()) {
      final = WithoutVerbatimPrefix(Narrow(std::wstring_view(buffer.data(), length)));
      return true;
    }
    // Too small: the result is the size needed, terminator included.
    buffer.assign(length + 1, L'\0');
  }
}

}  // namespace

std::wstring Widen(std::string_view text) {
  const std::u16string wide = Wtf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(std::wstring_view text) {
  return Utf16ToWtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring ToWin32Path(const std::string& path) {
  return Widen(VerbatimForm(path));
}

bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error) {
  const std::string plain = WithoutVerbatimPrefix(argument);
  // A verbatim drive or UNC path is taken as it is: no "." or ".." resolved, no dot or space
  // trimmed.
  if (plain != argument && (plain[1] == '\\' || (plain.size() > 2 && plain[2] == '\\'))) {
    full = plain;
    return true;
  }
  const std::wstring wide = Widen(plain);
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) {
      // Some systems fail an empty name without saying why.
      error = GetLastError();
      if (error == ERROR_SUCCESS) {
        error = ERROR_INVALID_NAME;
      }
      return false;
    }
    if (length < buffer.size()) {
      full = Narrow(std::wstring_view(buffer.data(), length));
      return true;
    }
    // Too small: the result is the size needed, terminator included.
    buffer.assign(length + 1, L'\0');
  }
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  // The system maps no ASCII character but a-z, and the walk asks this of every file.
  const auto ascii = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
           });
  }
  const std::wstring x = Widen(a);
  const std::wstring y = Widen(b);
  if (x.size() != y.size()) {
    return false;
  }
  return EqualFoldedUnits(x.data(), y.data(), x.size());
}

std::string ListedName(const std::string& fullPath, bool* listedAll) {
  const std::string root = VolumeRoot(fullPath);
  std::string listed = root;
  bool all = true;
  std::size_t start = root.size();
  while (start < fullPath.size()) {
    std::size_t end = fullPath.find('\\', start + 1);
    if (end == std::string::npos) {
      end = fullPath.size();
    }
    // The piece with its leading backslash.
    const std::string piece = fullPath.substr(start, end - start);
    const std::string name = piece.substr(1);
    std::string spelled = name;
    if (!name.empty() && name != "." && name != ".." && !HasWildcard(name)) {
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileW(ToWin32Path(listed + piece).c_str(), &data);
      if (find != INVALID_HANDLE_VALUE) {
        spelled = Narrow(data.cFileName);
        FindClose(find);
      } else {
        all = false;
      }
    } else {
      all = false;
    }
    listed += "\\" + spelled;
    start = end;
  }
  if (listedAll != nullptr) {
    *listedAll = all;
  }
  return listed;
}

bool FinalPath(const std::string& path, std::string& final) {
  HANDLE file = OpenForName(path);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool known = FinalPathOf(file, final);
  CloseHandle(file);
  if (known) {
    final = WithTrimmedEndsRestored(final, ListedName(path));
  }
  return known;
}

std::string FinalName(const TargetPath& target, bool& exact) {
  const std::string root = VolumeRoot(target.Opened);
  const std::string shownRoot = VolumeRoot(target.Shown);
  std::string final;
  // Another root (a substituted drive, a drive that maps a directory further down) spells
  // the path from elsewhere: the walk of this root never composes it.
  if (FinalPath(target.Opened, final)) {
    const std::string finalRoot = VolumeRoot(final);
    if (!root.empty() && !finalRoot.empty() && SameNameIgnoringCase(finalRoot, root)) {
      exact = true;
      return shownRoot + final.substr(finalRoot.size());
    }
  }
  const std::string listed = ListedName(target.Opened, &exact);
  return shownRoot + listed.substr(root.size());
}

}  // namespace marrowby::win32
