// The examinations of a large directory shared among the workers in pieces, through the engine's
// own seam: an in-memory directory source of the test's own, with records of its own format,
// whose looks can fail, find a name gone, wait for a server one at a time or side by side, or
// never come back. What each entry was found to be must come back in the listing's order,
// whoever examined it.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "walk/cursor.h"
#include "walk/handle_cache.h"
#include "walk/read_ahead.h"
#include "walk/records.h"
#include "walk/threads.h"
#include "walk/walk_plan.h"

namespace marrowby::walk {

using marrowby::testing::Eventually;

namespace {

// The test's record: its length, whether a directory, the index, the name and its NUL.
struct FakeRecords {
  static constexpr std::size_t kHeader = 2 + 1 + 8;
  static std::size_t Length(std::size_t name) { return (kHeader + name + 1 + 7) & ~std::size_t{7}; }
  static bool Decode(char* records, std::size_t& offset, Entry& entry) {
    char* record = records + offset;
    std::uint16_t length = 0;
    std::memcpy(&length, record, 2);
    entry.IsDirectory = record[2] == 'd';
    entry.IsLink = false;
    std::memcpy(&entry.Index, record + 3, 8);
    entry.Name = record + kHeader;
    offset += length;
    return true;
  }
};

struct FakeDir {
  struct Item {
    std::string Name;
    std::uint64_t Index = 0;
    FakeDir* Dir = nullptr;  // a subdirectory
  };
  std::uint64_t Index = 0;
  std::vector<Item> Items;
  std::mutex Serial;  // held by each look where the server answers one at a time
};

// What the looks saw, shared with the test beyond the engine's end.
struct Looks {
  std::mutex Lock;
  std::map<std::string, std::set<std::thread::id>> Threads;  // by directory
  std::set<std::string> Failing;                             // a look at these fails: EACCES
  std::set<std::string> Gone;                                // listed, but gone since: ENOENT
  std::function<void(const std::string& name)> Before;       // called before each look
  long long DelayMicroseconds = 0;                           // each look sleeps this long
  bool Record = true;                                   // which threads looked, for each directory
  std::function<void(std::uint64_t index)> BeforeRead;  // before each read of a directory
  std::atomic<int> Readers = 0;                         // threads that read, counted once
  bool OneAtATime = false;                              // in one directory
  std::atomic<int> Inside = 0;
  // A read waited only where BeforeRead said so: the system's count of sleeps also counts a
  // thread that waited for an allocator's or the engine's lock, which a loaded machine makes
  // common.
  bool WaitsAsTold = false;
};

// Set by a BeforeRead that slept, where reads wait as told.
thread_local bool tToldSlept = false;

class FakeSource : public DirectorySource {
 public:
  FakeSource(FakeDir& root, std::shared_ptr<Looks> looks) : root_(root), looks_(std::move(looks)) {}

  DirHandle OpenRoot() { return Add(&root_); }

