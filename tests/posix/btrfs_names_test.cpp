// The parts of the btrfs name query that need no btrfs: reading its answer, and mapping the
// names it gives to what a mount shows.
#include <gtest/gtest.h>
#include <linux/btrfs_tree.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "name_source.h"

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

// Tree-search results as the kernel lays them out: for each item a header in the machine's
// order (transid, objectid, offset, type, length), then the item as it lies on disk.
struct Item {
  std::uint64_t Objectid = 0;
  std::uint32_t Type = 0;
  std::uint64_t Offset = 0;
  std::vector<unsigned char> Body;
};

void Append(std::vector<unsigned char>& bytes, const void* data, std::size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
}

// A plain reference (index, name length, name) or an extended one (its directory first).
std::vector<unsigned char> Ref(const std::string& name, std::uint64_t parent = 0,
                               std::uint16_t length = 0) {
  std::vector<unsigned char> body;
  const std::uint64_t index = 7;
  const std::uint16_t nameLength = length != 0 ? length : static_cast<std::uint16_t>(name.size());
  if (parent != 0) {
    Append(body, &parent, sizeof parent);
  }
  Append(body, &index, sizeof index);
  Append(body, &nameLength, sizeof nameLength);
  Append(body, name.data(), name.size());
  return body;
}

std::vector<unsigned char> Results(const std::vector<Item>& items) {
  std::vector<unsigned char> bytes;
  for (const Item& item : items) {
    const std::uint64_t header[3] = {1, item.Objectid, item.Offset};
    const std::uint32_t typeAndLength[2] = {item.Type,
                                            static_cast<std::uint32_t>(item.Body.size())};
    Append(bytes, header, sizeof header);
    Append(bytes, typeAndLength, sizeof typeAndLength);
    Append(bytes, item.Body.data(), item.Body.size());
  }
  return bytes;
}

std::vector<unsigned char> Joined(const std::vector<std::vector<unsigned char>>& parts) {
  std::vector<unsigned char> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

constexpr std::uint64_t kInode = 259;
constexpr std::uint32_t kRef = 12;
constexpr std::uint32_t kExtref = 13;

TEST(BtrfsSearch, PlainAndExtendedReferencesGiveEveryNameInOrder) {
  const std::string longName(255, 'n');
  const std::vector<unsigned char> bytes = Results({
      // One plain item per directory, holding each name of the inode there.
      {kInode, kRef, 300, Joined({Ref("a"), Ref("line\nbreak")})},
      {kInode, kRef, 301, Ref("\xff\xfe-not-utf8")},
      // Another inode's item, or another kind, is not the inode's name.
      {kInode + 1, kRef, 300, Ref("other")},
      {kInode, 24, 5, Ref("xattr")},
      // Extended references name their directory themselves; one item may hold several.
      {kInode, kExtref, 0x9abc, Joined({Ref(longName, 302), Ref("b", 300)})},
  });
  std::vector<NameRef> refs = {{1, "kept"}};
  SearchKey last;
  ASSERT_TRUE(ParseNameRefs(bytes.data(), bytes.size(), 5, kInode, refs, last));
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, "kept"},     {300, "a"}, {300, "line\nbreak"}, {301, "\xff\xfe-not-utf8"},
      {302, longName}, {300, "b"}};
  ASSERT_EQ(refs.size(), expected.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].Directory, expected[i].first) << i;
    EXPECT_EQ(refs[i].Name, expected[i].second) << i;
  }
  EXPECT_EQ(last.Type, kExtref);
  EXPECT_EQ(last.Offset, 0x9abcU);

  // Fewer items than the buffer holds: only those are read.
  refs.clear();
  ASSERT_TRUE(ParseNameRefs(bytes.data(), bytes.size(), 1, kInode, refs, last));
  EXPECT_EQ(refs.size(), 2U);
  EXPECT_EQ(last.Offset, 300U);
}

TEST(BtrfsSearch, ResultsThatDoNotHoldTogetherAreNoAnswer) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::uint32_t count;
  };
  std::vector<unsigned char> longer = Results({{kInode, kRef, 300, Ref("abc")}});
  longer[28] = 200;  // the item's length, past the end of the results
  const Case cases[] = {
      {"more items than the results hold", Results({{kInode, kRef, 300, Ref("a")}}), 2},
      {"an item past the end", longer, 1},
      {"a reference cut short", Results({{kInode, kRef, 300, {1, 2, 3}}}), 1},
      {"a name past its item", Results({{kInode, kRef, 300, Ref("abc", 0, 4)}}), 1},
      {"an extended name past its item", Results({{kInode, kExtref, 1, Ref("abc", 300, 9)}}), 1},
      {"an empty name", Results({{kInode, kRef, 300, Ref("")}}), 1},
      {"a name and half a reference",
       Results({{kInode, kRef, 300, Joined({Ref("a"), {1, 2, 3, 4}})}}), 1},
  };
  for (const Case& c : cases) {
    std::vector<NameRef> refs;
    SearchKey last;
    EXPECT_FALSE(ParseNameRefs(c.bytes.data(), c.bytes.size(), c.count, kInode, refs, last))
        << c.what;
  }
}

