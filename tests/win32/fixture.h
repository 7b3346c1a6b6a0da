// What the Windows-side tests share: a directory of a test's own, files and directories made
// in it past MAX_PATH, and a walk's way down to one of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32_layer.h"

namespace marrowby::win32 {

// A directory of the test's own, removed with everything in it, long names included.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, base);
    EXPECT_GT(length, 0u);
    static int counter = 0;
    // Wine gives a later run the same process id, and a directory an earlier run could not
    // remove (a walk's workers let go of their handles a moment after the walk's end, and Wine
    // removes a directory only once no handle holds it) may still be there.
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int tries = 0; tries < 1000 && error == ERROR_ALREADY_EXISTS; ++tries) {
      path_ = Narrow(std::wstring_view(base, length)) + "marrowby-" +
              std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
      error = CreateDirectoryW(Widen(path_).c_str(), nullptr) ? 0 : GetLastError();
    }
    EXPECT_EQ(error, 0u);
  }
  ~TempDir() { RemoveTree(L"\\\\?\\" + Widen(path_)); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  static void RemoveTree(const std::wstring& verbatim) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((verbatim + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
          continue;
        }
        const std::wstring child = verbatim + L"\\" + name;
        // Wine removes what a link leads to, not the link: a test removes its links itself.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          continue;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(child);
        } else {
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    RemoveDirectoryW(verbatim.c_str());
  }

  std::string path_;
};

// Creates the directories of a path below an existing one, through the "\\?\" form so that
// the plain form may pass MAX_PATH.
inline void MakeDirectories(const std::string& existing, const std::vector<std::string>& names,
                            std::string& made) {
  made = existing;
  for (const std::string& name : names) {
    made += "\\" + name;
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + Widen(made)).c_str(), nullptr))
        << GetLastError() << " " << made;
  }
}

inline void MakeFile(const std::string& path, std::string_view content = {}) {
  HANDLE file = CreateFileW((L"\\\\?\\" + Widen(path)).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError() << " " << path;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

// The listing of a directory below a walk's root, opened one level at a time as the walk does:
// each level's subdirectory taken in its directory pass.
inline std::unique_ptr<Listing> OpenDirectory(Walk& walk, const std::string& path) {
  std::uint32_t error = 0;
  std::unique_ptr<Listing> listing = walk.OpenRoot(error);
  std::size_t start = walk.Root().size() + 1;
  while (listing != nullptr && start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string name = path.substr(start, end - start);
    DirEntry entry;
    if (!listing->Rewind()) {
      return nullptr;
    }
    while (listing->Next(entry) && entry.Name != name) {
    }
    if (entry.Name != name) {
      return nullptr;
    }
    listing = listing->OpenChild(entry, path.substr(0, end), error);
    start = end + 1;
  }
  return listing;
}

}  // namespace marrowby::win32
