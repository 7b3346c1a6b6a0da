// Every linked file of a file system from one pass over its metadata: the records each pass
// parses, and the passes themselves on real file systems made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// An MFT record of 1 KiB: the header (magic, sequence 7, the links given, attributes at 0x38,
// flags, bytes in use, 1024 allocated, base), then each attribute given, then the end marker.
std::vector<unsigned char> MftRecord(std::uint16_t links, std::uint16_t flags,
                                     const std::vector<std::vector<unsigned char>>& attributes,
                                     std::uint64_t base = 0) {
  std::vector<unsigned char> record(1024, 0);
  auto put = [&record](std::size_t at, std::uint64_t value, std::size_t size) {
    std::memcpy(record.data() + at, &value, size);
  };
  std::memcpy(record.data(), "FILE", 4);
  put(0x10, 7, 2);
  put(0x12, links, 2);
  put(0x14, 0x38, 2);
  put(0x16, flags, 2);
  std::size_t at = 0x38;
  for (const std::vector<unsigned char>& attribute : attributes) {
    std::memcpy(record.data() + at, attribute.data(), attribute.size());
    at += attribute.size();
  }
  put(at, 0xFFFFFFFF, 4);
  put(0x18, at + 8, 4);
  put(0x1C, 1024, 4);
  put(0x20, base, 8);
  return record;
}

// A resident $FILE_NAME (type 0x30) of the directory's record, in the namespace, with the name.
std::vector<unsigned char> FileName(std::uint64_t directory, std::uint8_t space,
                                    std::u16string_view name) {
  const std::size_t value = 0x42 + 2 * name.size();
  std::vector<unsigned char> attribute((0x18 + value + 7) / 8 * 8, 0);
  auto put = [&attribute](std::size_t at, std::uint64_t number, std::size_t size) {
    std::memcpy(attribute.data() + at, &number, size);
  };
  put(0x00, 0x30, 4);
  put(0x04, attribute.size(), 4);
  put(0x10, value, 4);
  put(0x14, 0x18, 2);
  put(0x18, directory, 8);
  attribute[0x18 + 0x40] = static_cast<unsigned char>(name.size());
  attribute[0x18 + 0x41] = space;
  for (std::size_t i = 0; i < name.size(); ++i) {
    put(0x18 + 0x42 + 2 * i, name[i], 2);
  }
  return attribute;
}

// A resident $STANDARD_INFORMATION (type 0x10) of 0x48 bytes with the file attributes.
std::vector<unsigned char> StandardInformation(std::uint32_t attributes) {
  std::vector<unsigned char> attribute(0x18 + 0x48, 0);
  attribute[0] = 0x10;
  attribute[4] = static_cast<unsigned char>(attribute.size());
  attribute[0x10] = 0x48;
  attribute[0x14] = 0x18;
  std::memcpy(attribute.data() + 0x18 + 0x20, &attributes, 4);
  return attribute;
}

// Any other attribute of the type, resident and empty.
std::vector<unsigned char> Attribute(std::uint32_t type) {
  std::vector<unsigned char> attribute(0x18, 0);
  std::memcpy(attribute.data(), &type, 4);
  attribute[4] = 0x18;
  return attribute;
}

std::string Parsed(const std::vector<unsigned char>& bytes, bool& whole) {
  StoredRecord record;
  whole = ParseMftRecord(bytes.data(), bytes.size(), record);
  std::string seen =
      std::string(record.InUse ? "used" : "free") + (record.Directory ? " directory" : "") +
      " links " + std::to_string(record.Links) + " base " + std::to_string(record.Base) +
      " sequence " + std::to_string(record.Sequence) + (record.AttributeList ? " list" : "") +
      (record.Attributes != 0 ? " attributes " + std::to_string(record.Attributes) : "");
  for (const StoredFileName& name : record.Names) {
    seen += " " + std::to_string(name.Directory) + "/" + std::to_string(name.Space) + ":" +
            std::string(name.Characters.begin(), name.Characters.end());
  }
  return seen;
}

