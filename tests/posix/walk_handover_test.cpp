// The hand-over between the workers that read ahead and the walk, through the walk's own
// interface, on a tmpfs of the test's own: each directory given once, in the walk's order,
// whoever read it; an early end that lets go of everything; and a directory changed after a
// worker read it seen as the walk alone would see it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "posix_layer.h"
#include "private_volume.h"
#include "walk.h"
#include "walk/read_ahead.h"

namespace marrowby::posix {

using marrowby::testing::Eventually;

namespace {

constexpr int kWorkerCounts[] = {0, 1, 3, 8};

void MakeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  close(fd);
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// A directory as a walk gave it: its entries of the file pass, in order, without the dots.
struct Visit {
  std::string Path;
  std::vector<std::string> Names;
};

// The walk's order, read straight from the system: a directory's entries, then each
// subdirectory's own, depth first, in the listing's order.
void Listed(const std::string& path, std::vector<Visit>& visits) {
  DIR* listing = opendir(path.c_str());
  ASSERT_NE(listing, nullptr) << path;
  const std::size_t at = visits.size();
  visits.push_back({path, {}});
  std::vector<std::string> subdirectories;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    visits[at].Names.push_back(name);
    if (entry->d_type == DT_DIR) {
      subdirectories.push_back(name);
    }
  }
  closedir(listing);
  for (const std::string& name : subdirectories) {
    Listed(path + "/" + name, visits);
  }
}

// Walks as the scan does: a directory's files, then its subdirectories one by one. Stops in
// the middle of a file pass once it has come to most directories, leaving each listing as it
// stands. Subdirectories that were not opened go to failed, with the error.
// Where given, midway through the file pass of a directory the walk comes to, the walk's
// workers are made to give way.
struct GiveWayAt {
  walk::ReadAhead* Reads = nullptr;
  std::size_t Directory = SIZE_MAX;
};

bool WalkFrom(Listing& listing, const std::string& path, std::size_t most,
              std::vector<Visit>& visits, std::vector<std::string>& failed,
              const GiveWayAt& giveWay = {}) {
  const bool last = visits.size() + 1 >= most;
  const bool givesWay = visits.size() == giveWay.Directory;
  visits.push_back({path, {}});
  Visit& visit = visits.back();
  DirEntry entry;
  while (listing.Next(entry)) {
    const std::string name(entry.Name);
    if (name != "." && name != "..") {
      visit.Names.push_back(name);
    }
    if (givesWay && visit.Names.size() == 1) {
      giveWay.Reads->GiveWay();
    }
    if (last && visit.Names.size() == 3) {
      return false;
    }
  }
  if (last) {
    return false;
  }
  if (!listing.Rewind()) {
    failed.push_back(path + ": no rewind");
    return true;
  }
  while (listing.Next(entry)) {
    const std::string child = path + "/" + std::string(entry.Name);
    std::uint32_t error = 0;
    const std::unique_ptr<Listing> below = listing.OpenChild(entry, child, error);
    if (below == nullptr) {
      failed.push_back(child + ": " + std::to_string(error));
      continue;
    }
    if (!WalkFrom(*below, child, most, visits, failed, giveWay)) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<Walk> StartOn(const std::string& target, int workers) {
  const std::unique_ptr<FileSystem> files = MakeFileSystem(IndexTrust::Always, workers);
  return files->StartWalk({target, target});
}

// The directories a whole walk gave, at most the given number.
void WalkAll(const std::string& target, int workers, std::vector<Visit>& visits,
             std::vector<std::string>& failed, std::size_t most = SIZE_MAX) {
  const std::unique_ptr<Walk> walk = StartOn(target, workers);
  ASSERT_NE(walk, nullptr);
  std::uint32_t error = 0;
  const std::unique_ptr<Listing> root = walk->OpenRoot(error);
  ASSERT_NE(root, nullptr) << error;
  WalkFrom(*root, walk->Root(), most, visits, failed);
}

// The same directories in the same order, each with the same entries; a failure names the
// first directory that differs instead of printing them all.
void ExpectSameVisits(const std::vector<Visit>& got, const std::vector<Visit>& expected) {
  EXPECT_EQ(got.size(), expected.size());
  for (std::size_t n = 0; n < std::min(got.size(), expected.size()); ++n) {
    if (got[n].Path != expected[n].Path) {
      ADD_FAILURE() << "directory " << n << ": " << got[n].Path << " given, " << expected[n].Path
                    << " listed";
      return;
    }
    if (got[n].Names != expected[n].Names) {
      ADD_FAILURE() << got[n].Path << ": " << got[n].Names.size() << " entries given, "
                    << expected[n].Names.size() << " listed";
      return;
    }
  }
}

// The bytes of a directory's listing, as getdents64 gives it.
std::size_t ListingBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::vector<char> buffer(walk::kReadSize);
  std::size_t bytes = 0;
  for (ssize_t got; (got = getdents64(fd, buffer.data(), buffer.size())) > 0;) {
    bytes += static_cast<std::size_t>(got);
  }
  close(fd);
  return bytes;
}

// A directory over the read-ahead limit: long names, with subdirectories among them, the
// first ones made listed last on a tmpfs.
void MakeLargeDirectory(const std::string& path) {
  MakeDir(path);
  MakeDir(path + "/made-first");
  MakeFile(path + "/made-first/inside");
  const std::string stem(240, 'n');
  char number[16];
  for (int n = 0; n < 16000; ++n) {
    std::snprintf(number, sizeof number, "-%05d", n);
    MakeFile(path + "/" + stem + number);
  }
  MakeDir(path + "/made-last");
  MakeDir(path + "/made-last/below");
  ASSERT_GT(ListingBytes(path), walk::kPrefetchLimit + walk::kReadSize);
}

// The soft limit on descriptors for a scope, the hard one as it was.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_;
};

long Entries(const char* directory) {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

// A private tmpfs with the target at its top; skipped where no private mount can be made.
class WalkHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.SkipReason().empty()) {
      GTEST_SKIP() << volume_.SkipReason();
    }
    MakeFile(target);
  }

  PrivateVolume volume_;
  const std::string root = volume_.Path();
  const std::string target = root + "/target";
};

