/*
 * Stands in for the system's directories while the walk's engine is under test. Open, Reach,
 * Duplicate and OpenRoot end in Add, which copies the directory's entries and files them under a
 * new handle; Read packs records from that copy, while Resolve, Examine and StillThere ask the
 * volume as it is now. Cues are looked up by full path when an Open or Read gets to them. The
 * condition variable released_ serves both directions of a blocked path: the blocked thread
 * announces itself to WaitInside, and Release lets it go on.
 */
#include "memory_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "walk/records.h"

namespace marrowby::testing {

namespace {

// Whether this thread's last read or open waited for the test.
thread_local bool tWaited = false;

// Link is tested first because a link to a directory can carry both flags and has to count as a
// link.
std::uint8_t TypeOf(const MemoryVolume::ListedEntry& entry) {
  if (entry.Link) {
    return MemoryRecords::kLink;
  }
  return entry.Directory ? MemoryRecords::kDirectory : MemoryRecords::kFile;
}

// Rounded up to a multiple of 8 so that the next Header is aligned for its 64-bit index. With a
// 16-byte Header, a name of 7 characters takes 24 bytes and one of 8 takes 32.
std::size_t RecordSize(const std::string& name) {
  return (sizeof(MemoryRecords::Header) + name.size() + 1 + 7) & ~std::size_t{7};
}

}  // namespace

MemorySource::MemorySource(MemoryVolume& volume, std::string root)
    : volume_(volume), root_(std::move(root)) {}

void MemorySource::FailOpen(const std::string& path, int code) {
  const std::lock_guard<std::mutex> held(mutex_);
  openFailures_[path] = code;
}

void MemorySource::FailRead(const std::string& path, int code, std::size_t atEntry) {
  const std::lock_guard<std::mutex> held(mutex_);
  readFailures_[path] = {code, atEntry};
}

void MemorySource::Skip(const std::string& path) {
  const std::lock_guard<std::mutex> held(mutex_);
  skipped_.insert(path);
}

void MemorySource::Block(const std::string& path) {
  const std::lock_guard<std::mutex> held(mutex_);
  blocked_.insert(path);
}

void MemorySource::Release(const std::string& path) {
  {
    const std::lock_guard<std::mutex> held(mutex_);
    blocked_.erase(path);
  }
  // Threads wait on this variable for different things, a path let go or a thread arrived, so all
  // are woken and each checks its own condition.
  released_.notify_all();
}

void MemorySource::WaitInside(const std::string& path) {
  std::unique_lock<std::mutex> held(mutex_);
  released_.wait(held, [&] { return inside_.contains(path); });
}

// Runs under the lock, so the change must not call this source's locking methods: the mutex is not
// recursive.
void MemorySource::Change(const std::function<void(MemoryVolume&)>& change) {
  const std::lock_guard<std::mutex> held(mutex_);
  change(volume_);
}

void MemorySource::OnReadAhead(const std::string& path, std::function<void()> done) {
  const std::lock_guard<std::mutex> held(mutex_);
  onReadAhead_[path] = std::move(done);
}

std::size_t MemorySource::OpenNow() {
  const std::lock_guard<std::mutex> held(mutex_);
  return open_.size();
}

std::size_t MemorySource::MostOpenSeen() {
  const std::lock_guard<std::mutex> held(mutex_);
  return mostOpen_;
}

void MemorySource::Taken(const std::string& path) {
  const std::lock_guard<std::mutex> held(mutex_);
  ahead_.erase(path);
}

std::size_t MemorySource::MostAhead() {
  const std::lock_guard<std::mutex> held(mutex_);
  return mostAhead_;
}

std::string MemorySource::Joined(const std::string& directory, const std::string& name) const {
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

// Climbs to the root and adds the names on the way back. It needs no lock, as it reads only dir
// and the constant root_.
std::string MemorySource::PathOf(const walk::Dir& dir) const {
  if (dir.Parent == nullptr) {
    return root_;
  }
  return Joined(PathOf(*dir.Parent), std::string(dir.Name()));
}

void MemorySource::WaitWhileBlocked(std::unique_lock<std::mutex>& held, const std::string& path) {
  // Cleared first, so that the flag tells of this call and not of an earlier one; Delay therefore
  // has to come after.
  tWaited = false;
  if (!blocked_.contains(path)) {
    return;
  }
  tWaited = true;
  inside_.insert(path);
  released_.notify_all();
  released_.wait(held, [&] { return !blocked_.contains(path); });
  inside_.erase(path);
}

void MemorySource::Delay(std::unique_lock<std::mutex>& held) {
  if (DelayMicroseconds == 0) {
    return;
  }
  // Sleeping without the lock lets the opens and reads of other threads overlap this one.
  held.unlock();
  std::this_thread::sleep_for(std::chrono::microseconds(DelayMicroseconds));
  held.lock();
  tWaited = tWaited || DelaysWait;
}

bool MemorySource::Find(const std::string& directory, const char* name,
                        MemoryVolume::ListedEntry& found) {
  return volume_.LookUp(directory, name, found);
}

// The unnamed lock argument makes the caller show that it holds the mutex. Entries are copied now,
// so a later Change does not alter what this handle reads. Handle numbers are not used again,
// which lets Close recognise a second close.
walk::DirHandle MemorySource::Add(std::unique_lock<std::mutex>&, const std::string& path,
                                  int& error) {
  if (MostOpen != 0 && open_.size() >= MostOpen) {
    error = kTooManyOpen;
    return walk::kNoHandle;
  }
  OpenDirectory opened{path, {}, 0};
  volume_.List(path, opened.Entries);
  const walk::DirHandle handle = nextHandle_++;
  open_.emplace(handle, std::move(opened));
  mostOpen_ = std::max(mostOpen_, open_.size());
  return handle;
}

walk::DirHandle MemorySource::OpenRoot(std::uint64_t& index) {
  std::unique_lock<std::mutex> held(mutex_);
  index = 1;
  int error = 0;
  return Add(held, root_, error);
}

walk::State MemorySource::Open(walk::Dir& dir, walk::DirHandle parent, walk::DirHandle& handle) {
  std::unique_lock<std::mutex> held(mutex_);
  handle = walk::kNoHandle;
  const auto above = open_.find(parent);
  if (above == open_.end()) {
    dir.Error = kNoEntry;
    return walk::State::Failed;
  }
  const std::string path = Joined(above->second.Path, dir.CName());
  // Both waits come before the look at the volume, so a Change made meanwhile is what this open
  // finds.
  WaitWhileBlocked(held, path);
  Delay(held);
  if (skipped_.contains(path)) {
    return walk::State::Skipped;
  }
  if (const auto failure = openFailures_.find(path); failure != openFailures_.end()) {
    dir.Error = failure->second;
    return walk::State::Failed;
  }
  MemoryVolume::ListedEntry found;
  // An Id of 0 accepts whatever has the name, and its index is stored below. Any other Id must
  // match, so a directory replaced since then gives kNoEntry.
  if (!Find(above->second.Path, dir.CName(), found) || (dir.Id != 0 && found.Index != dir.Id)) {
    dir.Error = kNoEntry;
    return walk::State::Failed;
  }
  if (!found.Directory || found.Link) {
    dir.Error = kNotDirectory;
    return walk::State::Failed;
  }
  int error = 0;
  handle = Add(held, path, error);
  if (handle == walk::kNoHandle) {
    dir.Error = error;
    return walk::State::Failed;
  }
  dir.Id = found.Index;
  if (walk::tWorker >= 0) {
    ahead_.insert(path);
    mostAhead_ = std::max(mostAhead_, ahead_.size());
  }
  return walk::State::Taken;
}

// From the root down, each step checked against the index it had.
walk::DirHandle MemorySource::Reach(const walk::Dir& dir, int& error) {
  // Collected upward and then gone through in reverse, so the path grows from the root. Unlike in
  // Open, an Id of 0 is not taken as unknown here.
  std::vector<const walk::Dir*> chain;
  for (const walk::Dir* at = &dir; at->Parent != nullptr; at = at->Parent) {
    chain.push_back(at);
  }
  std::unique_lock<std::mutex> held(mutex_);
  std::string path = root_;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    MemoryVolume::ListedEntry found;
    if (!Find(path, (*at)->CName(), found) || !found.Directory || found.Index != (*at)->Id) {
      error = kNoEntry;
      return walk::kNoHandle;
    }
    path = Joined(path, (*at)->CName());
  }
  return Add(held, path, error);
}

long MemorySource::Read(walk::DirHandle handle, char* buffer, std::size_t size, int& error) {
  std::unique_lock<std::mutex> held(mutex_);
  const auto opened = open_.find(handle);
  if (opened == open_.end()) {
    error = kNoEntry;
    return -1;
  }
  // Copied, and the handle looked up again below, because both waits let the lock go. The handle
  // must stay open meanwhile: at throws if it is gone.
  const std::string path = opened->second.Path;
  WaitWhileBlocked(held, path);
  Delay(held);
  OpenDirectory& directory = open_.at(handle);
  if (ReadSize != 0) {
    size = std::min(size, ReadSize);
  }
  const auto failure = readFailures_.find(path);
  std::size_t used = 0;
  // Packs whole records only. With three entries, FailRead at entry 2 and room enough, the first
  // read gives two records and the next returns -1.
  while (directory.Next < directory.Entries.size()) {
    if (failure != readFailures_.end() && directory.Next >= failure->second.AtEntry) {
      if (used > 0) {
        break;  // what was read comes first
      }
      error = failure->second.Code;
      return -1;
    }
    const MemoryVolume::ListedEntry& entry = directory.Entries[directory.Next];
    const std::size_t bytes = RecordSize(entry.Name);
    if (used + bytes > size) {
      break;
    }
    MemoryRecords::Header header{entry.Index, static_cast<std::uint16_t>(bytes),
                                 Untyped ? MemoryRecords::kUntyped : TypeOf(entry)};
    std::memset(buffer + used, 0, bytes);
    std::memcpy(buffer + used, &header, sizeof header);
    std::memcpy(buffer + used + sizeof header, entry.Name.c_str(), entry.Name.size() + 1);
    used += bytes;
    ++directory.Next;
  }
  // A worker found nothing left to give. The function leaves the map before it runs, so it runs
  // once, and the lock is dropped because it may call Change or Release.
  if (used == 0 && walk::tWorker >= 0) {
    const auto done = onReadAhead_.find(path);
    if (done != onReadAhead_.end()) {
      const std::function<void()> run = std::move(done->second);
      onReadAhead_.erase(done);
      held.unlock();
      run();
    }
  }
  error = 0;
  return static_cast<long>(used);
}

// No lock is held here or in Sort: the shared code is given this source, and Resolve and Examine
// take the mutex themselves.
std::size_t MemorySource::ToExamine(const char* records, std::size_t size) {
  return walk::CountToExamine<MemoryRecords>(*this, records, size);
}

bool MemorySource::Sort(walk::Dir& dir, walk::DirHandle handle, walk::Chunk& chunk) {
  return walk::SortRead<MemoryRecords>(*this, dir, handle, chunk);
}

void MemorySource::Resolve(walk::DirHandle directory, char* record, walk::Entry& entry,
                           walk::Seen& found) {
  std::unique_lock<std::mutex> held(mutex_);
  found = walk::Seen{};
  MemoryVolume::ListedEntry listed;
  const auto opened = open_.find(directory);
  if (opened == open_.end() || !Find(opened->second.Path, entry.Name, listed)) {
    found.Error = kNoEntry;
    return;
  }
  auto* header = reinterpret_cast<MemoryRecords::Header*>(record);
  // Written back into the record, so a later Decode of the same bytes finds the type.
  header->Type = TypeOf(listed);
  entry.IsDirectory = header->Type == MemoryRecords::kDirectory;
  entry.IsLink = header->Type == MemoryRecords::kLink;
  found.Index = listed.Index;
  found.Links = listed.Links;
}

void MemorySource::Examine(walk::DirHandle directory, const walk::Entry& entry, walk::Seen& seen) {
  std::unique_lock<std::mutex> held(mutex_);
  MemoryVolume::ListedEntry listed;
  const auto opened = open_.find(directory);
  if (entry.IsLink || opened == open_.end() || !Find(opened->second.Path, entry.Name, listed)) {
    seen.Error = kNoEntry;
    return;
  }
  seen.Index = listed.Index;
  seen.Links = listed.Links;
}

bool MemorySource::StillThere(const walk::Dir& dir, walk::DirHandle parent) {
  std::unique_lock<std::mutex> held(mutex_);
  MemoryVolume::ListedEntry found;
  const auto opened = open_.find(parent);
  return opened != open_.end() && Find(opened->second.Path, dir.CName(), found) &&
         found.Directory && !found.Link && found.Index == dir.Id;
}

// The new handle has a fresh listing and starts at its first entry, wherever the old one had got
// to. It counts against MostOpen too.
walk::DirHandle MemorySource::Duplicate(walk::DirHandle handle) {
  std::unique_lock<std::mutex> held(mutex_);
  const auto opened = open_.find(handle);
  if (opened == open_.end()) {
    return walk::kNoHandle;
  }
  int error = 0;
  return Add(held, opened->second.Path, error);
}

void MemorySource::LookUp(walk::DirHandle, const char*) {}

// Asking clears the flag, which belongs to the thread: the one that did the open or read has to
// ask.
bool MemorySource::Waited() {
  const bool waited = tWaited;
  tWaited = false;
  return waited;
}

// A thread refused as a system short of them would refuse it.
bool MemorySource::StartWorker(void (*entry)(void*), void* argument, std::size_t stack) {
  {
    // The lock ends with this block, before the thread starts, since a worker may call this source
    // at once. With ThreadsAllowed at 2, the third start is refused.
    const std::lock_guard<std::mutex> held(mutex_);
    if (ThreadsAllowed >= 0 && started_ >= ThreadsAllowed) {
      ++refused_;
      return false;
    }
    ++started_;
  }
  return walk::DirectorySource::StartWorker(entry, argument, stack);
}

int MemorySource::Started() {
  const std::lock_guard<std::mutex> held(mutex_);
  return started_;
}

int MemorySource::Refused() {
  const std::lock_guard<std::mutex> held(mutex_);
  return refused_;
}

void MemorySource::Close(walk::DirHandle handle) {
  const std::lock_guard<std::mutex> held(mutex_);
  // erase gives 0 for a handle closed before or never given out, and either counts as a bad close.
  badCloses_ += open_.erase(handle) == 1 ? 0 : 1;
}

std::size_t MemorySource::BadCloses() {
  const std::lock_guard<std::mutex> held(mutex_);
  return badCloses_;
}

}  // namespace marrowby::testing
