// Every linked file of a file system from one pass over its metadata: the records each pass
// parses, and the passes themselves on real file systems made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "name_source.h"
#include "private_volume.h"

namespace marrowby::posix {
namespace {

// A bulkstat record of the kernel's version 5 (192 bytes): inode at 0, generation at 64, links
// at 112, version at 124, mode at 132.
std::vector<unsigned char> Bulkstat(
    const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint16_t>>& inodes,
    std::uint16_t version = 5) {
  std::vector<unsigned char> records(inodes.size() * 192, 0);
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    unsigned char* record = records.data() + i * 192;
    const auto& [inode, links, mode] = inodes[i];
    const std::uint32_t generation = static_cast<std::uint32_t>(inode * 7);
    std::memcpy(record, &inode, 8);
    std::memcpy(record + 64, &generation, 4);
    std::memcpy(record + 112, &links, 4);
    std::memcpy(record + 124, &version, 2);
    std::memcpy(record + 132, &mode, 2);
  }
  return records;
}

TEST(ParseBulkstat, EachInodeOnceRisingFromWhereTheBatchWasAsked) {
  struct Case {
    const char* label;
    std::vector<unsigned char> records;
    std::uint32_t count;
    std::uint64_t from;
    bool whole;
    const char* seen;
  };
  const Case cases[] = {
      {"a batch", Bulkstat({{128, 1, 040755}, {132, 3, 0100644}}), 2, 100, true,
       "128/896:1:40755 132/924:3:100644 "},
      {"fewer than the buffer holds", Bulkstat({{128, 1, 040755}, {132, 3, 0100644}}), 1, 0, true,
       "128/896:1:40755 "},
      {"another version", Bulkstat({{128, 1, 040755}}, 1), 1, 0, false, ""},
      {"an inode before the batch", Bulkstat({{99, 2, 0100644}}), 1, 100, false, ""},
      {"an inode twice", Bulkstat({{128, 2, 0100644}, {128, 2, 0100644}}), 2, 0, false,
       "128/896:2:100644 "},
      {"going back", Bulkstat({{130, 2, 0100644}, {129, 2, 0100644}}), 2, 0, false,
       "130/910:2:100644 "},
      {"more records than the buffer holds", Bulkstat({{128, 2, 0100644}}), 2, 0, false, ""},
  };
  for (const Case& c : cases) {
    std::string seen;
    char text[64];
    const bool whole = ParseBulkstat(c.records.data(), c.records.size(), c.count, c.from,
                                     [&](const BulkstatInode& inode) {
                                       std::snprintf(text, sizeof text, "%llu/%u:%u:%o ",
                                                     static_cast<unsigned long long>(inode.Inode),
                                                     inode.Generation, inode.Links, inode.Mode);
                                       seen += text;
                                     });
    EXPECT_EQ(whole, c.whole) << c.label;
    EXPECT_EQ(seen, c.seen) << c.label;
  }
}

// The shared XFS image made with parent pointers, decompressed and loop-mounted on a tmpfs of
// the test's own; empty skip where it can be.
class XfsImage {
 public:
  XfsImage() {
    const char* fixture = std::getenv("XFS_FIXTURE");
    const std::string image = fixture != nullptr ? fixture : kFixture;
    if (access(image.c_str(), R_OK) != 0) {
      skip_ = "no fixture at " + image + " (XFS_FIXTURE)";
      return;
    }
    if (!volume_.SkipReason().empty()) {
      skip_ = volume_.SkipReason();
      return;
    }
    top_ = volume_.Path() + "/top";
    const std::string made = "xz -dc '" + image + "' > '" + volume_.Path() + "/volume.img' && " +
                             "mkdir '" + top_ + "' && mount -o loop '" + volume_.Path() +
                             "/volume.img' '" + top_ + "' 2>/dev/null";
    if (std::system(made.c_str()) != 0) {
      skip_ = "the image cannot be mounted (parent pointers need Linux 6.10)";
    }
  }
  ~XfsImage() {
    if (skip_.empty() && !top_.empty()) {
      umount2(top_.c_str(), MNT_DETACH);
    }
  }
  XfsImage(const XfsImage&) = delete;
  XfsImage& operator=(const XfsImage&) = delete;