// More directories than the window holds under a small descriptor limit, a chain deeper than
// the limit, and directories too large to read ahead, at the top and further down.
TEST_F(WalkHandOver, GivesEveryDirectoryOnceInTheWalksOrder) {
  MakeLargeDirectory(root + "/large");
  MakeDir(root + "/wide");
  char name[16];
  for (int n = 0; n < 300; ++n) {
    std::snprintf(name, sizeof name, "/%03d", n);
    const std::string dir = root + "/wide" + name;
    MakeDir(dir);
    MakeFile(dir + "/file");
    if (n % 7 == 0) {
      MakeDir(dir + "/sub");
      MakeFile(dir + "/sub/file");
    }
  }
  MakeLargeDirectory(root + "/wide/150/large");
  std::string deep = root + "/deep";
  for (int level = 0; level < 100; ++level) {
    MakeDir(deep);
    MakeFile(deep + "/file");
    deep += "/d";
  }
  std::vector<Visit> expected;
  Listed(root, expected);
  ASSERT_EQ(expected.size(), 1 + 4 + 1 + 300 + 43 + 4 + 100u);

  for (const int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    std::vector<Visit> visits;
    std::vector<std::string> failed;
    {
      const DescriptorLimit limit(64);
      WalkAll(target, workers, visits, failed);
    }
    EXPECT_EQ(failed, std::vector<std::string>());
    ExpectSameVisits(visits, expected);
  }
}

// Ended in the middle of a large tree, with listings open at several depths: the end returns,
// every thread and descriptor of the walk goes, and the next walk gives the whole tree.
TEST_F(WalkHandOver, AnEarlyEndLetsGoOfEverything) {
  char name[32];
  for (int top = 0; top < 40; ++top) {
    std::snprintf(name, sizeof name, "/t%02d", top);
    const std::string upper = root + name;
    MakeDir(upper);
    for (int sub = 0; sub < 40; ++sub) {
      std::snprintf(name, sizeof name, "/s%02d", sub);
      MakeDir(upper + name);
      for (int file = 0; file < 10; ++file) {
        MakeFile(upper + name + "/f" + std::to_string(file));
      }
    }
  }
  std::vector<Visit> expected;
  Listed(root, expected);
  ASSERT_EQ(expected.size(), 1 + 40 + 40 * 40u);

  // A runtime may start a thread of its own with the first one (the thread sanitizer does). The
  // one joined here is counted until the system has reaped it, a moment after the join.
  pid_t first = 0;
  std::thread([&first] { first = gettid(); }).join();
  ASSERT_TRUE(Eventually(
      [&] { return access(("/proc/self/task/" + std::to_string(first)).c_str(), F_OK) != 0; }));
  const long threads = Entries("/proc/self/task");
  const long descriptors = Entries("/proc/self/fd");
  for (const int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    for (const std::size_t most : {std::size_t{2}, std::size_t{300}}) {
      std::vector<Visit> visits;
      std::vector<std::string> failed;
      WalkAll(target, workers, visits, failed, most);
      EXPECT_EQ(visits.size(), most);
      EXPECT_EQ(failed, std::vector<std::string>());
      EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") == threads; }))
          << Entries("/proc/self/task") << " threads, " << threads << " before";
      EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") == descriptors; }))
          << Entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
    }
    std::vector<Visit> visits;
    std::vector<std::string> failed;
    WalkAll(target, workers, visits, failed);
    EXPECT_EQ(failed, std::vector<std::string>());
    ExpectSameVisits(visits, expected);
  }
}