  State Open(Dir& dir, DirHandle parent, DirHandle& handle) override {
    FakeDir* above = At(parent);
    for (const FakeDir::Item& item : above->Items) {
      if (item.Dir != nullptr && item.Name == dir.CName()) {
        dir.Id = item.Dir->Index;
        handle = Add(item.Dir);
        return State::Taken;
      }
    }
    dir.Error = ENOENT;
    return State::Failed;
  }
  DirHandle Reach(const Dir&, int& error) override {
    error = ENOENT;
    return kNoHandle;
  }
  long Read(DirHandle handle, char* buffer, std::size_t size, int& error) override {
    error = 0;
    if (looks_->BeforeRead) {
      looks_->BeforeRead(At(handle)->Index);
      // Counted without a lock: a lock the threads wait on would make reads seem to wait.
      thread_local const Looks* counted = nullptr;
      if (counted != looks_.get()) {
        counted = looks_.get();
        looks_->Readers.fetch_add(1);
      }
    }
    OpenDir& open = opens_.at(static_cast<std::size_t>(handle));
    std::size_t used = 0;
    for (; open.Next < open.Dir->Items.size(); ++open.Next) {
      const FakeDir::Item& item = open.Dir->Items[open.Next];
      const std::size_t length = FakeRecords::Length(item.Name.size());
      if (used + length > size) {
        break;
      }
      char* record = buffer + used;
      std::memset(record, 0, length);
      const auto stored = static_cast<std::uint16_t>(length);
      std::memcpy(record, &stored, 2);
      record[2] = item.Dir != nullptr ? 'd' : 'f';
      std::memcpy(record + 3, &item.Index, 8);
      std::memcpy(record + FakeRecords::kHeader, item.Name.c_str(), item.Name.size());
      used += length;
    }
    return static_cast<long>(used);
  }
  std::size_t ToExamine(const char* records, std::size_t size) override {
    return CountToExamine<FakeRecords>(*this, records, size);
  }
  bool Sort(Dir& dir, DirHandle handle, Chunk& chunk) override {
    return SortRead<FakeRecords>(*this, dir, handle, chunk);
  }
  void Resolve(DirHandle, char*, Entry&, Seen& found) override { found.Error = EINVAL; }
  bool TrustsIds() const override { return false; }
  void Examine(DirHandle directory, const Entry& entry, Seen& seen) override {
    FakeDir* dir = At(directory);
    const std::string name = entry.Name;
    if (looks_->Before) {
      looks_->Before(name);
    }
    std::unique_lock<std::mutex> serial(dir->Serial, std::defer_lock);
    if (looks_->OneAtATime) {
      serial.lock();
    }
    if (looks_->DelayMicroseconds > 0) {
      usleep(static_cast<useconds_t>(looks_->DelayMicroseconds));
    }
    seen = Seen{};
    std::unique_lock<std::mutex> held(looks_->Lock, std::defer_lock);
    if (looks_->Record) {
      held.lock();
      looks_->Threads[NameOf(dir)].insert(std::this_thread::get_id());
    }
    if (looks_->Failing.contains(name)) {
      seen.Error = EACCES;
    } else if (looks_->Gone.contains(name)) {
      seen.Error = ENOENT;
    } else {
      seen.Index = entry.Index;
      seen.Links = 1;
    }
  }
  bool StillThere(const Dir&, DirHandle) override { return true; }
  DirHandle Duplicate(DirHandle handle) override { return Add(At(handle)); }
  void LookUp(DirHandle, const char*) override {}
  bool Waited() override {
    if (looks_->WaitsAsTold) {
      return std::exchange(tToldSlept, false);
    }
    return ThreadWaited();
  }
  void Close(DirHandle handle) override {
    opens_.at(static_cast<std::size_t>(handle)).Dir = nullptr;
  }
  bool MomentaryLimit(int) const override { return false; }
  bool OutOfHandles(int) const override { return false; }

  // A directory by the name its index gives.
  static std::string NameOf(const FakeDir* dir) {
    std::string name = "d";
    name += std::to_string(dir->Index);
    return name;
  }

 private:
  struct OpenDir {
    FakeDir* Dir = nullptr;
    std::size_t Next = 0;  // read by one thread at a time, as a handle is
  };
  // Handles are slots, never reused, so that no lock is taken to find one: a lock the threads
  // wait on would make reads seem to wait.
  DirHandle Add(FakeDir* dir) {
    const DirHandle handle = next_.fetch_add(1);
    opens_.at(static_cast<std::size_t>(handle)) = {dir, 0};
    return handle;
  }
  FakeDir* At(DirHandle handle) { return opens_.at(static_cast<std::size_t>(handle)).Dir; }

