// What the ext4 scan and the XFS query read from answers the system hands over as bytes: a
// directory block, a parent-pointer answer. Real file systems are in tests/e2e.
#include <gtest/gtest.h>

#include <cstring>

#include "name_source.h"

namespace marrowby::posix {
namespace {

// A directory entry as ext4 keeps it: inode, record length, name length, type, name.
void PutEntry(std::vector<unsigned char>& block, std::size_t at, std::uint32_t inode,
              std::uint16_t length, std::string_view name) {
  std::memcpy(block.data() + at, &inode, 4);
  std::memcpy(block.data() + at + 4, &length, 2);
  block[at + 6] = static_cast<unsigned char>(name.size());
  block[at + 7] = 1;
  std::memcpy(block.data() + at + 8, name.data(), name.size());
}

std::string Entries(const std::vector<unsigned char>& block, bool& whole) {
  std::string seen;
  whole = ParseDirectoryBlock(block.data(), block.size(),
                              [&seen](std::uint32_t inode, std::string_view name, std::size_t at) {
                                seen += std::to_string(inode) + ":" + std::string(name) + "@" +
                                        std::to_string(at) + " ";
                                return true;
                              });
  return seen;
}

TEST(DirectoryBlock, EntriesAndBlocksThatDoNotHoldTogether) {
  struct Case {
    const char* label;
    std::size_t size;
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint16_t, std::string>> entries;
    bool whole;
    const char* seen;
  };
  const Case cases[] = {
      // Inode 0 is a free stretch, an index node, a checksum's place: nothing to give.
      {"entries and a free stretch",
       1024,
       {{0, 2, 12, "."}, {12, 2, 12, ".."}, {24, 0, 20, "gone"}, {44, 17, 980, "name"}},
       true,
       "2:.@0 2:..@12 17:name@44 "},
      {"a length past the block", 1024, {{0, 5, 1028, "a"}}, false, ""},
      {"a length below an entry's own", 1024, {{0, 5, 4, "a"}, {4, 5, 1020, "b"}}, false, ""},
      {"a name longer than its entry",
       1024,
       {{0, 5, 12, "abcdefgh"}, {12, 6, 1012, "b"}},
       false,
       ""},
      {"a name with a slash", 1024, {{0, 5, 1024, "a/b"}}, false, ""},
      {"a short tail", 1024, {{0, 5, 1020, "a"}}, false, "5:a@0 "},
      // Blocks of 64 KiB keep the length's two high bits in its two low ones.
      {"a 64 KiB block", 65536, {{0, 9, 12, "x"}, {12, 7, 0xFFF4, "y"}}, true, "9:x@0 7:y@12 "},
      // Its whole length does not fit in 16 bits: it is kept as 65535.
      {"one entry over 64 KiB", 65536, {{0, 9, 65535, "x"}}, true, "9:x@0 "},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> block(c.size, 0);
    for (const auto& [at, inode, length, name] : c.entries) {
      PutEntry(block, at, inode, length, name);
    }
    bool whole = false;
    EXPECT_EQ(Entries(block, whole), c.seen) << c.label;
    EXPECT_EQ(whole, c.whole) << c.label;
  }
}

TEST(DirectoryPaths, ClimbToTheRootOrFail) {
  DeviceScan scan;
  scan.Directories = {{12, {2, "a"}},     {13, {12, "b"}},    {20, {21, "loop"}},
                      {21, {20, "back"}}, {30, {0, "twice"}}, {31, {30, "below"}}};
  std::string path;
  ASSERT_TRUE(DevicePath(scan, 13, path));
  EXPECT_EQ(path, "a/b/");
  ASSERT_TRUE(DevicePath(scan, 2, path));
  EXPECT_EQ(path, "");
  // A directory unknown, parents in a circle, one met twice: no path.
  for (const std::uint64_t directory : {99u, 20u, 31u}) {
    EXPECT_FALSE(DevicePath(scan, directory, path)) << directory;
  }
}

// A parent record: the parent's handle (24 bytes), the record's length, a reserved word, the
// name and its zero byte.
void PutRecord(std::vector<unsigned char>& answer, std::size_t at, std::uint32_t length,
               std::string_view name, unsigned char handleByte) {
  std::memset(answer.data() + at, handleByte, 24);
  std::memcpy(answer.data() + at + 24, &length, 4);
  std::memcpy(answer.data() + at + 32, name.data(), name.size());
}

TEST(ParentRecords, RecordsUpToTheFirstEmptyOne) {
  struct Case {
    const char* label;
    std::vector<std::tuple<std::size_t, std::uint32_t, std::string>> records;
    bool whole;
    const char* seen;
  };
  const Case cases[] = {
      {"two records, then zeros",
       {{0, 40, "first"}, {40, 48, "second.txt"}},
       true,
       "1:first 2:second.txt "},
      {"a length past the answer", {{0, 40, "a"}, {40, 4096, "b"}}, false, "1:a "},
      {"a name without its end", {{0, 36, "abcd"}, {36, 40, "b"}}, false, ""},
      {"a length of the header alone", {{0, 32, ""}}, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> answer(256, 0);
    unsigned char handle = 1;
    for (const auto& [at, length, name] : c.records) {
      PutRecord(answer, at, length, name, handle++);
    }
    std::string seen;
    const bool whole = ParseParentRecords(
        answer.data(), answer.size(), [&seen](const unsigned char* parent, std::string_view name) {
          seen += std::to_string(parent[23]) + ":" + std::string(name) + " ";
        });
    EXPECT_EQ(whole, c.whole) << c.label;
    EXPECT_EQ(seen, c.seen) << c.label;
  }
}

}  // namespace
}  // namespace marrowby::posix
