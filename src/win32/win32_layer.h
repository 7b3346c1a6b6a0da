// The Win32 platform: what its files share, and what its own tests drive directly. Paths stay
// WTF-8 up to here and become UTF-16 only in these files.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace marrowby::win32 {

// A function of a module the process has loaded, or null where the system has none.
template <typename Function>
Function LookUp(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  FARPROC found = handle == nullptr ? nullptr : GetProcAddress(handle, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// --- paths.cpp

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// The form a full path is opened in: verbatim ("\\?\"), so that it names what it spells, a
// dot or space at its end too, at any length. A path GetFullPathNameW gave means the same
// either way.
std::wstring ToWin32Path(const std::string& path);
// A full path: GetFullPathNameW's, or a verbatim drive or UNC path as it is, its prefix dropped.
bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error);
// Whether two names are one for the file system: case ignored by the system's own mapping of
// every character, not A-Z alone.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);
// The final path of the file a path names (drive or UNC form), where the system gives one, with
// the dots and spaces that end a name where the path's listing shows them.
bool FinalPath(const std::string& path, std::string& final);
// The target's full name as the file system spells it, under the shown path's own root: the
// final path of an open handle where the system gives one on that root, otherwise each
// component as its directory lists it. exact when every component is the file system's own.
std::string FinalName(const TargetPath& target, bool& exact);
// Each component after the root as its directory lists it (its long name, its own case);
// listed tells whether every component was.
std::string ListedName(const std::string& fullPath, bool* listed = nullptr);

// --- volume.cpp

// Where the system places the target: the mount path of the volume that holds it, and the
// target's full name under it, both as printed names begin.
struct TargetVolume {
  std::string Mount;  // "c:", "c:\mnt\vol", "\\server\share": no trailing backslash
  std::string Name;
};

// From the final path and that path's volume path; false where the system gives either not.
bool LocateTarget(const TargetPath& target, TargetVolume& volume);
// A mount path as printed names begin: as the shown path spells it where the opened path
// begins with it, otherwise with its A-Z lowered, as the argument is shown.
std::string ShownMount(const TargetPath& target, std::string_view mount);
// Whether a directory link (a volume's mount folder too) lies on the path after its root.
bool ReachedThroughLink(const std::string& fullPath);

// --- identity.cpp

// Attributes, an open for attribute access, and the handle's information.
IdentityOutcome QueryIdentity(const std::string& path, FileIdentity& identity,
                              std::uint32_t& error);

// Opens a name relative to an open directory, as the name is: no trailing character dropped,
// no device reached, and the same cost at any depth. An empty name opens the directory anew.
// Where it fails, error (if given) takes the system's code.
HANDLE OpenAt(HANDLE directory, std::wstring_view name, ACCESS_MASK access, ULONG options,
              DWORD* error = nullptr);
// The Win32 code of an NTSTATUS.
DWORD ErrorOfStatus(LONG status);
// Whether the name the system gives an open handle is the entry's own, the entry's directory
// named by the system as directoryName (none where it tells none; relative is then matched at
// the name's end), relative its full name after the walk's root. Where a link of the file
// system cannot be opened as itself (a link under Wine), the handle is the target's and is
// named so. Names lose the dots and spaces that end a component.
bool NamesEntry(const std::string& opened, const std::optional<std::string>& directoryName,
                std::string_view relative);
// The name the system gives an open handle, from the root of the volume it places it on, as
// it gives it (under Wine without the dots and spaces that end the last name); none where it
// tells none.
std::optional<std::string> HandleName(HANDLE handle);
// One entry of a walk's directory, by its listed name (or its short name, where the long one
// cannot be opened), confirmed as the entry itself and never a link's target, from the name the
// system gives the directory (HandleName). relative is its full name after the walk's root.
IdentityOutcome IdentifyEntryAt(HANDLE directory, const std::optional<std::string>& directoryName,
                                std::wstring_view name, std::wstring_view shortName,
                                std::string_view relative, FileIdentity& identity);
// The 64-bit index of the file a path names, unmasked.
bool OpenedFileId(const std::string& path, std::uint64_t& id);
// Whether a full path, opened as itself, is still the file of that identity and no link; false
// only where the system says it names another file, a link or nothing.
bool StillNames(const std::string& path, const FileIdentity& identity);

// --- listing.cpp

// Whether a listed id can name a file: 0 and all ones stand for "no id".
bool IsRealFileId(std::uint64_t id);
// Whether a listing's ids are file indexes: the target's own entry shows its handle's index,
// and that index is a real one.
bool ListedIdsAreIndexes(std::uint64_t listed, std::uint64_t opened);
// The rule above for the target's own entry as its directory lists it; exact when the
// target's name is the file system's own spelling, which its entry then shows.
bool ListedIdsTrusted(const std::string& targetName, bool exact = false);

enum class IndexTrust { Decide, Always, Never };

// The walk of the volume that holds the target: the argument's drive where it reaches the
// file without a directory link (a drive that maps a directory of another stays itself),
// otherwise the volume the file's final path lies on, from its mount path. The listing's ids
// stand in for opening each file where trust says so (Decide: where the target's own entry
// shows they can). workers: a test's fixed count of the walk's workers; -1 by the CPUs, growing
// where reads wait.
std::unique_ptr<Walk> StartWin32Walk(const TargetPath& target,
                                     IndexTrust trust = IndexTrust::Decide, int workers = -1);

// --- walk/memory_left.cpp

// What memory the walk may still take (what a job object's limit leaves the process); 0 where
// nothing limits it.
std::uint64_t MemoryLeft();

// --- name_query.cpp

using FindFirstFileNameFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, LPDWORD, PWSTR);
using FindNextFileNameFn = BOOL(WINAPI*)(HANDLE, LPDWORD, PWSTR);