  FakeDir& root_;
  std::shared_ptr<Looks> looks_;
  std::vector<OpenDir> opens_ = std::vector<OpenDir>(1 << 16);
  std::atomic<DirHandle> next_ = 3;
};

// The engine for one walk, freed by the last of the walk and its workers to let go.
struct Core {
  Core(FakeDir& root, std::shared_ptr<Looks> looks, const WalkPlan& plan,
       std::shared_ptr<std::atomic<bool>> freed)
      : Source(root, std::move(looks)),
        Handles(Source),
        Reads(Source, Handles, plan, &Core::Free, this),
        Freed(std::move(freed)) {}
  ~Core() { Freed->store(true); }
  static void Free(void* core) { delete static_cast<Core*>(core); }
  FakeSource Source;
  HandleCache Handles;
  ReadAhead Reads;
  std::shared_ptr<std::atomic<bool>> Freed;
};

// A tree of directories made once, their indexes from 1 on.
class Tree {
 public:
  FakeDir& Root() { return *dirs_.front(); }
  FakeDir& NewDir() {
    dirs_.push_back(std::make_unique<FakeDir>());
    dirs_.back()->Index = next_++;
    return *dirs_.back();
  }
  FakeDir& Subdirectory(FakeDir& parent, const std::string& name) {
    FakeDir& dir = NewDir();
    parent.Items.push_back({name, dir.Index, &dir});
    return dir;
  }
  void Files(FakeDir& dir, const std::string& stem, int count) {
    char number[16];
    for (int n = 0; n < count; ++n) {
      std::snprintf(number, sizeof number, "%05d", n);
      dir.Items.push_back({stem + number, next_++, nullptr});
    }
  }

