// The parts of the btrfs name query that need no btrfs: reading its answer, and mapping the
// names it gives to what a mount shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {
namespace {

struct Answer {
  std::uint32_t BytesMissing = 0;
  std::uint32_t Missed = 0;
  std::vector<std::string> Names;
};

// An answer laid out as the kernel lays it: four counters, one offset for each name (counted
// from the first offset's place), and the names, each ending in a zero byte, at the end.
std::vector<unsigned char> Encode(const Answer& answer, std::size_t size) {
  std::vector<unsigned char> bytes(size, 0);
  const std::size_t values = 16;
  std::size_t end = size;
  for (std::size_t i = 0; i < answer.Names.size(); ++i) {
    end -= answer.Names[i].size() + 1;
    std::memcpy(bytes.data() + end, answer.Names[i].data(), answer.Names[i].size());
    const std::uint64_t offset = end - values;
    std::memcpy(bytes.data() + values + i * 8, &offset, 8);
  }
  const std::uint32_t header[4] = {
      static_cast<std::uint32_t>(end - values - 8 * answer.Names.size()), answer.BytesMissing,
      static_cast<std::uint32_t>(answer.Names.size()), answer.Missed};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

TEST(BtrfsAnswer, NamesAreBytesInTheKernelsOrder) {
  const std::vector<std::string> names = {"d/target", "x/y/line\nbreak", "\xff\xfe-not-utf8", "a"};
  std::vector<unsigned char> bytes = Encode({0, 0, names}, 256);
  std::vector<std::string> paths;
  ASSERT_TRUE(ParseInodePaths(bytes.data(), bytes.size(), paths));
  EXPECT_EQ(paths, names);

  bytes = Encode({0, 0, {}}, 16);
  EXPECT_TRUE(ParseInodePaths(bytes.data(), bytes.size(), paths));
  EXPECT_TRUE(paths.empty());
}

TEST(BtrfsAnswer, IncompleteOrBrokenAnswersAreNoAnswer) {
  std::vector<std::string> paths;
  const std::vector<std::string> two = {"a/b", "c"};
  // The kernel missed names for want of room: a part is never taken for the whole.
  for (const Answer& missing : {Answer{24, 1, two}, Answer{0, 1, two}, Answer{9, 0, two}}) {
    const std::vector<unsigned char> bytes = Encode(missing, 64);
    EXPECT_FALSE(ParseInodePaths(bytes.data(), bytes.size(), paths));
  }
  std::vector<unsigned char> bytes = Encode({0, 0, two}, 64);
  EXPECT_FALSE(ParseInodePaths(bytes.data(), 15, paths)) << "shorter than the counters";
  bytes[8] = 7;  // more offsets than the answer has room for
  EXPECT_FALSE(ParseInodePaths(bytes.data(), bytes.size(), paths));

  bytes = Encode({0, 0, two}, 64);
  const std::uint64_t outside = 64 - 16;
  std::memcpy(bytes.data() + 16, &outside, 8);
  EXPECT_FALSE(ParseInodePaths(bytes.data(), bytes.size(), paths)) << "offset past the end";

  bytes = Encode({0, 0, two}, 64);
  bytes.back() = 'x';  // the first name, written last, loses its end
  EXPECT_FALSE(ParseInodePaths(bytes.data(), bytes.size(), paths)) << "name without its end";
}

TEST(BtrfsView, SubvolumePathsMapToWhatTheMountShows) {
  struct Case {
    SubvolumeView view;
    const char* relative;
    const char* shown;  // empty: this mount shows no such name
  };
  const Case cases[] = {
      // The subvolume's root is shown at the mount point, or further down where a subvolume
      // inside the mounted one holds the target.
      {{"/mnt/v", ""}, "a/b", "/mnt/v/a/b"},
      {{"/mnt/v/nested", ""}, "t", "/mnt/v/nested/t"},
      {{"/", ""}, "t", "/t"},
      // A bind mount of a directory inside the subvolume shows only what lies below it.
      {{"/b", "inner"}, "inner/t", "/b/t"},
      {{"/b", "inner"}, "inner/sub/a", "/b/sub/a"},
      {{"/b", "inner"}, "other/t", ""},
      {{"/b", "inner"}, "innerx/c", ""},
      {{"/b", "inner"}, "inner", ""},
      {{"/b", "inner"}, "inner/", ""},
      {{"/b", "x/y"}, "x/y/z", "/b/z"},
      {{"/b", "x/y"}, "x/yz/q", ""},
      {{"/b", "x/y"}, "x/z", ""},
      // Names are bytes.
      {{"/b", "in\nner"}, "in\nner/\xff", "/b/\xff"},
      {{"/mnt/v", ""}, "", ""},
      {{"/mnt/v", ""}, "/abs", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownPath(c.view, c.relative), c.shown)
        << c.view.Shown << " shows " << c.view.Prefix << ": " << c.relative;
  }
}

TEST(BtrfsView, NamesUnderAnotherMountAreHidden) {
  const std::unordered_set<std::string> points = {"/m/c", "/m/d/e"};
  const std::pair<const char*, bool> cases[] = {
      {"/m/c", true},    {"/m/c/x", true}, {"/m/d/e/f/g", true}, {"/m/cx", false},
      {"/m/d/f", false}, {"/m/d", false},  {"/m", false},        {"/c", false},
  };
  for (const auto& [path, hidden] : cases) {
    EXPECT_EQ(UnderMountPoint(path, points), hidden) << path;
  }
}

}  // namespace
}  // namespace marrowby::posix