struct NameQueryFunctions {
  FindFirstFileNameFn FindFirst = nullptr;
  FindNextFileNameFn FindNext = nullptr;
};

// Both functions, or neither: a system with only one of them has no usable query.
NameQueryFunctions LookUpNameQuery();

// The names of one file, each given as root + the volume-relative name the system returns.
class Win32NameQuery : public NameQuery {
 public:
  Win32NameQuery(const NameQueryFunctions& functions, std::string root)
      : functions_(functions), root_(std::move(root)) {}
  ~Win32NameQuery() override;
  Win32NameQuery(const Win32NameQuery&) = delete;
  Win32NameQuery& operator=(const Win32NameQuery&) = delete;

  NameStatus First(const std::wstring& path, std::string& name, std::uint32_t& error);
  NameStatus Next(std::string& name, std::uint32_t& error) override;

  const wchar_t* Buffer() const { return buffer_.get(); }
  DWORD UsableLength() const { return usable_; }

 private:
  void Reallocate(DWORD length);
  std::string BufferText() const;

  NameQueryFunctions functions_;
  std::string root_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<wchar_t[]> buffer_;  // holds usable_ + 1 characters once allocated
  DWORD usable_ = 0;
};

// The names of the opened file, under the mount path of its volume (the shown path's root
// where the system cannot tell it).
NameStatus QueryFirstFileName(const NameQueryFunctions& functions, const TargetPath& target,
                              std::unique_ptr<NameQuery>& query, std::string& name,
                              std::uint32_t& error);

// --- console.cpp

// Text for one standard stream: UTF-16 to a console, UTF-8 with CRLF line ends elsewhere.
class StreamWriter {
 public:
  explicit StreamWriter(HANDLE handle);
  void Write(std::string_view text);
  // As Write; on a console with the path's control characters shown as escapes.
  void WritePath(std::string_view path);
  void Flush();
  bool IsConsole() const { return console_; }
  // Whether the system refused a write; what follows is dropped.
  bool Broken() const { return broken_; }
  // The system's code for the refused write.
  DWORD Error() const { return error_; }

 private:
  void Fail();

  HANDLE handle_;
  bool console_ = false;
  bool pipe_ = false;
  bool broken_ = false;
  DWORD error_ = 0;
  std::string pending_;
};

StreamKind KindOfHandle(HANDLE handle);

// --- texts.cpp

std::string FormatSystemMessage(std::uint32_t code);
// The text of a key in the block's first language, or null.
const wchar_t* GetVersionString(const void* block, const wchar_t* key);

// --- file_system.cpp, console.cpp, texts.cpp

// workers: as StartWin32Walk takes them.
std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust = IndexTrust::Decide, int workers = -1);
// Ends the program when standard output refuses a write, with the message from texts.
std::unique_ptr<Console> MakeConsole(Texts& texts);
std::unique_ptr<Texts> MakeTexts();

// --- main.cpp

int PlatformMain(int argc, wchar_t** argv);

}  // namespace marrowby::win32
