// The walk's engine on a directory source over the in-memory volume, with each platform's
// threads (built natively and for Windows, run under Wine): every directory given once in the
// walk's order whoever read it, an early end that waits for no read still inside, the window,
// failing opens and reads seen as the walk alone would see them, and a directory changed after
// a worker read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "memory_source.h"
#include "memory_volume.h"
#include "walk/cursor.h"
#include "walk/handle_cache.h"
#include "walk/read_ahead.h"

namespace marrowby::testing {
namespace {

using Cursor = walk::Cursor<MemoryRecords>;

constexpr int kWorkerCounts[] = {0, 1, 3, 8};

std::string Joined(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

// A directory as a walk gave it: the entries of its file pass, and why its listing stopped
// short.
struct Visit {
  std::string Path;
  std::vector<std::string> Names;
  int Error = 0;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& visit, std::ostream* os) {
  *os << visit.Path << " (" << visit.Names.size() << " entries, error " << visit.Error << ")";
}

// The walk's order, read straight from the volume: a directory's entries, then each
// subdirectory's own, depth first, in the listing's order.
void Listed(const MemoryVolume& volume, const std::string& path, std::vector<Visit>& visits) {
  std::vector<MemoryVolume::ListedEntry> entries;
  ASSERT_TRUE(volume.List(path, entries)) << path;
  visits.push_back({path, {}, 0});
  for (const auto& entry : entries) {
    visits.back().Names.push_back(entry.Name);
  }
  for (const auto& entry : entries) {
    if (entry.Directory && !entry.Link) {
      Listed(volume, Joined(path, entry.Name), visits);
    }
  }
}

// What the walk and its workers share, freed by the last of them to let go; the source is the
// test's, and outlives it.
struct Core {
  Core(MemorySource& source, const walk::WalkPlan& plan, std::atomic<int>& freed)
      : Handles(source), Reads(source, Handles, plan, &Core::Free, this), Freed(freed) {}
  static void Free(void* core) {
    std::atomic<int>& freed = static_cast<Core*>(core)->Freed;
    delete static_cast<Core*>(core);
    freed.fetch_add(1);
  }

  walk::HandleCache Handles;
  walk::ReadAhead Reads;
  std::atomic<int>& Freed;
};

// The plan a platform makes for so many workers; under a limit on handles, the workers and the
// window the limit leaves room for.
walk::WalkPlan PlanFor(int workers, std::size_t mostOpen = 0) {
  walk::WalkLimits limits;
  limits.AskedWorkers = workers;
  limits.Descriptors = mostOpen == 0 ? -1 : static_cast<long>(mostOpen);
  return walk::PlanWalk(limits);
}

// One walk through the engine, as the scan walks: a directory's files, then its
// subdirectories one by one.
class EngineWalk {
 public:
  EngineWalk(MemorySource& source, const walk::WalkPlan& plan)
      : source_(source), core_(new Core(source, plan, freed_)) {}
  ~EngineWalk() { End(); }
  EngineWalk(const EngineWalk&) = delete;
  EngineWalk& operator=(const EngineWalk&) = delete;

  // Runs before each subdirectory is taken, by its path.
  std::function<void(const std::string&)> BeforeTake;
  std::vector<Visit> Visits;
  std::vector<std::string> Failed;  // "path: error" of each subdirectory not opened
  std::size_t Examined = 0;         // entries a worker examined for the walk

  // Walks from the root; stops in the middle of a file pass once it has come to most
  // directories, leaving each listing as it stands.
  void Run(std::size_t most = SIZE_MAX) {
    std::uint64_t index = 0;
    const walk::DirHandle handle = source_.OpenRoot(index);
    walk::Dir* root = walk::NewDir(nullptr, "", 0);
    ASSERT_NE(root, nullptr);
    root->Id = index;
    core_->Reads.TakeRoot(*root, handle);
    Cursor cursor(core_->Reads, *root, walk::State::Streaming);
    WalkFrom(cursor, source_.PathOf(*root), most);
  }

  // The walk's end: it must not wait for a worker still inside a read.
  void End() {
    if (!ended_) {
      ended_ = true;
      core_->Reads.Leave();
    }
  }
  // Whether every thread has let go, and the engine freed what it held.
  bool Freed() const { return freed_.load() == 1; }

 private:
  bool WalkFrom(Cursor& cursor, const std::string& path, std::size_t most) {
    const bool last = Visits.size() + 1 >= most;
    Visits.push_back({path, {}, 0});
    walk::Entry entry;
    while (cursor.Next(entry)) {
      Visits.back().Names.push_back(entry.Name);
      if (const walk::Seen* seen = cursor.Examined()) {
        // What a worker found must be this entry's, not a neighbour's.
        EXPECT_EQ(seen->Error, 0) << path << " " << entry.Name;
        EXPECT_EQ(seen->Index, entry.Index) << path << " " << entry.Name;
        ++Examined;
      }
      if (last && Visits.back().Names.size() == 2) {
        return false;
      }
    }
    Visits.back().Error = cursor.Directory().Error;
    if (last) {
      return false;
    }
    cursor.Rewind();
    while (cursor.Next(entry)) {
      const std::string child = Joined(path, entry.Name);
      if (BeforeTake) {
        BeforeTake(child);
      }
      walk::Dir* dir = nullptr;
      const walk::State state = cursor.OpenChild(dir);
      source_.Taken(child);
      if (state == walk::State::Failed) {
        Failed.push_back(child + ": " + std::to_string(dir->Error));
        continue;
      }
      if (state == walk::State::Skipped) {
        continue;
      }
      Cursor below(core_->Reads, *dir, state);
      if (!WalkFrom(below, child, most)) {
        return false;
      }
    }
    return true;
  }

  MemorySource& source_;
  std::atomic<int> freed_ = 0;
  Core* core_;
  bool ended_ = false;
};

// Ends the walk, waits for every thread to let go, and checks that every handle was closed
// once.
void ExpectAllLetGo(EngineWalk& walk, MemorySource& source) {
  walk.End();
  ASSERT_TRUE(Eventually([&] { return walk.Freed(); }));
  EXPECT_EQ(source.OpenNow(), 0u);
  EXPECT_EQ(source.BadCloses(), 0u);
}

// Files of distinct indexes, so that an entry paired with another's examination shows.
class Tree {
 public:
  explicit Tree(MemoryVolume& volume) : volume_(volume) {}
  void File(const std::string& path) { volume_.AddFile(path, next_++, 1); }
  void Files(const std::string& directory, int count, const std::string& stem = "f") {
    char number[16];
    for (int n = 0; n < count; ++n) {
      std::snprintf(number, sizeof number, "%04d", n);
      File(Joined(directory, stem + number));
    }
  }

 private:
  MemoryVolume& volume_;
  std::uint64_t next_ = 1000;
};

// Wide, deep, and a directory over the read-ahead limit with subdirectories at both ends.
void MakeMixedTree(MemoryVolume& volume) {
  Tree tree(volume);
  tree.Files("/", 3);
  char name[32];
  for (int n = 0; n < 60; ++n) {
    std::snprintf(name, sizeof name, "/wide/d%02d", n);
    tree.Files(name, 1 + n % 5);
    if (n % 7 == 0) {
      tree.Files(std::string(name) + "/sub", 2);
    }
  }
  std::string deep = "/deep";
  for (int level = 0; level < 40; ++level) {
    tree.Files(deep, 1);
    deep += "/d";
  }
  volume.AddDirectory("/large/first");
  tree.Files("/large/first", 1);
  tree.Files("/large", 17000, std::string(240, 'n'));
  volume.AddDirectory("/large/last");
  tree.Files("/large/last", 1);
}

// How the source lists: its ids trusted or not, its records typed or not, its handles
// limited, its reads short.
struct SourceShape {
  const char* Name;
  bool Trusted;
  bool Untyped;
  std::size_t MostOpen;
  std::size_t ReadSize;
};

constexpr SourceShape kShapes[] = {
    {"plain", true, false, 0, 0},
    {"untrusted ids, untyped records", false, true, 0, 0},
    {"few handles, short reads", true, false, 40, 4096},
    {"untrusted ids, few handles", false, false, 24, 0},
};

TEST(WalkEngine, GivesEveryDirectoryOnceInTheWalksOrder) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  std::vector<Visit> expected;
  Listed(volume, "/", expected);
  ASSERT_EQ(expected.size(), 1 + 1 + 60 + 9 + 40 + 3u);
  for (const SourceShape& shape : kShapes) {
    for (const int workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(shape.Name) + ", workers " + std::to_string(workers));
      MemorySource source(volume, "/");
      source.Trusted = shape.Trusted;
      source.Untyped = shape.Untyped;
      source.MostOpen = shape.MostOpen;
      source.ReadSize = shape.ReadSize;
      const walk::WalkPlan plan = PlanFor(workers, shape.MostOpen);
      if (shape.MostOpen != 0 && workers > 0) {
        ASSERT_GT(plan.MaxWorkers, 0);
        ASSERT_LT(plan.WindowDirectories, 60u);  // the limit bites
      }
      EngineWalk walk(source, plan);
      walk.Run();
      EXPECT_EQ(walk.Visits, expected);
      EXPECT_EQ(walk.Failed, std::vector<std::string>{});
      if (shape.Trusted) {
        EXPECT_EQ(walk.Examined, 0u);
      }
      if (shape.MostOpen != 0) {
        EXPECT_LE(source.MostOpenSeen(), shape.MostOpen);
      }
      ExpectAllLetGo(walk, source);
    }
  }
}

// A system that refuses threads, from the first or after some: the walk reads with those it has,
// in the same order, and asks no more of it.
TEST(WalkEngine, AThreadRefusedOnlySlowsTheWalk) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  std::vector<Visit> expected;
  Listed(volume, "/", expected);
  for (const int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    MemorySource source(volume, "/");
    source.Trusted = false;
    source.ThreadsAllowed = allowed;
    EngineWalk walk(source, PlanFor(8));
    walk.Run();
    EXPECT_EQ(walk.Visits, expected);
    EXPECT_EQ(walk.Failed, std::vector<std::string>{});
    EXPECT_EQ(source.Started(), allowed);
    EXPECT_EQ(source.Refused(), 1);
    ExpectAllLetGo(walk, source);
  }
}