// An inode's own item as it lies on disk: only its link count and mode are read.
std::vector<unsigned char> InodeItem(std::uint32_t links, std::uint32_t mode) {
  std::vector<unsigned char> body(sizeof(struct btrfs_inode_item), 0);
  std::memcpy(body.data() + offsetof(struct btrfs_inode_item, nlink), &links, sizeof links);
  std::memcpy(body.data() + offsetof(struct btrfs_inode_item, mode), &mode, sizeof mode);
  return body;
}

TEST(BtrfsSubvolume, EveryLinkedFileWithItsNamesAndEveryDirectorysName) {
  constexpr std::uint32_t kItem = 1;
  const std::vector<unsigned char> bytes = Results({
      {256, kItem, 0, InodeItem(1, S_IFDIR | 0755)},
      {256, kRef, 256, Ref("..")},
      {257, kItem, 0, InodeItem(1, S_IFDIR | 0755)},
      {257, kRef, 256, Ref("a")},
      {257, 84, 99, Ref("a directory's entry")},
      // A file of three names, in two kinds of references; and an item of another kind.
      {258, kItem, 0, InodeItem(3, S_IFREG | 0644)},
      {258, kRef, 256, Ref("x")},
      {258, kExtref, 5, Ref("z", 257)},
      {258, kRef, 257, Ref("y")},
      {258, 108, 0, Ref("its data")},
      // A file of one name, a linked symbolic link, a linked fifo.
      {259, kItem, 0, InodeItem(1, S_IFREG | 0644)},
      {259, kRef, 256, Ref("single")},
      {260, kItem, 0, InodeItem(2, S_IFLNK | 0777)},
      {260, kRef, 256, Joined({Ref("l1"), Ref("l2")})},
      {261, kItem, 0, InodeItem(2, S_IFIFO | 0644)},
      {261, kRef, 257, Joined({Ref("f1"), Ref("f2")})},
      // A directory of two names.
      {262, kItem, 0, InodeItem(1, S_IFDIR | 0755)},
      {262, kRef, 256, Ref("d1")},
      {262, kRef, 257, Ref("d2")},
  });
  SubvolumeItems known;
  std::uint64_t inode = 0;
  SearchKey last;
  ASSERT_TRUE(ParseSubvolumeItems(bytes.data(), bytes.size(), 19, known, inode, last));
  EXPECT_EQ(inode, 262U);
  EXPECT_EQ(last.Type, kRef);
  EXPECT_EQ(last.Offset, 257U);
  const EveryLinkedAnswer& every = known.Every;
  ASSERT_EQ(every.Files.size(), 2U);
  EXPECT_EQ(every.Files[0].Inode, 258U);
  EXPECT_EQ(every.Files[0].LinkCount, 3U);
  EXPECT_EQ(every.Files[0].FirstName, 0U);
  EXPECT_EQ(every.Files[0].Names, 3U);
  EXPECT_EQ(every.Files[1].Inode, 261U);
  EXPECT_EQ(every.Files[1].FirstName, 3U);
  EXPECT_EQ(every.Files[1].Names, 2U);
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (const NameRef& name : every.Names) {
    names.emplace_back(name.Directory, name.Name);
  }
  EXPECT_EQ(names, (std::vector<std::pair<std::uint64_t, std::string>>{
                       {256, "x"}, {257, "z"}, {257, "y"}, {257, "f1"}, {257, "f2"}}));
  ASSERT_EQ(known.Directories.size(), 2U);
  EXPECT_EQ(known.Directories.at(257).Parent, 256U);
  EXPECT_EQ(known.Directories.at(257).Name, "a");
  EXPECT_EQ(known.Directories.at(262).Parent, 0U);

  // The items of one inode may come in two searches: what is known carries over.
  const std::vector<unsigned char> first = Results({{263, kItem, 0, InodeItem(2, S_IFREG)}});
  const std::vector<unsigned char> second =
      Results({{263, kRef, 256, Joined({Ref("p"), Ref("q")})}});
  ASSERT_TRUE(ParseSubvolumeItems(first.data(), first.size(), 1, known, inode, last));
  ASSERT_TRUE(ParseSubvolumeItems(second.data(), second.size(), 1, known, inode, last));
  EXPECT_EQ(known.Every.Files.back().Names, 2U);

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"a name of an inode whose own item was not met", Results({{264, kRef, 256, Ref("n")}})},
      {"an inode's item cut short", Results({{264, kItem, 0, {1, 2, 3}}})},
      {"a linked file's reference cut short",
       Joined({Results({{264, kItem, 0, InodeItem(2, S_IFREG)}}),
               Results({{264, kRef, 256, {1, 2, 3}}})})},
  };
  for (const Case& c : cases) {
    SubvolumeItems fresh;
    const std::uint32_t count = c.bytes.size() > 200 ? 2 : 1;
    EXPECT_FALSE(ParseSubvolumeItems(c.bytes.data(), c.bytes.size(), count, fresh, inode, last))
        << c.what;
  }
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
