// The walk's tree of directories: what each one is, what a worker read of it, and who
// allocated it. The threads' rules for these fields are at the top of read_ahead.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

namespace marrowby::walk {

// A directory open for listing: a descriptor on POSIX, a HANDLE on Windows (whose invalid
// value is -1 too).
using DirHandle = std::intptr_t;
constexpr DirHandle kNoHandle = -1;

// Where a directory is in the hand-over between the workers and the walk (read_ahead.h).
enum class State {
  Queued,     // known from its parent's listing, not read yet
  Reading,    // a worker reads it
  Read,       // read ahead, waiting for the walk
  ForWalk,    // a worker handed it back: the walk reads it itself
  Failed,     // could not be opened; Error says why
  Skipped,    // must not be entered
  Streaming,  // the walk reads it itself, as it goes through its files
  Taken,      // the walk has it, read ahead, and goes through its files
  Done,       // the walk is through with it and all below it
  Stale,      // read ahead, but its name led elsewhere when the walk came to it
};

inline bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Workers allocate with malloc, which may fail without ending the program: a worker that runs
// short hands its directory to the walk.
struct FreeMemory {
  void operator()(char* memory) const { std::free(memory); }
};

// What a worker found an entry to be, where the listing's numbers cannot stand in: the walk
// then only compares.
struct Seen {
  std::uint64_t Device = 0;
  std::uint64_t Index = 0;
  std::uint64_t Mount = 0;
  std::uint32_t Mode = 0;
  std::uint32_t Links = 0;
  int Error = 0;  // why it could not be examined; 0 when it was
  bool HasMount = false;
  bool Looked = false;  // by the look that told its type: not examined again
};

// Where a chunk's Seen records begin, after records of this size.
inline std::size_t SeenOffset(std::size_t size) {
  return (size + alignof(Seen) - 1) & ~(alignof(Seen) - 1);
}

class DirectorySource;

// The entries of one read examined in a piece, the piece a worker (or the one who needs it)
// takes at a time.
constexpr std::size_t kPieceEntries = 32;

// One piece of a read's examinations: where its first entry's record begins, and whether it is
// examined (0 not yet, 1 done, 2 not yet with one waiting for it).
struct Piece {
  std::atomic<std::uint32_t> Done = 0;
  std::uint32_t Offset = 0;
};

inline std::size_t PiecesFor(std::size_t examined) {
  return (examined + kPieceEntries - 1) / kPieceEntries;
}

// One read of a directory kept (a getdents64 or NtQueryDirectoryFile answer, as the source
// keeps it), its records right after it, after them what the entries to compare were found to
// be (Seen, one for each, in order), where workers examine them, and after those its pieces.
// What workers allocate, workers free: the walk hands it back (a free from another thread's
// malloc arena waits for that arena). A chunk whose examinations are shared is offered to the
// workers in pieces (read_ahead.h: Offer, Join, Settle); the fields below Pieces are for that.
struct Chunk {
  Chunk* Next = nullptr;
  std::size_t Size = 0;       // of the records
  std::size_t Capacity = 0;   // room for records
  std::size_t Allocated = 0;  // in all, this header too
  std::size_t SeenCount = 0;
  std::size_t SeenCapacity = 0;
  bool Share = false;        // its examinations are left to pieces, where there are enough
  std::uint32_t Pieces = 0;  // offered in pieces: how many; 0 where examined whole
  std::atomic<std::uint32_t> Claimed = 0;  // pieces taken, in order (past Pieces: every one)
  std::atomic<std::uint32_t> Helped = 0;   // pieces workers took
  std::atomic<int> Holders = 1;            // its owner, and each worker inside one of its pieces
  DirHandle Directory = kNoHandle;         // open while its pieces are examined
  void (*Examine)(DirectorySource& source, Chunk& chunk, std::uint32_t piece) = nullptr;
  Chunk* QueueNext = nullptr;  // offered pieces still to take (ReadAhead, under its lock)
  bool InQueue = false;
  bool Trial = false;  // timed against its first piece, examined alone
  long long OfferedAt = 0;
  long long Alone = 0;                  // how long that first piece took
  std::atomic<long long> LastDone = 0;  // when a worker last finished one of its pieces
  char* Data() { return reinterpret_cast<char*>(this + 1); }
  Seen* SeenAt(std::size_t n) { return reinterpret_cast<Seen*>(Data() + SeenOffset(Capacity)) + n; }
  Piece* PieceAt(std::size_t n) { return reinterpret_cast<Piece*>(SeenAt(SeenCapacity)) + n; }
};

// What a chunk of records of this capacity, and what size entries were examined, takes in all.
inline std::size_t ChunkBytes(std::size_t capacity, std::size_t examined) {
  return sizeof(Chunk) + SeenOffset(capacity) + examined * sizeof(Seen) +
         PiecesFor(examined) * sizeof(Piece);
}

// A chunk made in memory of ChunkBytes(capacity, examined).
inline Chunk* MakeChunk(void* memory, std::size_t capacity, std::size_t examined) {
  auto* chunk = new (memory) Chunk;
  chunk->Capacity = capacity;
  chunk->SeenCapacity = examined;
  chunk->Allocated = ChunkBytes(capacity, examined);
  for (std::size_t n = 0; n < PiecesFor(examined); ++n) {
    new (chunk->PieceAt(n)) Piece;
  }
  return chunk;
}

// The walk's own allocation failed: the program ends as operator new would end it.
[[noreturn]] void OutOfMemory();

// Frees a list of chunks; the bytes they held.
std::size_t FreeChunks(Chunk* chunk);

struct Dir;

// A directory's subdirectories, owned; allocated with malloc like the directories themselves.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Dir* operator[](std::size_t n) const { return items_[n]; }
  Dir* const* begin() const { return items_; }
  Dir* const* end() const { return items_ + size_; }
  // False when memory ran out; the child is then the caller's still.
  bool Add(Dir* child);
  // Puts another in a child's place; the child is then the caller's.
  void Replace(const Dir* child, Dir* other);
  // Gives up every child to the caller, who frees them.
  void Release() { size_ = 0; }
  // Frees every child (which must have no children of its own left).
  void Clear();