// Workers grow, up to the plan's most, where reads wait (a server), and not where reads take as
// long without waiting (a computation): as the source says of each read.
TEST(WalkEngine, WorkersGrowWhereReadsWaitAndOnlyThere) {
  MemoryVolume volume(Shape::Posix);
  Tree tree(volume);
  char name[32];
  for (int n = 0; n < 400; ++n) {
    std::snprintf(name, sizeof name, "/wide/d%03d", n);
    tree.Files(name, 2);
  }
  walk::WalkLimits limits;
  limits.Cpus = 8;
  const walk::WalkPlan plan = walk::PlanWalk(limits);
  ASSERT_LT(plan.Workers, plan.MaxWorkers);
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "reads wait" : "reads compute");
    MemorySource source(volume, "/");
    source.DelayMicroseconds = 2000;
    source.DelaysWait = wait;
    EngineWalk walk(source, plan);
    walk.Run();
    EXPECT_EQ(walk.Visits.size(), 402u);
    if (wait) {
      EXPECT_GT(source.Started(), plan.Workers);
      EXPECT_LE(source.Started(), plan.MaxWorkers);
    } else {
      EXPECT_EQ(source.Started(), plan.Workers);
    }
    ExpectAllLetGo(walk, source);
  }
}

// Fewer handles than the plan counted on (a limit lowered since, handles the program holds
// elsewhere): what is read ahead gives its handles back to the walk, which opens each again as
// it comes to it, so that the walk reads every directory the walk alone reads, only slower.
TEST(WalkEngine, HandlesShorterThanPlannedOnlySlowTheWalk) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  std::vector<Visit> expected;
  Listed(volume, "/", expected);
  for (const bool trusted : {true, false}) {
    for (const int workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(trusted ? "trusted" : "untrusted") + ", workers " +
                   std::to_string(workers));
      MemorySource source(volume, "/");
      source.Trusted = trusted;
      source.MostOpen = 16;
      EngineWalk walk(source, PlanFor(workers));
      walk.Run();
      EXPECT_EQ(walk.Visits, expected);
      EXPECT_EQ(walk.Failed, std::vector<std::string>{});
      EXPECT_LE(source.MostOpenSeen(), 16u);
      ExpectAllLetGo(walk, source);
    }
  }
}