  const std::string& Top() const { return top_; }
  const std::string& SkipReason() const { return skip_; }

 private:
  static constexpr const char* kFixture =
      MARROWBY_SOURCE_DIR "/../shared/fixtures/xfs-parent-300M.img.xz";
  PrivateVolume volume_;
  std::string top_;
  std::string skip_;
};

void Make(const std::string& path) {
  std::ofstream out(path);
  ASSERT_TRUE(out.good()) << path;
}

void Link(const std::string& from, const std::string& to) {
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to << ": " << std::strerror(errno);
}

std::uint64_t InodeOf(const std::string& path) {
  struct stat node;
  EXPECT_EQ(lstat(path.c_str(), &node), 0) << path;
  return node.st_ino;
}

std::string EveryLinked(bool (*pass)(int, const std::function<void(const LinkedInode&)>&),
                        const std::string& directory, bool& whole) {
  const int open = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(open, 0) << directory;
  std::string seen;
  whole = pass(open, [&seen](const LinkedInode& file) {
    seen += std::to_string(file.Inode) + " " + std::to_string(file.Links) + ":";
    // The names of one file come in the file system's order: its attributes' hashes.
    std::vector<std::string> names = file.Names;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      seen += " " + name;
    }
    seen += "\n";
  });
  close(open);
  return seen;
}

TEST(EveryXfsLinked, EveryFileOfSeveralLinksWithEveryNameFromTheRootInInodeOrder) {
  XfsImage xfs;
  if (!xfs.SkipReason().empty()) {
    GTEST_SKIP() << xfs.SkipReason();
  }
  const std::string& t = xfs.Top();
  ASSERT_EQ(mkdir((t + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/c").c_str(), 0755), 0);
  Make(t + "/a/f");
  Link(t + "/a/f", t + "/a/b/g");
  Link(t + "/a/f", t + "/c/h");
  Make(t + "/one");
  Make(t + "/second");
  Link(t + "/second", t + "/a/b/second again");
  // A symbolic link of two names and a directory of several links are no linked files.
  ASSERT_EQ(symlink("a/f", (t + "/sym").c_str()), 0);
  Link(t + "/sym", t + "/c/sym2");
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
  Link(t + "/fifo", t + "/c/fifo2");
  // More names than one answer of the kernel's holds.
  ASSERT_EQ(mkdir((t + "/many").c_str(), 0755), 0);
  Make(t + "/many/0");
  std::vector<std::string> names = {"many/0"};
  for (int n = 1; n < 300; ++n) {
    names.push_back("many/" + std::to_string(n) + "-" + std::string(60, 'x'));
    Link(t + "/many/0", t + "/" + names.back());
  }
  std::sort(names.begin(), names.end());
  std::string many = " 300:";
  for (const std::string& name : names) {
    many += " " + name;
  }
  // Removed: no name of it is left to give.
  Make(t + "/gone");
  Link(t + "/gone", t + "/c/gone2");
  ASSERT_EQ(unlink((t + "/gone").c_str()), 0);
  ASSERT_EQ(unlink((t + "/c/gone2").c_str()), 0);

  std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {InodeOf(t + "/a/f"), " 3: a/b/g a/f c/h\n"},
      {InodeOf(t + "/second"), " 2: a/b/second again second\n"},
      {InodeOf(t + "/fifo"), " 2: c/fifo2 fifo\n"},
      {InodeOf(t + "/many/0"), many + "\n"},
  };
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (const auto& [inode, line] : expected) {
    lines += std::to_string(inode) + line;
  }
  bool whole = false;
  // Asked from any directory of the file system, the whole file system.
  EXPECT_EQ(EveryLinked(EveryXfsLinked, t + "/a/b", whole), lines);
  EXPECT_TRUE(whole);

  // Without CAP_SYS_ADMIN, no answer at all.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    bool refused = true;
    const std::string seen = EveryLinked(EveryXfsLinked, t, refused);
    _exit(!refused && seen.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace marrowby::posix
