// The Windows directory source below the walk's engine: NtQueryDirectoryFile with file ids,
// directories opened relative to their parent's handle (by the short name where the long one
// cannot be opened), never a link nor a directory the walk is inside, and entries examined by
// opening them as themselves.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "walk/directory_source.h"

namespace marrowby::win32 {

// The records as the engine keeps them: each listed entry made over once, as it is read, into
// the walk's own form: its id, attributes, short name and WTF-8 name, NUL-ended, 8-byte
// aligned.
struct Win32Records {
  struct Record {
    std::uint64_t Id;
    std::uint32_t Attributes;
    std::uint16_t Size;         // of the whole record
    std::uint16_t ShortLength;  // in UTF-16 units
    wchar_t Short[12];
    char Name[1];
  };
  static bool Decode(char* records, std::size_t& offset, walk::Entry& entry) {
    const Record& record = At(records, offset);
    offset += record.Size;
    entry.Name = record.Name;
    entry.Index = record.Id;
    entry.IsDirectory = (record.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.IsLink = (record.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return true;  // the listing types every entry
  }
  static const Record& At(const char* records, std::size_t offset) {
    return *reinterpret_cast<const Record*>(records + offset);
  }
  // The record of an entry Decode gave, whose name lies in it.
  static const Record& Of(const walk::Entry& entry) {
    return *reinterpret_cast<const Record*>(entry.Name - offsetof(Record, Name));
  }
  // The short name of a record, empty where it has none.
  static std::wstring_view ShortName(const Record& record) {
    return {record.Short, record.ShortLength};
  }
};

// What a worker's look at an entry could not settle alone: the walk looks again, as it would
// without workers (a name Wine spells without the dots and spaces that end a directory's own).
constexpr int kConfirmOnWalk = -1;

class Win32Source : public walk::DirectorySource {
 public:
  // root: the walk's root directory as a Win32 path ("C:" or a directory below).
  Win32Source(std::string root, bool trusted) : root_(std::move(root)), trusted_(trusted) {}

  // The root, open for listing; kNoHandle where it cannot be opened. Its id is the one it
  // must have when reached again.
  walk::DirHandle OpenRoot(std::uint64_t& index);
  // Every file is examined, whatever its listed id. Before the walk starts.
  void ExamineEveryEntry() { trusted_ = false; }
  // Whether the listings so far came with file ids.
  bool ListsIds() const { return !noIds_.load(std::memory_order_relaxed); }

  walk::State Open(walk::Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) override;
  walk::DirHandle Reach(const walk::Dir& dir, int& error) override;
  long Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) override;
  std::size_t ToExamine(const char* records, std::size_t size) override;
  bool Sort(walk::Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) override;
  void Resolve(walk::DirHandle directory, char* record, walk::Entry& entry,
               walk::Seen& found) override;
  bool TrustsIds() const override { return trusted_; }
  void Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) override;
  bool StillThere(const walk::Dir& dir, walk::DirHandle parent) override;
  walk::DirHandle Duplicate(walk::DirHandle handle) override;
  void LookUp(walk::DirHandle directory, const char* name) override;
  bool Waited() override;
  void Close(walk::DirHandle handle) override;
  bool MomentaryLimit(int error) const override;
  bool OutOfHandles(int error) const override;

 private:
  // Opens a subdirectory by its name, or by the short name its parent lists for it: the handle,
  // what it reached (its id, whether a link), the name it was opened by, or error.
  HANDLE OpenBelow(HANDLE parent, const walk::Dir& dir, std::uint64_t& index, bool& link,
                   std::wstring& openedBy, DWORD& error);

  const std::string root_;
  bool trusted_;
  // Set once a query refused the id class: the volume then lists without ids.
  std::atomic<bool> noIds_ = false;
};

}  // namespace marrowby::win32