// Where ids are not trusted, workers examine what they read ahead, so that the walk only
// compares.
TEST(WalkEngine, WorkersExamineWhatTheyReadWhereIdsAreNotTrusted) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  MemorySource source(volume, "/");
  source.Trusted = false;
  EngineWalk walk(source, PlanFor(3));
  // The walk falls behind, so that the workers read ahead.
  walk.BeforeTake = [&](const std::string&) {
    EXPECT_TRUE(Eventually([&] { return source.MostAhead() >= 20; }));
  };
  walk.Run();
  EXPECT_GT(walk.Examined, 0u);
  ExpectAllLetGo(walk, source);
}

// A worker stuck in a read (a server that never answers) does not hold up the walk's end; it
// lets go once the read returns, and the last thread out frees the walk.
TEST(WalkEngine, AnEarlyEndWaitsForNoReadStillInside) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  for (const int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    MemorySource source(volume, "/");
    const std::string hung = "/wide/d30";
    source.Block(hung);
    EngineWalk walk(source, PlanFor(workers));
    walk.BeforeTake = [&](const std::string&) { source.WaitInside(hung); };
    walk.Run(3);
    EXPECT_EQ(walk.Visits.size(), 3u);
    walk.End();
    EXPECT_FALSE(walk.Freed());
    source.Release(hung);
    ExpectAllLetGo(walk, source);
  }
}

