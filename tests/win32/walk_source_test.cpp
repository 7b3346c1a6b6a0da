// The Windows directory source under the walk's engine, on a real tree: every directory given
// once in the walk's order whoever read it, with the ids the system gives each file, and what a
// worker examined paired with its own entry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fixture.h"
#include "walk/cursor.h"
#include "walk/handle_cache.h"
#include "walk/read_ahead.h"
#include "walk/threads.h"
#include "walk/walk_plan.h"
#include "walk/win32_source.h"

namespace marrowby::win32 {
namespace {

using Cursor = walk::Cursor<Win32Records>;

struct Visit {
  std::string Path;
  std::vector<std::string> Names;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& visit, std::ostream* os) {
  *os << visit.Path << " (" << visit.Names.size() << " entries)";
}

// The walk's order, read through FindFirstFileW: a directory's entries, then each
// subdirectory's own, in the listing's order.
void Listed(const std::string& path, std::vector<Visit>& visits) {
  const std::size_t at = visits.size();
  visits.push_back({path, {}});
  std::vector<std::string> subdirectories;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((L"\\\\?\\" + Widen(path) + L"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << path;
  do {
    const std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") {
      continue;
    }
    visits[at].Names.push_back(name);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      subdirectories.push_back(name);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const std::string& name : subdirectories) {
    Listed(path + "\\" + name, visits);
  }
}

struct Core {
  Core(Win32Source& source, const walk::WalkPlan& plan)
      : Handles(source), Reads(source, Handles, plan, &Core::Free, this) {}
  static void Free(void* core) {
    std::atomic<int>& freed = *static_cast<Core*>(core)->Freed;
    delete static_cast<Core*>(core);
    freed.fetch_add(1);
  }
  walk::HandleCache Handles;
  walk::ReadAhead Reads;
  std::atomic<int>* Freed = nullptr;
};

// Walks as the scan does; checks each examined entry against the file's own index.
void WalkFrom(walk::ReadAhead& reads, Cursor& cursor, const std::string& path,
              std::vector<Visit>& visits, std::size_t& examined) {
  visits.push_back({path, {}});
  const std::size_t at = visits.size() - 1;
  walk::Entry entry;
  while (cursor.Next(entry)) {
    const std::string name = entry.Name;
    if (name == "." || name == "..") {
      continue;
    }
    visits[at].Names.push_back(name);
    if (const walk::Seen* seen = cursor.Examined()) {
      std::uint64_t id = 0;
      ASSERT_TRUE(OpenedFileId(path + "\\" + name, id)) << name;
      EXPECT_EQ(seen->Error, 0) << name;
      EXPECT_EQ(seen->Index, id) << name;
      ++examined;
    }
  }
  cursor.Rewind();
  while (cursor.Next(entry)) {
    const std::string child = path + "\\" + entry.Name;
    walk::Dir* dir = nullptr;
    const walk::State state = cursor.OpenChild(dir);
    ASSERT_TRUE(state == walk::State::Taken || state == walk::State::Streaming) << child;
    Cursor below(reads, *dir, state);
    WalkFrom(reads, below, child, visits, examined);
  }
}

TEST(Win32WalkSource, GivesEveryDirectoryOnceInTheWalksOrder) {
  TempDir temp;
  const std::string& root = temp.Path();
  MakeFile(root + "\\top");
  std::string wide;
  MakeDirectories(root, {"wide"}, wide);
  for (int n = 0; n < 40; ++n) {
    std::string made;
    std::string leaf = "d";
    leaf.append(std::to_string(n));
    MakeDirectories(wide, {leaf}, made);
    for (int file = 0; file <= n % 4; ++file) {
      std::string name = made;
      name.append("\\f").append(std::to_string(file));
      MakeFile(name);
    }
    if (n % 9 == 0) {
      std::string sub;
      MakeDirectories(made, {"sub"}, sub);
      MakeFile(sub + "\\inside");
    }
  }
  std::string deep;
  MakeDirectories(root, {"deep", "d", "d", "d", "d", "d", "d"}, deep);
  MakeFile(deep + "\\\xc3\xa9t\xc3\xa9");  // not ASCII
  std::vector<Visit> expected;
  Listed(root, expected);
  ASSERT_EQ(expected.size(), 1 + 1 + 40 + 5 + 7u);

  for (const bool trusted : {true, false}) {
    for (const int workers : {0, 1, 4, 12}) {
      std::string trace = trusted ? "trusted" : "untrusted";
      trace.append(", workers ").append(std::to_string(workers));
      SCOPED_TRACE(trace);
      Win32Source source(root, trusted);
      walk::WalkLimits limits;
      limits.AskedWorkers = workers;
      std::atomic<int> freed = 0;
      auto* core = new Core(source, walk::PlanWalk(limits));
      core->Freed = &freed;
      std::uint64_t index = 0;
      const walk::DirHandle handle = source.OpenRoot(index);
      ASSERT_NE(handle, walk::kNoHandle);
      walk::Dir* top = walk::NewDir(nullptr, "", 0);
      top->Id = index;
      core->Reads.TakeRoot(*top, handle);
      std::vector<Visit> visits;
      std::size_t examined = 0;
      {
        Cursor cursor(core->Reads, *top, walk::State::Streaming);
        WalkFrom(core->Reads, cursor, root, visits, examined);
      }
      core->Reads.Leave();
      for (int tries = 0; tries < 10000 && freed.load() == 0; ++tries) {
        Sleep(1);
      }
      EXPECT_EQ(freed.load(), 1);
      EXPECT_EQ(visits, expected);
      if (trusted) {
        EXPECT_EQ(examined, 0u);
      }
    }
  }
}

// A thread that slept waited; one that computed as long did not: the thread's CPU time (its
// cycles, where the system counts them) against its wall time.
TEST(Win32Threads, ASleepIsAWaitAndAComputationIsNot) {
  walk::ThreadWaited();
  Sleep(60);
  EXPECT_TRUE(walk::ThreadWaited());
  volatile unsigned spun = 0;
  for (const long long until = walk::Now() + 60LL * 1000 * 1000; walk::Now() < until;) {
    spun = spun + 1;
  }
  EXPECT_FALSE(walk::ThreadWaited());
}

}  // namespace
}  // namespace marrowby::win32