// Workers that give way in the middle of a walk (memory runs short): what they read and the
// walk had not taken yet is let go of and read again by the walk, so that it still gives
// every directory once, in its order, and lets go of every thread and descriptor.
TEST_F(WalkHandOver, WorkersThatGiveWayLeaveTheWalkWhole) {
  char name[32];
  for (int top = 0; top < 30; ++top) {
    std::snprintf(name, sizeof name, "/t%02d", top);
    const std::string upper = root + name;
    MakeDir(upper);
    for (int sub = 0; sub < 30; ++sub) {
      std::snprintf(name, sizeof name, "/s%02d", sub);
      MakeDir(upper + name);
      MakeDir(upper + name + "/below");
      for (int file = 0; file < 10; ++file) {
        MakeFile(upper + name + "/f" + std::to_string(file));
      }
    }
  }
  MakeLargeDirectory(root + "/t10/large");
  std::vector<Visit> expected;
  Listed(root, expected);
  ASSERT_EQ(expected.size(), 1 + 30 + 30 * 30 * 2 + 4u);

  const long descriptors = Entries("/proc/self/fd");
  for (const int workers : {1, 3, 8}) {
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{900}}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, giving way at " << at);
      std::vector<Visit> visits;
      std::vector<std::string> failed;
      {
        const std::unique_ptr<Walk> walk = StartOn(target, workers);
        ASSERT_NE(walk, nullptr);
        std::uint32_t error = 0;
        const std::unique_ptr<Listing> top = walk->OpenRoot(error);
        ASSERT_NE(top, nullptr) << error;
        WalkFrom(*top, walk->Root(), SIZE_MAX, visits, failed,
                 {&static_cast<PosixWalk&>(*walk).Reads(), at});
      }
      EXPECT_EQ(failed, std::vector<std::string>());
      ExpectSameVisits(visits, expected);
      EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") == descriptors; }))
          << Entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
    }
  }
}

// A directory read ahead, then changed before the walk comes to it, is what the walk alone
// finds when it comes: renamed away, gone (ENOENT); mounted over, another mount, not entered.
TEST_F(WalkHandOver, ADirectoryChangedAfterItWasReadAheadIsWhatTheWalkFindsNow) {
  const std::string changed = root + "/changed";
  MakeDir(changed);
  MakeDir(changed + "/below");
  MakeFile(changed + "/file");
  MakeDir(root + "/other");
  MakeFile(root + "/other/file");

  struct Case {
    const char* label;
    std::function<int()> change;
    std::function<int()> undo;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"renamed away", [&] { return rename(changed.c_str(), (root + "/moved").c_str()); },
       [&] { return rename((root + "/moved").c_str(), changed.c_str()); }, ENOENT},
      {"mounted over", [&] { return mount("marrowby-over", changed.c_str(), "tmpfs", 0, nullptr); },
       [&] { return umount2(changed.c_str(), MNT_DETACH); }, 0},
  };
  for (const Case& c : cases) {
    for (const int workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.label) + " with " + std::to_string(workers));
      // Its access time shows when a worker has read it.
      const struct timespec never[2] = {{0, 0}, {0, UTIME_OMIT}};
      ASSERT_EQ(utimensat(AT_FDCWD, changed.c_str(), never, 0), 0);
      const std::unique_ptr<Walk> walk = StartOn(target, workers);
      ASSERT_NE(walk, nullptr);
      std::uint32_t error = 0;
      const std::unique_ptr<Listing> listing = walk->OpenRoot(error);
      ASSERT_NE(listing, nullptr);
      DirEntry entry;
      while (listing->Next(entry)) {
      }
      ASSERT_TRUE(listing->Rewind());
      const auto read = [&] {
        struct stat info;
        return stat(changed.c_str(), &info) == 0 && info.st_atim.tv_sec != 0;
      };
      // Workers read it ahead once the root's file pass is through; the walk alone has not.
      EXPECT_EQ(workers > 0 ? Eventually(read) : read(), workers > 0);
      ASSERT_EQ(c.change(), 0) << std::strerror(errno);
      // The walk comes to it after a worker's open of it could stand in for a look at its name.
      std::this_thread::sleep_for(std::chrono::nanoseconds(2 * walk::kFreshOpenNanoseconds));
      std::map<std::string, std::string> given;
      while (listing->Next(entry)) {
        const std::string name(entry.Name);
        error = 12345;
        const std::unique_ptr<Listing> child = listing->OpenChild(entry, root + "/" + name, error);
        given[name] =
            (child != nullptr ? "opened, error " : "not opened, error ") + std::to_string(error);
        if (child != nullptr) {
          while (child->Next(entry)) {
          }
        }
      }
      EXPECT_EQ(c.undo(), 0) << std::strerror(errno);
      const std::map<std::string, std::string> expected = {
          {"changed", "not opened, error " + std::to_string(c.error)},
          {"other", "opened, error 0"}};
      EXPECT_EQ(given, expected);
    }
  }
}

}  // namespace
}  // namespace marrowby::posix