// Workers read ahead no further than the window, however far behind the walk falls.
TEST(WalkEngine, TheWindowBoundsWhatIsReadAhead) {
  MemoryVolume volume(Shape::Posix);
  Tree tree(volume);
  char name[32];
  for (int n = 0; n < 200; ++n) {
    std::snprintf(name, sizeof name, "/wide/d%03d", n);
    tree.Files(name, 2);
  }
  constexpr std::size_t kWindow = 8;
  for (const int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    MemorySource source(volume, "/");
    walk::WalkPlan plan = PlanFor(workers);
    plan.WindowDirectories = kWindow;
    EngineWalk walk(source, plan);
    bool paused = false;
    walk.BeforeTake = [&](const std::string&) {
      if (!paused) {
        // The walk falls behind: the workers fill the window, and stop there.
        paused = true;
        EXPECT_TRUE(Eventually([&] { return source.MostAhead() >= kWindow; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    walk.Run();
    EXPECT_EQ(walk.Visits.size(), 202u);
    // Each worker may have taken one more as the last room went.
    EXPECT_LE(source.MostAhead(), kWindow + workers);
    ExpectAllLetGo(walk, source);
  }
}

// A directory that cannot be opened, or whose listing fails part way, is what the walk alone
// finds: the entries before the failure, and the failure's code.
TEST(WalkEngine, AFailingOpenOrReadIsWhatTheWalkAloneFinds) {
  MemoryVolume volume(Shape::Posix);
  MakeMixedTree(volume);
  constexpr int kIoError = 5;
  constexpr int kDenied = 13;
  std::vector<Visit> serial;
  std::vector<std::string> serialFailed;
  for (const int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    MemorySource source(volume, "/");
    source.ReadSize = 4096;
    source.FailRead("/wide/d04", kIoError, 2);
    source.FailRead("/large", kIoError, 9000);
    source.FailOpen("/wide/d07", kDenied);
    source.FailOpen("/wide/d09", kTooManyOpen);
    EngineWalk walk(source, PlanFor(workers));
    walk.Run();
    if (workers == 0) {
      serial = walk.Visits;
      serialFailed = walk.Failed;
      EXPECT_EQ(serialFailed, (std::vector<std::string>{"/wide/d07: 13", "/wide/d09: 24"}));
      const auto d04 = std::find_if(serial.begin(), serial.end(),
                                    [](const Visit& visit) { return visit.Path == "/wide/d04"; });
      ASSERT_NE(d04, serial.end());
      EXPECT_EQ(d04->Names, (std::vector<std::string>{"f0000", "f0001"}));
      EXPECT_EQ(d04->Error, kIoError);
    } else {
      EXPECT_EQ(walk.Visits, serial);
      EXPECT_EQ(walk.Failed, serialFailed);
    }
    ExpectAllLetGo(walk, source);
  }
}

// A directory renamed away after a worker read it, and another made in its place: the walk
// lists what the name leads to now, as it would alone, and nothing of what was read below the
// old one.
TEST(WalkEngine, ADirectoryChangedAfterItWasReadAheadIsWhatTheWalkFindsNow) {
  for (const int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    MemoryVolume volume(Shape::Posix);
    Tree tree(volume);
    tree.Files("/a", 2);
    tree.Files("/b", 3, "old");
    tree.Files("/b/below", 2, "old");
    MemorySource source(volume, "/");
    std::atomic<bool> read = false;
    source.OnReadAhead("/b", [&] { read = true; });
    EngineWalk walk(source, PlanFor(workers));
    walk.BeforeTake = [&](const std::string& path) {
      if (path != "/a") {
        return;
      }
      ASSERT_TRUE(Eventually([&] { return read.load(); }));
      source.Change([&](MemoryVolume& changed) {
        changed.ReplaceDirectory("/b");
        Tree(changed).Files("/b", 1, "new");
      });
      // Older than the open that read it, the walk looks at its name again.
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(walk::kFreshOpenNanoseconds + 10 * 1000 * 1000));
    };
    walk.Run();
    std::vector<Visit> expected;
    Listed(volume, "/", expected);
    EXPECT_EQ(walk.Visits, expected);
    EXPECT_EQ(walk.Visits.size(), 3u);
    ExpectAllLetGo(walk, source);
  }
}

}  // namespace
}  // namespace marrowby::testing