TEST(ParseMftRecord, EveryNameOfARecordInUseOrNoneOrARefusal) {
  const auto win32 = FileName(0x0001000000000005ULL, 1, u"Long name.txt");
  const auto dos = FileName(0x0001000000000005ULL, 2, u"LONGNA~1.TXT");
  const auto posix = FileName(0x000200000000002AULL, 0, u"b");
  const std::vector<unsigned char> good =
      MftRecord(3, 1, {StandardInformation(0x420), win32, dos, Attribute(0x80), posix});
  struct Case {
    const char* label;
    std::vector<unsigned char> bytes;
    bool whole;
    std::string seen;
  };
  std::vector<Case> cases = {
      {"a file of three names", good, true,
       "used links 3 base 0 sequence 7 attributes 1056 281474976710661/1:Long name.txt "
       "281474976710661/2:LONGNA~1.TXT 562949953421354/0:b"},
      {"a directory", MftRecord(1, 3, {win32}), true,
       "used directory links 1 base 0 sequence 7 281474976710661/1:Long name.txt"},
      {"names in other records too", MftRecord(1, 1, {Attribute(0x20), win32}), true,
       "used links 1 base 0 sequence 7 list 281474976710661/1:Long name.txt"},
      {"an extension record", MftRecord(0, 1, {Attribute(0x80)}, 0x0001000000000040ULL), true,
       "used links 0 base 281474976710720 sequence 7"},
      {"not in use", MftRecord(3, 0, {win32}), true, "free links 0 base 0 sequence 0"},
      {"never written", std::vector<unsigned char>(1024, 0), true,
       "free links 0 base 0 sequence 0"},
  };
  auto broken = [&cases, &good](const char* label, std::size_t at, std::vector<unsigned char> bytes,
                                std::size_t size = 1024) {
    std::vector<unsigned char> bad = good;
    std::copy(bytes.begin(), bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(at));
    bad.resize(size);
    cases.push_back({label, bad, false, ""});
  };
  broken("a fixup that failed", 0, {'B', 'A', 'A', 'D'});
  broken("neither a record nor zeros", 0, {'I', 'N', 'D', 'X'});
  broken("shorter than a header", 0, {}, 0x20);
  broken("another size than the record's", 0x1C, {0, 8, 0, 0});
  broken("more in use than allocated", 0x18, {0, 8, 0, 0});
  broken("attributes inside the header", 0x14, {0x10, 0});
  broken("attributes past what is in use", 0x14, {0xF8, 3});
  broken("an attribute of no length", 0x38 + 4, {0, 0, 0, 0});
  broken("an attribute past what is in use", 0x38 + 4, {0, 2, 0, 0});
  broken("an attribute length out of step", 0x38 + 4, {0x1C, 0, 0, 0});
  broken("standard information too short for its attributes", 0x38 + 0x10, {0x20, 0, 0, 0});
  broken("standard information not resident", 0x38 + 0x08, {1});
  broken("a name that does not hold together", 0x38 + 0x60 + 0x10, {0x10, 0, 0, 0});
  {
    // Zeros but for one byte: no record, and not one never written.
    std::vector<unsigned char> stray(1024, 0);
    stray[700] = 1;
    cases.push_back({"zeros but one", stray, false, ""});
    // No end marker before what is in use runs out.
    std::vector<unsigned char> endless = MftRecord(1, 1, {win32});
    std::memset(endless.data() + 0x38 + win32.size(), 0x40, 4);
    cases.push_back({"no end", endless, false, ""});
  }
  for (const Case& c : cases) {
    bool whole = false;
    const std::string seen = Parsed(c.bytes, whole);
    EXPECT_EQ(whole, c.whole) << c.label;
    if (c.whole) {
      EXPECT_EQ(seen, c.seen) << c.label;
    }
  }
}