 private:
  Dir** items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One directory of the walk, known from its parent's listing. Its parent owns it; the walk
// frees it once the walk has been through it and everything below. Made by NewDir, its name
// right after it.
struct Dir {
  Dir(Dir* parent, std::size_t nameSize) : Parent(parent), NameSize(nameSize) {}

  std::string_view Name() const { return {CName(), NameSize}; }
  const char* CName() const { return reinterpret_cast<const char*>(this + 1); }

  Dir* Parent;
  std::size_t NameSize;
  std::uint64_t Id = 0;  // once opened: its index, what it must be when reached again
  // The hand-over (ReadAhead alone changes it).
  std::atomic<State> Stage = State::Queued;
  int Error = 0;  // why it could not be opened, or why its listing stopped short
  // Its handle and the uses still to come of it (HandleCache).
  std::atomic<DirHandle> Handle = kNoHandle;
  std::atomic<int> Claims = 0;
  std::atomic<int> Pins = 0;
  // The order of directories still to be read (ReadAhead, under its lock): the walk's own.
  bool Pending = false;
  Dir* PendingPrev = nullptr;
  Dir* PendingNext = nullptr;
  // What a worker read ahead.
  Chunk* Entries = nullptr;
  Chunk* LastEntry = nullptr;
  std::size_t Bytes = 0;
  Children Subdirs;
  long long OpenedAt = 0;   // when a worker opened it by its name (monotonic nanoseconds)
  Dir* NextFree = nullptr;  // once the walk is through with it, for its maker to free
  int Maker = -1;           // the worker that allocated it, -1 for the walk
  int Reader = -1;          // the worker that allocated its entries
};

// Which worker this thread is; -1 for the walk. Kept behind calls: the sanitizer's null check on
// an extern thread_local's address tests flags that the linker's rewrite of its access leaves
// stale, so it reports a null address where there is none.
int ThisWorker();
// Makes this thread the worker numbered so, as it starts.
void BecomeWorker(int worker);

// A directory with its name; null when memory ran out.
Dir* NewDir(Dir* parent, const char* name, std::size_t size);
void FreeDir(Dir* dir);
// A new subdirectory of parent; null when memory ran out (a worker then hands its directory
// back).
Dir* MakeChild(Dir& parent, const char* name, std::size_t size);
// Frees whole trees, with what they still hold read, without a stack frame a level, however
// deep the walk ended; once no worker is left. The source closes what they still hold open.
void FreeTrees(std::vector<Dir*>& roots, DirectorySource& source);

}  // namespace marrowby::walk
