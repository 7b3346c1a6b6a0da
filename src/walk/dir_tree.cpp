// The walk's directories: made and freed with malloc, so that a worker short of memory hands
// its directory back instead of ending the program.
#include "walk/dir_tree.h"

#include <cstring>
#include <new>

#include "walk/directory_source.h"

namespace marrowby::walk {

namespace {

thread_local int tWorker = -1;

}  // namespace

int ThisWorker() {
  return tWorker;
}

void BecomeWorker(int worker) {
  tWorker = worker;
}

std::size_t FreeChunks(Chunk* chunk) {
  std::size_t bytes = 0;
  while (chunk != nullptr) {
    Chunk* next = chunk->Next;
    bytes += chunk->Allocated;
    std::free(chunk);
    chunk = next;
  }
  return bytes;
}

Dir* NewDir(Dir* parent, const char* name, std::size_t size) {
  // One block holds the Dir, its name and the terminator, so CName finds the name right after the
  // object and a single free releases both.
  void* memory = std::malloc(sizeof(Dir) + size + 1);
  if (memory == nullptr) {
    return nullptr;
  }
  Dir* dir = new (memory) Dir(parent, size);
  dir->Maker = tWorker;
  char* stored = reinterpret_cast<char*>(dir + 1);
  std::memcpy(stored, name, size);
  stored[size] = '\0';
  return dir;
}

// The destructor also frees any children still listed, so a caller that keeps them must call
// Release first.
void FreeDir(Dir* dir) {
  dir->~Dir();
  std::free(dir);
}

Dir* MakeChild(Dir& parent, const char* name, std::size_t size) {
  Dir* child = NewDir(&parent, name, size);
  if (child != nullptr && !parent.Subdirs.Add(child)) {
    // The list did not take the child, so it is freed here or it would leak.
    FreeDir(child);
    child = nullptr;
  }
  return child;
}

void FreeTrees(std::vector<Dir*>& roots, DirectorySource& source) {
  std::vector<Dir*> left;
  left.swap(roots);
  while (!left.empty()) {
    Dir* dir = left.back();
    left.pop_back();
    left.insert(left.end(), dir->Subdirs.begin(), dir->Subdirs.end());
    // The children are now in left; without this, FreeDir would free them a second time.
    dir->Subdirs.Release();
    FreeChunks(dir->Entries);
    const DirHandle handle = dir->Handle.exchange(kNoHandle);
    if (handle != kNoHandle) {
      source.Close(handle);
    }
    FreeDir(dir);
  }
}

Children::~Children() {
  Clear();
  std::free(items_);
}

bool Children::Add(Dir* child) {
  if (size_ == capacity_) {
    // Capacity goes 4, 8, 16, so adding stays cheap on average.
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    // The list holds addresses: its size is that of an address.
    void* grown = std::realloc(items_, capacity * sizeof(std::uintptr_t));
    if (grown == nullptr) {
      // A failed realloc leaves the old block valid, so the list keeps the children it had.
      return false;
    }
    items_ = static_cast<Dir**>(grown);
    capacity_ = capacity;
  }
  items_[size_++] = child;
  return true;
}

void Children::Replace(const Dir* child, Dir* other) {
  for (std::size_t n = 0; n < size_; ++n) {
    if (items_[n] == child) {
      // The slot is reused, so the listed order holds.
      items_[n] = other;
      return;
    }
  }
}

void OutOfMemory() {
  if (const std::new_handler handler = std::get_new_handler()) {
    handler();
  }
  // Reached even when a handler returns: the allocation is not tried again.
  std::abort();
}

void Children::Clear() {
  for (std::size_t n = 0; n < size_; ++n) {
    FreeDir(items_[n]);
  }
  size_ = 0;
}

}  // namespace marrowby::walk