// The shared XFS image made with parent pointers, decompressed and loop-mounted on a tmpfs of
// the test's own; empty skip where it can be.
class XfsImage {
 public:
  XfsImage() {
    // Beside the project's tree, where the machine keeps what its tools cannot make.
    const char* fixture = std::getenv("XFS_FIXTURE");
    const std::filesystem::path source(__FILE__);
    const std::string image =
        fixture != nullptr ? std::string(fixture)
                           : (source.parent_path().parent_path().parent_path().parent_path() /
                              "shared/fixtures/xfs-parent-300M.img.xz")
                                 .string();
    if (access(image.c_str(), R_OK) != 0) {
      skip_ = "no fixture at " + image + " (XFS_FIXTURE)";
      return;
    }
    if (!volume_.SkipReason().empty()) {
      skip_ = volume_.SkipReason();
      return;
    }
    top_ = volume_.Path() + "/top";
    // Loop devices taken by tests beside this one at the same moment make a mount fail now and
    // then: it is tried again.
    const std::string made = "xz -dc '" + image + "' > '" + volume_.Path() + "/volume.img' && " +
                             "mkdir '" + top_ + "' && for try in 1 2 3 4 5; do mount -o loop '" +
                             volume_.Path() + "/volume.img' '" + top_ +
                             "' 2>/dev/null && exit 0; sleep 1; done; exit 1";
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
  // Unmounted, changed by xfs_db's commands, and mounted again; false where it cannot be.
  bool Spoil(const std::string& commands) {
    const std::string image = "'" + top_ + "/../volume.img'";
    const std::string spoilt = "umount '" + top_ + "' && xfs_db -x " + commands + " " + image +
                               " >/dev/null 2>&1; mount -o loop " + image + " '" + top_ + "'";
    return std::system(spoilt.c_str()) == 0;
  }

 private:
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

// Each file a pass gave, its names as paths from the root in byte order (a pass gives them in
// the order the file system keeps them: hashes, attributes), or "?" where it had no path.
struct Gathered {
  std::vector<LinkedInode> Files;
  LinkedDirectories Directories;

  std::string Lines() const {
    std::string lines;
    for (const LinkedInode& file : Files) {
      lines += std::to_string(file.Inode) + " " + std::to_string(file.Links) + ":";
      std::vector<std::string> names;
      for (const NameRef& name : file.Names) {
        const auto path = Directories.find(name.Directory);
        names.push_back(path == Directories.end() ? "?" : path->second + name.Name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        lines += " " + name;
      }
      lines += "\n";
    }
    return lines;
  }
};

std::string EveryLinked(bool (*pass)(int, const std::function<void(LinkedInode&)>&,
                                     LinkedDirectories&),
                        const std::string& directory, bool& whole) {
  const int open = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(open, 0) << directory;
  Gathered gathered;
  whole = pass(
      open, [&gathered](LinkedInode& file) { gathered.Files.push_back(file); },
      gathered.Directories);
  close(open);
  return gathered.Lines();
}

TEST(EveryXfsLinked, EveryFileOfSeveralLinksWithEveryNameFromTheRootInInodeOrder) {
  XfsImage xfs;
  if (!xfs.SkipReason().empty()) {
    GTEST_SKIP() << xfs.SkipReason();
  }
  const std::string t = xfs.Top();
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

  // A count of links that one parent pointer fewer does not add up to: no answer at all.
  if (std::system("xfs_db -V >/dev/null 2>&1") == 0) {
    const std::string inode = std::to_string(InodeOf(t + "/second"));
    ASSERT_TRUE(xfs.Spoil("-c 'inode " + inode + "' -c 'write core.nlinkv2 3'"));
    EveryLinked(EveryXfsLinked, t, whole);
    EXPECT_FALSE(whole);
    ASSERT_TRUE(xfs.Spoil("-c 'inode " + inode + "' -c 'write core.nlinkv2 2'"));
    EXPECT_EQ(EveryLinked(EveryXfsLinked, t, whole), lines);
  }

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

// A fresh NTFS image on a tmpfs of the test's own, mounted through a loop device by ntfs-3g;
// empty skip where it can be.
class NtfsVolume {
 public:
  NtfsVolume() {
    if (!volume_.SkipReason().empty()) {
      skip_ = volume_.SkipReason();
      return;
    }
    top_ = volume_.Path() + "/top";
    const std::string image = volume_.Path() + "/volume.img";
    const std::string made = "truncate -s 32M '" + image + "' && mkntfs -F -Q -q '" + image +
                             "' >/dev/null 2>&1 && mkdir '" + top_ +
                             "' && ntfs-3g \"$(losetup -f " + "--show '" + image + "')\" '" + top_ +
                             "' 2>/dev/null";
    if (std::system(made.c_str()) != 0) {
      skip_ = "no NTFS image can be mounted here (ntfs-3g, losetup, /dev/fuse)";
    }
  }
  ~NtfsVolume() {
    if (skip_.empty() && !top_.empty()) {
      // Only this image's device: other tests set up and mount theirs meanwhile.
      std::string undone = "umount '";
      undone += top_;
      undone += "'; for d in $(losetup -n -O NAME -j '";
      undone += volume_.Path();
      undone += "/volume.img'); do losetup -d \"$d\"; done";
      (void)std::system(undone.c_str());
    }
  }
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  const std::string& Top() const { return top_; }
  const std::string& SkipReason() const { return skip_; }

 private:
  PrivateVolume volume_;
  std::string top_;
  std::string skip_;
};

std::string EveryNtfs(const std::string& top, bool& whole, std::string& root) {
  const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
  const MountPoint* mount = MountOf(mounts, top);
  struct stat shown;
  EXPECT_TRUE(mount != nullptr && lstat(top.c_str(), &shown) == 0) << top;
  Gathered gathered;
  whole =
      mount != nullptr && EveryNtfsLinked(
                              *mount, shown.st_dev, shown.st_ino,
                              [&gathered](LinkedInode& file) { gathered.Files.push_back(file); },
                              gathered.Directories, root);
  return gathered.Lines();
}

void ShortName(const std::string& path, const char* name) {
  ASSERT_EQ(setxattr(path.c_str(), "system.ntfs_dos_name", name, std::strlen(name), 0), 0)
      << path << ": " << std::strerror(errno);
}

TEST(EveryNtfsLinked, EveryFileOfSeveralNamesShortNamesAsideInRecordOrder) {
  NtfsVolume ntfs;
  if (!ntfs.SkipReason().empty()) {
    GTEST_SKIP() << ntfs.SkipReason();
  }
  const std::string& t = ntfs.Top();
  ASSERT_EQ(mkdir((t + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/c").c_str(), 0755), 0);
  Make(t + "/a/f");
  Link(t + "/a/f", t + "/a/b/g");
  Link(t + "/a/f", t + "/c/caf\u00e9");
  // One name and a short name: no other name at all.
  Make(t + "/a/Long single name.txt");
  ShortName(t + "/a/Long single name.txt", "LONGSI~1.TXT");
  // Two names, one of them with a short name of its own: two names.
  Make(t + "/c/Another long one.txt");
  ShortName(t + "/c/Another long one.txt", "ANOTHE~1.TXT");
  Link(t + "/c/Another long one.txt", t + "/a/second");
  // More names than one record holds: the record lists the others.
  Make(t + "/many");
  std::vector<std::string> names = {"many"};
  for (int n = 1; n < 40; ++n) {
    names.push_back("a/b/" + std::to_string(n) + "-" + std::string(40, 'x'));
    Link(t + "/many", t + "/" + names.back());
  }
  std::sort(names.begin(), names.end());
  std::string many;
  for (const std::string& name : names) {
    many += " " + name;
  }
  std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {InodeOf(t + "/a/f"), " 3: a/b/g a/f c/caf\u00e9\n"},
      {InodeOf(t + "/a/second"), " 2: a/second c/Another long one.txt\n"},
      {InodeOf(t + "/many"), " 40:" + many + "\n"},
  };
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (const auto& [inode, line] : expected) {
    lines += std::to_string(inode) + line;
  }
  bool whole = false;
  std::string root = "unset";
  EXPECT_EQ(EveryNtfs(t, whole, root), lines);
  EXPECT_TRUE(whole);
  EXPECT_EQ(root, "");

  // A record spoilt on the device: the pass refuses, and the walk stands in.
  const std::vector<MountPoint> mounts = ReadMountTable("/proc/self/mountinfo");
  const MountPoint* mount = MountOf(mounts, t);
  ASSERT_NE(mount, nullptr);
  const int device = open(mount->Source.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(device, 0) << mount->Source;
  unsigned char boot[512];
  ASSERT_EQ(pread(device, boot, sizeof boot, 0), 512);
  std::uint16_t sector;
  std::uint64_t mft;
  std::memcpy(&sector, boot + 0x0B, 2);
  std::memcpy(&mft, boot + 0x30, 8);
  const off_t cluster = sector * boot[0x0D];
  const auto perRecord = static_cast<std::int8_t>(boot[0x40]);
  const off_t recordSize = perRecord > 0 ? perRecord * cluster : off_t{1} << -perRecord;
  const off_t at =
      static_cast<off_t>(mft) * cluster + static_cast<off_t>(InodeOf(t + "/a/f")) * recordSize;
  struct Spoilt {
    const char* label;
    off_t offset;
    std::uint16_t value;
  };
  for (const Spoilt& spoilt : {Spoilt{"a count of names that is not the record's", 0x12, 5},
                               Spoilt{"a sector that fails its fixup", sector - 2, 0xBEEF}}) {
    std::uint16_t kept;
    ASSERT_EQ(pread(device, &kept, 2, at + spoilt.offset), 2);
    ASSERT_EQ(pwrite(device, &spoilt.value, 2, at + spoilt.offset), 2);
    EveryNtfs(t, whole, root);
    EXPECT_FALSE(whole) << spoilt.label;
    ASSERT_EQ(pwrite(device, &kept, 2, at + spoilt.offset), 2);
  }
  close(device);
  EXPECT_EQ(EveryNtfs(t, whole, root), lines);
  EXPECT_TRUE(whole);

  // A user who may not read the device gets no answer at all.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    bool refused = true;
    std::string ignored;
    const std::string seen = EveryNtfs(t, refused, ignored);
    _exit(!refused && seen.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace marrowby::posix

namespace marrowby::posix {
namespace {

TEST(ShowDirectories, WhatTheViewShowsOfEachDirectoryAndNothingElse) {
  const LinkedDirectories paths = {{1, ""}, {2, "in/"}, {3, "in/a b/"}, {4, "inner/"}, {5, "out/"}};
  struct Case {
    SubvolumeView view;
    std::map<std::uint64_t, std::string> shown;
  };
  const Case cases[] = {
      {{"/m", ""},
       {{1, "/m/"}, {2, "/m/in/"}, {3, "/m/in/a b/"}, {4, "/m/inner/"}, {5, "/m/out/"}}},
      {{"/", ""}, {{1, "/"}, {2, "/in/"}, {3, "/in/a b/"}, {4, "/inner/"}, {5, "/out/"}}},
      // A bind mount of a subdirectory shows what lies below it alone.
      {{"/b", "in"}, {{2, "/b/"}, {3, "/b/a b/"}}},
  };
  for (const Case& c : cases) {
    EveryLinkedAnswer answer;
    ShowDirectories(c.view, paths, answer);
    const std::map<std::uint64_t, std::string> shown(answer.Directories.begin(),
                                                     answer.Directories.end());
    EXPECT_EQ(shown, c.shown) << c.view.Shown << " " << c.view.Prefix;
  }
}

}  // namespace
}  // namespace marrowby::posix