 private:
  std::vector<std::unique_ptr<FakeDir>> dirs_;
  std::uint64_t next_ = 1;
};

// What the walk was given for one file: its name, and what it was found to be.
struct Given {
  std::string Name;
  std::uint64_t Index = 0;
  int Error = 0;
  bool Examined = false;
  bool operator==(const Given&) const = default;
};

// The walk's order over the tree: each directory's files, then its subdirectories; every file
// with what the listing and the looks say it is.
void Expected(FakeDir& dir, const Looks& looks, std::vector<Given>& given) {
  for (const FakeDir::Item& item : dir.Items) {
    if (item.Dir == nullptr) {
      const int error = looks.Failing.contains(item.Name) ? EACCES
                        : looks.Gone.contains(item.Name)  ? ENOENT
                                                          : 0;
      given.push_back({item.Name, error == 0 ? item.Index : 0, error, true});
    }
  }
  for (const FakeDir::Item& item : dir.Items) {
    if (item.Dir != nullptr) {
      Expected(*item.Dir, looks, given);
    }
  }
}

void WalkBelow(Cursor<FakeRecords>& cursor, ReadAhead& reads, std::vector<Given>& given,
               std::size_t most) {
  Entry entry;
  while (given.size() < most && cursor.Next(entry)) {
    if (entry.IsDirectory) {
      continue;
    }
    const Seen* seen = cursor.Examined();
    given.push_back({entry.Name, seen != nullptr ? seen->Index : 0,
                     seen != nullptr ? seen->Error : 0, seen != nullptr});
  }
  if (given.size() >= most) {
    return;
  }
  cursor.Rewind();
  while (cursor.Next(entry)) {
    Dir* child = nullptr;
    const State state = cursor.OpenChild(child);
    ASSERT_TRUE(state == State::Taken || state == State::Streaming) << entry.Name;
    Cursor<FakeRecords> below(reads, *child, state);
    WalkBelow(below, reads, given, most);
    if (given.size() >= most) {
      return;
    }
  }
}

// Walks the tree with this many workers, at most most files; the core's end flag.
std::shared_ptr<std::atomic<bool>> Walk(Tree& tree, std::shared_ptr<Looks> looks, int workers,
                                        std::vector<Given>& given, std::size_t most = SIZE_MAX) {
  WalkLimits limits;
  limits.Cpus = 8;
  limits.AskedWorkers = workers;
  auto freed = std::make_shared<std::atomic<bool>>(false);
  auto* core = new Core(tree.Root(), std::move(looks), PlanWalk(limits), freed);
  Dir* root = NewDir(nullptr, "", 0);
  root->Id = tree.Root().Index;
  core->Reads.TakeRoot(*root, core->Source.OpenRoot());
  {
    Cursor<FakeRecords> cursor(core->Reads, *root, State::Streaming);
    WalkBelow(cursor, core->Reads, given, most);
  }
  core->Reads.Leave();
  return freed;
}

// A look that takes a while without sleeping, as a look at a file the system holds in memory:
// long enough that every thread free takes a piece, and never seeming to wait.
void Busy(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A large directory the walk reads itself (the root), and one a worker reads ahead: every
// file given once, in the listing's order, each with what its own look found, one that fails
// and one gone since it was listed among them; and the looks of each shared by more than one
// thread wherever there are workers.
TEST(WalkSharedLooks, ALargeDirectorysLooksAreSharedAndComeBackInOrder) {
  Tree tree;
  FakeDir& root = tree.NewDir();
  tree.Files(root, "r", 3000);
  // Looked at slowly, so that workers read the next one ahead meanwhile.
  FakeDir& slow = tree.Subdirectory(root, "slow");
  tree.Files(slow, "s", 5);
  FakeDir& below = tree.Subdirectory(root, "below");
  tree.Files(below, "b", 2500);
  tree.Files(root, "q", 10);  // after a subdirectory in the listing

  for (const int workers : {0, 1, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    auto looks = std::make_shared<Looks>();
    looks->Failing = {"r00100", "r02999", "b00031", "b00032"};
    looks->Gone = {"r00000", "r01500", "b02499", "q00009"};
    std::vector<Given> expected;
    Expected(root, *looks, expected);
    if (workers == 0) {
      // The walk alone reads every directory itself, and looks at a file only as it compares.
      for (Given& file : expected) {
        file = {file.Name, 0, 0, false};
      }
    }
    looks->Before = [](const std::string& name) {
      if (name[0] == 's') {
        usleep(20000);
      } else {
        Busy(std::chrono::microseconds(20));
      }
    };
    // With one worker, none is left to share the directory read ahead while the walk is busy.
    const bool belowShared = workers >= 3;
    std::vector<Given> given;
    const auto freed = Walk(tree, looks, workers, given);
    ASSERT_EQ(given.size(), expected.size());
    for (std::size_t n = 0; n < given.size(); ++n) {
      ASSERT_EQ(given[n], expected[n]) << "file " << n << ": " << given[n].Name;
    }
    if (workers > 0) {
      const std::lock_guard<std::mutex> held(looks->Lock);
      EXPECT_GE(looks->Threads[FakeSource::NameOf(&root)].size(), 2u);
      if (belowShared) {
        EXPECT_GE(looks->Threads[FakeSource::NameOf(&below)].size(), 2u);
      }
      EXPECT_EQ(looks->Threads[FakeSource::NameOf(&slow)].size(), 1u);
    }
    EXPECT_TRUE(Eventually([&] { return freed->load(); }));
  }
}

// The walk ends early while a worker is inside a look that never comes back (a server that does
// not answer): the end waits for it no more than for any read, and the worker, once its look
// returns, frees what it held.
TEST(WalkSharedLooks, AnEarlyEndLeavesALookThatNeverReturnsToItsWorker) {
  Tree tree;
  FakeDir& root = tree.NewDir();
  tree.Files(root, "r", 2000);
  auto looks = std::make_shared<Looks>();
  auto gate = std::make_shared<std::mutex>();
  auto opened = std::make_shared<std::condition_variable>();
  auto release = std::make_shared<bool>(false);
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  looks->Before = [=](const std::string& name) {
    if (name != "r01000") {
      return;
    }
    stuck->store(true);
    std::unique_lock<std::mutex> held(*gate);
    opened->wait(held, [&] { return *release; });
  };
  std::vector<Given> given;
  std::shared_ptr<std::atomic<bool>> freed;
  std::atomic<bool> ended = false;
  std::thread walk([&] {
    WalkLimits limits;
    limits.Cpus = 8;
    limits.AskedWorkers = 3;
    freed = std::make_shared<std::atomic<bool>>(false);
    auto* core = new Core(tree.Root(), looks, PlanWalk(limits), freed);
    Dir* top = NewDir(nullptr, "", 0);
    top->Id = tree.Root().Index;
    core->Reads.TakeRoot(*top, core->Source.OpenRoot());
    {
      Cursor<FakeRecords> cursor(core->Reads, *top, State::Streaming);
      Entry entry;
      while (given.size() < 100 && cursor.Next(entry)) {
        given.push_back({entry.Name, 0, 0, cursor.Examined() != nullptr});
      }
      // A worker is inside the look of a later piece by now.
      EXPECT_TRUE(Eventually([&] { return stuck->load(); }));
    }
    core->Reads.Leave();
    ended.store(true);
  });
  const bool endedFirst = Eventually([&] { return ended.load(); });
  {
    const std::lock_guard<std::mutex> held(*gate);
    *release = true;
  }
  opened->notify_all();
  walk.join();
  EXPECT_TRUE(endedFirst) << "the walk's end waited for a look that did not return";
  EXPECT_EQ(given.size(), 100u);
  EXPECT_TRUE(Eventually([&] { return freed->load(); }));
}

// Where each look waits for a server, the first large read is timed: a server that answers
// the looks of one directory one at a time has the next large directory looked at by its
// reader alone; one that answers them side by side has them shared.
TEST(WalkSharedLooks, LooksServedOneAtATimeAreNotShared) {
  for (const bool oneAtATime : {true, false}) {
    SCOPED_TRACE(oneAtATime ? "one at a time" : "side by side");
    Tree tree;
    FakeDir& root = tree.NewDir();
    tree.Files(root, "r", 12 * 32);
    FakeDir& next = tree.Subdirectory(root, "next");
    tree.Files(next, "n", 12 * 32);
    auto looks = std::make_shared<Looks>();
    looks->DelayMicroseconds = 1000;
    looks->OneAtATime = oneAtATime;
    std::vector<Given> given;
    const auto freed = Walk(tree, looks, 8, given);
    ASSERT_EQ(given.size(), 2 * 12 * 32u);
    const std::lock_guard<std::mutex> held(looks->Lock);
    const std::size_t threads = looks->Threads[FakeSource::NameOf(&next)].size();
    if (oneAtATime) {
      EXPECT_LE(threads, 1u);  // none where the walk reads it, and looks as it compares
    } else {
      EXPECT_GE(threads, 2u);
    }
    EXPECT_TRUE(Eventually([&] { return freed->load(); }));
  }
}

// Workers grow only where reads wait: not where one read in many sleeps (memory being mapped,
// on tmpfs), but where most of them do (a disk, a server).
TEST(WalkSharedLooks, WorkersGrowOnlyWhereReadsWait) {
  WalkLimits limits;
  limits.Cpus = 8;
  const WalkPlan plan = PlanWalk(limits);
  ASSERT_LT(plan.Workers, plan.MaxWorkers);
  for (const int oneIn : {30, 1}) {
    SCOPED_TRACE(::testing::Message() << "one read in " << oneIn << " sleeps");
    Tree tree;
    FakeDir& root = tree.NewDir();
    for (int n = 0; n < 1200; ++n) {
      std::string name = "d";
      name += std::to_string(n);
      FakeDir& dir = tree.Subdirectory(root, name);
      tree.Files(dir, "f", 3);
    }
    auto looks = std::make_shared<Looks>();
    looks->Record = false;
    looks->WaitsAsTold = true;
    looks->BeforeRead = [oneIn](std::uint64_t index) {
      if (index % static_cast<std::uint64_t>(oneIn) == 0) {
        usleep(5000);
        tToldSlept = true;
      }
    };
    std::vector<Given> given;
    const auto freed = Walk(tree, looks, -1, given);
    ASSERT_EQ(given.size(), 1200 * 3u);
    // The plan's workers and the walk.
    if (oneIn > 1) {
      EXPECT_LE(looks->Readers.load(), plan.Workers + 1);
    } else {
      EXPECT_GT(looks->Readers.load(), plan.Workers + 1);
    }
    EXPECT_TRUE(Eventually([&] { return freed->load(); }));
  }
}

}  // namespace
}  // namespace marrowby::walk
