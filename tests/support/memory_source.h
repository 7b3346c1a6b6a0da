// A directory source of the walk's engine over the in-memory volume, so that the engine's own
// order, window, early end and hand-over are tested without a platform: handles are numbers of
// its own, reads give records of its own format, and any open or read can be made to fail, or
// to wait until the test lets it go, by the directory's path. Workers and the walk call it from
// many threads: one lock covers it, and the volume, which the test changes only through it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "memory_volume.h"
#include "walk/directory_source.h"

namespace marrowby::testing {

// The source's records: a header, then the name with its NUL, padded to 8 bytes.
struct MemoryRecords {
  struct Header {
    std::uint64_t Index;
    std::uint16_t Size;
    std::uint8_t Type;  // kUntyped, kFile, kDirectory, kLink
  };
  static constexpr std::uint8_t kUntyped = 0;
  static constexpr std::uint8_t kFile = 1;
  static constexpr std::uint8_t kDirectory = 2;
  static constexpr std::uint8_t kLink = 3;

  static bool Decode(char* records, std::size_t& offset, walk::Entry& entry) {
    const auto* header = reinterpret_cast<const Header*>(records + offset);
    entry.Name = records + offset + sizeof(Header);
    entry.Index = header->Index;
    entry.IsDirectory = header->Type == kDirectory;
    entry.IsLink = header->Type == kLink;
    offset += header->Size;
    return header->Type != kUntyped;
  }
};

// The system's codes it gives, as POSIX numbers them.
constexpr int kNoEntry = 2;
constexpr int kNotDirectory = 20;
constexpr int kTooManyOpen = 24;

class MemorySource : public walk::DirectorySource {
 public:
  // The walk's root is a directory of the volume ("/" or below).
  MemorySource(MemoryVolume& volume, std::string root);

  // Set before the walk starts.
  bool Trusted = true;       // listed ids stand for the files
  bool Untyped = false;      // records carry no type: Resolve looks each one up
  std::size_t MostOpen = 0;  // handles that may be open at once; 0 for no limit
  std::size_t ReadSize = 0;  // at most this many bytes a read, where not 0
  int ThreadsAllowed = -1;   // workers the system lets the walk start; -1 for every one
  // Each open and read takes this long, and says it waited (a server) or not (a computation).
  unsigned DelayMicroseconds = 0;
  bool DelaysWait = true;

  // On cue, by a directory's path: its opens fail with code; its reads fail with code once
  // atEntry entries were given (every time it is read); it must not be entered.
  void FailOpen(const std::string& path, int code);
  void FailRead(const std::string& path, int code, std::size_t atEntry);
  void Skip(const std::string& path);
  // Its next opens and reads wait until Release (a hung server); WaitInside returns once a
  // thread waits in one.
  void Block(const std::string& path);
  void Release(const std::string& path);
  void WaitInside(const std::string& path);
  // Changes the volume, as the system would under the walk.
  void Change(const std::function<void(MemoryVolume&)>& change);
  // Runs once a worker (not the walk) has read the directory to its end.
  void OnReadAhead(const std::string& path, std::function<void()> done);

  // What happened, as the test reads it.
  std::size_t OpenNow();       // handles open now
  std::size_t MostOpenSeen();  // handles open at once, at most
  // The walk took the directory: it leaves those that workers opened ahead of the walk.
  void Taken(const std::string& path);
  std::size_t MostAhead();  // directories opened ahead of the walk at once, at most
  std::size_t BadCloses();  // closes of a handle not open
  std::string PathOf(const walk::Dir& dir) const;

  walk::State Open(walk::Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) override;
  walk::DirHandle Reach(const walk::Dir& dir, int& error) override;
  long Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) override;
  std::size_t ToExamine(const char* records, std::size_t size) override;
  bool Sort(walk::Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) override;
  void Resolve(walk::DirHandle directory, char* record, walk::Entry& entry,
               walk::Seen& found) override;
  bool TrustsIds() const override { return Trusted; }
  void Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) override;
  bool StillThere(const walk::Dir& dir, walk::DirHandle parent) override;
  walk::DirHandle Duplicate(walk::DirHandle handle) override;
  void LookUp(walk::DirHandle directory, const char* name) override;
  bool Waited() override;
  bool StartWorker(void (*entry)(void*), void* argument, std::size_t stack) override;
  // Workers started, and starts refused.
  int Started();
  int Refused();
  void Close(walk::DirHandle handle) override;
  bool MomentaryLimit(int error) const override { return error == kTooManyOpen; }
  bool OutOfHandles(int error) const override { return error == kTooManyOpen; }

  // Opens the root, as a walk's start does.
  walk::DirHandle OpenRoot(std::uint64_t& index);

 private:
  struct OpenDirectory {
    std::string Path;
    std::vector<MemoryVolume::ListedEntry> Entries;  // as listed when it was opened
    std::size_t Next = 0;
  };
  struct ReadFailure {
    int Code = 0;
    std::size_t AtEntry = 0;
  };

  // Takes DelayMicroseconds, without the lock.
  void Delay(std::unique_lock<std::mutex>& held);
  // Waits while the path is blocked, with the lock held between looks.
  void WaitWhileBlocked(std::unique_lock<std::mutex>& held, const std::string& path);
  // The entry named in a directory, found; false where there is none.
  bool Find(const std::string& directory, const char* name, MemoryVolume::ListedEntry& found);
  walk::DirHandle Add(std::unique_lock<std::mutex>& held, const std::string& path, int& error);
  std::string Joined(const std::string& directory, const std::string& name) const;

  MemoryVolume& volume_;
  const std::string root_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<walk::DirHandle, OpenDirectory> open_;
  walk::DirHandle nextHandle_ = 100;
  std::map<std::string, int> openFailures_;
  std::map<std::string, ReadFailure> readFailures_;
  std::set<std::string> skipped_;
  std::set<std::string> blocked_;
  std::set<std::string> inside_;
  std::map<std::string, std::function<void()>> onReadAhead_;
  std::size_t mostOpen_ = 0;
  std::set<std::string> ahead_;
  std::size_t mostAhead_ = 0;
  std::size_t badCloses_ = 0;
  int started_ = 0;
  int refused_ = 0;
};

}  // namespace marrowby::testing
