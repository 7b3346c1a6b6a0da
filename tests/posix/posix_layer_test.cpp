// The POSIX layer on its own: path forms, the mount table, identities and listings of real files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "marrowby.h"
#include "posix_layer.h"
#include "private_volume.h"

namespace marrowby::posix {
namespace {

namespace fs = std::filesystem;

// Checks the layer from the bottom up: first path text and mount tables as plain data, then
// identities and directory listings against what stat and readdir say of the same files, and last
// whole runs of the program with their output compared as text. The listing and walk tests build
// their tree on a PrivateVolume and skip when no private mount can be made, because they
// bind-mount files or need the walk's root to be the fixture itself. The expected listing is read
// from the system after the tree is built, so later changes to a listed directory would make the
// comparison false.
void MakeFile(const std::string& path) {
  std::ofstream out(path);
  ASSERT_TRUE(out.good()) << path;
}

// Both paths must exist already. Afterwards a lookup of the target reaches the source's inode,
// while the parent's listing still gives the inode beneath, and the index tests rest on that
// difference. A failed ASSERT returns from this helper alone; the calling test goes on.
void BindMount(const std::string& source, const std::string& target) {
  ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << source << " over " << target << ": " << std::strerror(errno);
}

// Keeps the two streams apart in memory. WritePath goes through Write, so paths land among the
// other text in the order they were written, and a run's whole output can be compared as one
// string.
class CapturedConsole : public Console {
 public:
  void Write(Stream stream, std::string_view text) override {
    (stream == Stream::Out ? Out : Err).append(text);
  }
  void WritePath(Stream stream, std::string_view path) override { Write(stream, path); }
  void Flush(Stream) override {}
  StreamKind StdoutKind() override { return StreamKind::Pipe; }

  std::string Out;
  std::string Err;
};

// The whole program on this system, with the listing's inode numbers trusted as told.
std::string RunProgram(const std::string& path, IndexTrust trust, int workers = kWorkersByCpus) {
  // The trust and the worker count are fixed when the file system is made, so each combination
  // needs a new one. The result is the exit code, a colon and the standard output, such as "0:..."
  // for success; what went to Err is left out.
  const std::unique_ptr<FileSystem> files = MakeFileSystem(trust, workers);
  const std::unique_ptr<Texts> texts = MakeTexts();
  CapturedConsole console;
  std::vector<std::string> args{"marrowby", "-nobanner", path};
  const int code = Run({*files, console, *texts}, args);
  return std::to_string(code) + ":" + console.Out;
}

TEST(LexicalFullPath, ResolvesDotsByTextAlone) {
  struct Case {
    const char* path;
    const char* current;
    const char* full;
  };
  // Each row is worked out on the text, with no look at the disk. "x/../../y" in "/c/d" goes from
  // /c/d/x back to /c/d, then to /c, and ends as /c/y. Climbing above the root stays at "/", as
  // "../../../.." in "/one/two" shows. An absolute path does not use the current directory, which
  // may then be empty.
  const Case cases[] = {
      {"/a/b", "/ignored", "/a/b"},
      {"b", "/cwd", "/cwd/b"},
      {"./b/../c", "/cwd", "/cwd/c"},
      {"x/../../y", "/c/d", "/c/y"},
      {"../../../..", "/one/two", "/"},
      {"/..", "", "/"},
      {"a/..", "/", "/"},
      {"/", "", "/"},
      {".", "/cwd", "/cwd"},
      {"//a///b", "", "/a/b"},
      {"a/.", "/cwd", "/cwd/a"},
      // A trailing slash stays: a file named so is not the file.
      {"a/", "/cwd", "/cwd/a/"},
      {"/a/b//", "", "/a/b/"},
      // Only "." and ".." are special; names keep their case.
      {"...", "/Cwd", "/Cwd/..."},
      {"Upper/.hidden", "/Cwd", "/Cwd/Upper/.hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LexicalFullPath(c.path, c.current), c.full) << c.path << " in " << c.current;
  }
}

TEST(MountTable, ReadsIdsParentsAndUnescapedPoints) {
  TempDir dir;
  const std::string table = dir.Path() + "/mountinfo";
  {
    std::ofstream out(table);
    // The table writes special characters as a backslash and three octal digits: \040 is a space,
    // \134 a backslash, \011 a tab. The last row has \0400, which must be read as a space followed
    // by the digit 0, not as a longer number. The short line has too few fields and is passed
    // over, so five lines give four mounts.
    out << "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
           "30 22 0:40 / /mnt/my\\040disk rw,nosuid - tmpfs none rw\n"
           "31 22 0:41 /s\\040b /back\\134slash\\011tab rw - ext4 /dev/my\\040disk rw\n"
           "short line\n"
           "32 30 0:42 / /mnt/my\\040disk/\\0400 rw - tmpfs none rw\n";
  }
  const std::vector<MountPoint> mounts = ReadMountTable(table);
  ASSERT_EQ(mounts.size(), 4u);
  const auto row = [](const MountPoint& m) { return std::make_tuple(m.Id, m.ParentId, m.Path); };
  EXPECT_EQ(row(mounts[0]), std::make_tuple(22u, 1u, std::string("/")));
  EXPECT_EQ(row(mounts[1]), std::make_tuple(30u, 22u, std::string("/mnt/my disk")));
  EXPECT_EQ(row(mounts[2]), std::make_tuple(31u, 22u, std::string("/back\\slash\ttab")));
  EXPECT_EQ(row(mounts[3]), std::make_tuple(32u, 30u, std::string("/mnt/my disk/ 0")));
  // The device comes from the "0:41" field, major and minor, in the form that stat's st_dev has.
  EXPECT_EQ(mounts[2].Device, makedev(0, 41));
  EXPECT_EQ(std::make_tuple(mounts[0].Root, mounts[0].Source, mounts[2].Root, mounts[2].Source),
            std::make_tuple(std::string("/"), std::string("/dev/vda"), std::string("/s b"),
                            std::string("/dev/my disk")));
  // The options kept are those after the dash, the file system's own. The per-mount field of this
  // row says "rw,nosuid", so taking the wrong one would show here.
  EXPECT_EQ(std::make_tuple(mounts[1].Type, mounts[1].Options),
            std::make_tuple(std::string("tmpfs"), std::string("rw")));

  EXPECT_TRUE(ReadMountTable(dir.Path() + "/missing").empty());
}

TEST(MountTable, RootIsTheLongestPointAboveThePath) {
  const std::vector<MountPoint> mounts = {
      {1, 0, "/"}, {2, 1, "/home"}, {3, 2, "/home/user/data"}, {4, 1, "/homework"}};
  struct Case {
    const char* path;
    const char* root;
  };
  // A mount point covers a path only at a slash or at the path's end. "/home/user/database" begins
  // with the text "/home/user/data" but belongs to "/home", and "/homework/a" does not belong to
  // "/home".
  const Case cases[] = {
      {"/home/user/data/file", "/home/user/data"},
      {"/home/user/data", "/home/user/data"},
      {"/home/user/database", "/home"},
      {"/homework/a", "/homework"},
      {"/home", "/home"},
      {"/etc/passwd", "/"},
      {"/", "/"},
  };
  const auto rootOf = [](const std::vector<MountPoint>& table, const char* path) {
    const MountPoint* mount = MountOf(table, path);
    return mount == nullptr ? std::string() : mount->Path;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rootOf(mounts, c.path), c.root) << c.path;
  }
  // With no mount above the path there is no root to give: MountOf returns null, which rootOf
  // turns into an empty string.
  EXPECT_EQ(rootOf({}, "/etc"), "");
  EXPECT_EQ(rootOf({{2, 1, "/home"}}, "/etc"), "");
}

TEST(MountTable, LaterMountOverTheSamePointHolds) {
  const std::vector<MountPoint> mounts = {{1, 0, "/"},     {2, 1, "/r"},   {3, 2, "/r/a"},
                                          {4, 2, "/r"},    {5, 4, "/r/c"}, {6, 5, "/r/c/d"},
                                          {7, 1, "/other"}};
  // By text alone "/r/a" of mount 3 is the longest match. It hangs on mount 2, though, and mount 4
  // was made over 2's root, so the path is really reached through 4.
  const MountPoint* top = MountOf(mounts, "/r/a/file");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Id, 4u);
  // /r/a was made on the mount that 4 now hides: the walk of 4 meets a plain directory there.
  const std::unordered_set<std::string> expected = {"/r/c", "/r/c/d"};
  EXPECT_EQ(MountPointsBelow(mounts, *top), expected);

  // Two mounts made at one point on the same parent: the last one listed is on top.
  const std::vector<MountPoint> twice = {{1, 0, "/"}, {2, 1, "/m"}, {3, 1, "/m"}};
  EXPECT_EQ(MountOf(twice, "/m/f"), &twice[2]);

  const std::unordered_set<std::string> belowSlash = {"/r", "/r/a", "/r/c", "/r/c/d", "/other"};
  // From the first mount the parent links lead to 2 and 7, from 2 to 3 and 4, from 4 to 5 and from
  // 5 to 6. Those are six mounts but five names, since 2 and 4 share "/r". The hidden "/r/a" is in
  // the set too.
  EXPECT_EQ(MountPointsBelow(mounts, mounts[0]), belowSlash);
}

TEST(MountTable, ParentLoopEnds) {
  // Mounts 8 and 9 name each other as parent, so no chain of parents joins them to mount 1. They
  // are not counted below it, although "/x" lies under "/" as text, and the search must still come
  // to an end.
  const std::vector<MountPoint> mounts = {{1, 0, "/"}, {8, 9, "/x"}, {9, 8, "/x/y"}};
  EXPECT_TRUE(MountPointsBelow(mounts, mounts[0]).empty());
}

// An overlay's listing can stand in for lstat only where its layers share one file system or it
// maps inodes itself; every other file system's as before.
TEST(MountTable, OverlayListingsHoldOnOneFileSystemOrWithXino) {
  TempDir dir;
  const std::string a = dir.Path() + "/a";
  const std::string comma = dir.Path() + "/b,c";
  fs::create_directory(a);
  fs::create_directory(comma);
  // Options are separated by commas, so a comma inside a layer's path has to be escaped, or the
  // path would be cut at "/b". The directory on disk has the plain comma, and the layer is found
  // only if the escape is undone.
  const std::string escaped = dir.Path() + "/b\\054c";  // as the table writes a comma
  struct Case {
    const char* label;
    std::string type;
    std::string options;
    bool holds;
  };
  // Both directories made above lie on the temporary directory's file system, while /proc is
  // always another one. Layers that cannot be looked at, or are not named at all, give false: the
  // listing's inodes are used only when there is ground for it.
  const Case cases[] = {
      {"not an overlay", "tmpfs", "rw", true},
      {"one file system", "overlay", "rw,lowerdir=" + a + ",upperdir=" + escaped, true},
      {"two lower layers", "overlay", "rw,lowerdir=" + a + ":" + escaped, true},
      {"another file system", "overlay", "rw,lowerdir=/proc,upperdir=" + a, false},
      {"another, mapped", "overlay", "rw,lowerdir=/proc,upperdir=" + a + ",xino=on", true},
      {"another, not mapped", "overlay", "rw,lowerdir=/proc,upperdir=" + a + ",xino=off", false},
      {"a layer gone", "overlay", "rw,lowerdir=" + a + "/missing,upperdir=" + a, false},
      {"no layers shown", "overlay", "rw", false},
  };
  for (const Case& c : cases) {
    MountPoint mount;
    mount.Type = c.type;
    mount.Options = c.options;
    EXPECT_EQ(ListedInodesMayHold(mount), c.holds) << c.label;
  }
}

TEST(Identity, DirectoryHasOneNameAndFileCountsItsLinks) {
  TempDir dir;
  for (const char* sub : {"/a", "/b", "/c"}) {
    ASSERT_EQ(mkdir((dir.Path() + sub).c_str(), 0755), 0);
  }
  struct stat info;
  ASSERT_EQ(stat(dir.Path().c_str(), &info), 0);
  // A directory's link count usually takes in "." and the ".." of its subdirectories, 5 with the
  // three made here. Where the system itself says 1, the check below that the layer reports 1
  // would prove nothing.
  if (info.st_nlink <= 1) {
    GTEST_SKIP() << "the temporary directory's file system counts no subdirectory links";
  }

  const std::unique_ptr<FileSystem> files = MakeFileSystem();
  FileIdentity identity;
  std::uint32_t error = 0;
  ASSERT_EQ(files->QueryFileIdentity(dir.Path(), identity, error), IdentityOutcome::Read);
  EXPECT_EQ(identity.LinkCount, 1u);
  EXPECT_EQ(identity.FileIndex, info.st_ino);
  EXPECT_EQ(identity.Device, info.st_dev);

  const std::string file = dir.Path() + "/a/file";
  MakeFile(file);
  // The hard link raises the count to 2; the symbolic link adds nothing to it.
  ASSERT_EQ(link(file.c_str(), (dir.Path() + "/b/other").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir.Path() + "/c/symlink").c_str()), 0);
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // Through a symbolic link the target is the file it leads to.
  for (const std::string& path : {file, dir.Path() + "/c/symlink"}) {
    ASSERT_EQ(files->QueryFileIdentity(path, identity, error), IdentityOutcome::Read) << path;
    EXPECT_EQ(identity.LinkCount, 2u);
    EXPECT_EQ(identity.FileIndex, info.st_ino);
  }

  error = 0;
  EXPECT_EQ(files->QueryFileIdentity(dir.Path() + "/missing", identity, error),
            IdentityOutcome::NotOpened);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));
  // A slash after a plain file's name asks for a directory, so the error is ENOTDIR and not
  // ENOENT. This is why LexicalFullPath keeps a trailing slash.
  EXPECT_EQ(files->QueryFileIdentity(file + "/", identity, error), IdentityOutcome::NotOpened);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOTDIR));
}

// One entry in a form that can be kept and compared. The name is copied into a string of its own,
// so the record does not depend on what the next call of Next leaves in the DirEntry.
struct Seen {
  std::string Name;
  bool IsDirectory;
  bool IsLink;
  bool HasIndexHint;
  std::uint64_t IndexHint;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> ReadAll(Listing& listing, std::size_t limit = SIZE_MAX) {
  std::vector<Seen> seen;
  DirEntry entry;
  // The limit is tested before Next is called, so a read limited to 10 takes exactly ten entries
  // and leaves the listing at the eleventh.
  while (seen.size() < limit && listing.Next(entry)) {
    seen.push_back({std::string(entry.Name), entry.IsDirectory, entry.IsLink, entry.HasIndexHint,
                    entry.IndexHint});
  }
  return seen;
}

// A directory's entries as the system lists them, with what lstat says of each.
std::vector<Seen> Listed(const std::string& dir, bool hints) {
  std::vector<Seen> seen;
  DIR* listing = opendir(dir.c_str());
  EXPECT_NE(listing, nullptr) << dir;
  while (const dirent* entry = readdir(listing)) {
    struct stat info;
    EXPECT_EQ(lstat((dir + "/" + entry->d_name).c_str(), &info), 0) << entry->d_name;
    // The index is d_ino from the listing and not st_ino from lstat, because the hint under test
    // is the listing's own number. The two can differ where something is mounted on the entry.
    seen.push_back({entry->d_name, S_ISDIR(info.st_mode), S_ISLNK(info.st_mode), hints,
                    static_cast<std::uint64_t>(entry->d_ino)});
  }
  closedir(listing);
  return seen;
}

std::vector<std::string> Names(const std::vector<Seen>& seen, bool directories) {
  std::vector<std::string> names;
  for (const Seen& one : seen) {
    // With directories set, plain files and symbolic links fall out, a link to a directory
    // included. The dots are dropped either way.
    if ((!directories || (one.IsDirectory && !one.IsLink)) && one.Name != "." && one.Name != "..") {
      names.push_back(one.Name);
    }
  }
  return names;
}

// The first pass gives every entry in the system's order; the second the subdirectories, in
// the same order; a subdirectory opened gives its own entries, whether a worker read it ahead
// or the walk reads it itself.
TEST(Listing, BothPassesKeepTheSystemsOrder) {
  PrivateVolume volume;
  if (!volume.SkipReason().empty()) {
    GTEST_SKIP() << volume.SkipReason();
  }
  const std::string& dir = volume.Path();
  const std::string target = dir + "/target";
  MakeFile(target);
  for (const char* sub : {"/sub", "/sub2", "/sub3"}) {
    ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
  }
  ASSERT_EQ(symlink("sub", (dir + "/to-sub").c_str()), 0);
  for (int i = 0; i < 3000; ++i) {
    MakeFile(dir + "/file-with-a-longer-name-" + std::to_string(i));
    MakeFile(dir + "/sub2/inner-" + std::to_string(i));
  }
  const std::vector<Seen> rootListed = Listed(dir, true);
  const std::vector<Seen> subListed = Listed(dir + "/sub2", true);
  // 3000 files, the target, three subdirectories, the link to-sub and the two dots.
  ASSERT_EQ(rootListed.size(), 3007u);  // with "." and ".."

  for (const int workers : {0, 3}) {
    SCOPED_TRACE(workers);
    const std::unique_ptr<FileSystem> files = MakeFileSystem(IndexTrust::Always, workers);
    FileIdentity identity;
    std::uint32_t error = 0;
    ASSERT_EQ(files->QueryFileIdentity(target, identity, error), IdentityOutcome::Read);
    // Reached through a symbolic link, the walk still knows the target by its real name.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/sub/to-target").c_str()), 0);
    // The path given leads through two links, to-sub and then to-target, to dir/target. The second
    // link is removed right after the start, so the walk has to have resolved it by then, and the
    // next round can make it again. It lives in /sub, which leaves the two expected listings
    // untouched.
    const std::unique_ptr<Walk> walk =
        files->StartWalk({dir + "/to-sub/to-target", dir + "/to-sub/to-target"});
    ASSERT_EQ(unlink((dir + "/sub/to-target").c_str()), 0);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(walk->Root(), dir);
    EXPECT_EQ(walk->TargetName(), target);

    std::unique_ptr<Listing> listing = walk->OpenRoot(error);
    ASSERT_NE(listing, nullptr);
    std::vector<Seen> first = ReadAll(*listing);
    // ".." of a mount's root lies on the mount beneath.
    for (Seen& seen : first) {
      if (seen.Name == "..") {
        // The entry's place in the vector picks the same place in the expected listing. Only the
        // hint is taken over, so the name, flags and position of ".." are still compared.
        seen.IndexHint = rootListed[&seen - first.data()].IndexHint;
      }
    }
    EXPECT_EQ(first, rootListed);
    const std::vector<std::string> subdirectories = Names(rootListed, true);
    // This rewind ends the file pass, and Next then gives the subdirectories. The rewind after it
    // starts that pass once more, this time to open them.
    ASSERT_TRUE(listing->Rewind());
    EXPECT_EQ(Names(ReadAll(*listing), true), subdirectories);
    ASSERT_TRUE(listing->Rewind());
    DirEntry entry;
    std::vector<std::string> inside;
    while (listing->Next(entry)) {
      std::unique_ptr<Listing> child =
          listing->OpenChild(entry, dir + "/" + std::string(entry.Name), error);
      // A symbolic link given in this pass would come back null and fail here, as to-sub does
      // further down.
      ASSERT_NE(child, nullptr) << entry.Name;
      if (entry.Name == "sub2") {
        EXPECT_EQ(ReadAll(*child), subListed);
      }
    }

    // Rewound before its end, the listing still gives every subdirectory.
    std::unique_ptr<Listing> again = walk->OpenRoot(error);
    ASSERT_NE(again, nullptr);
    // Ten of 3007 entries are read before the rewind. The subdirectories among the rest have not
    // been seen yet and must still turn up in the second pass.
    EXPECT_EQ(ReadAll(*again, 10).size(), 10u);
    ASSERT_TRUE(again->Rewind());
    EXPECT_EQ(Names(ReadAll(*again), true), subdirectories);

    // A symbolic link to a directory is not opened as one, and says nothing.
    DirEntry link;
    // The entry is made by hand, since the subdirectory pass does not give links. Setting error to
    // 1 first shows that OpenChild itself sets it to 0: null with 0 means passed over, null with
    // another value means failed.
    link.Name = "to-sub";
    link.IsLink = true;
    error = 1;
    EXPECT_EQ(again->OpenChild(link, dir + "/to-sub", error), nullptr);
    EXPECT_EQ(error, 0u);
  }
}

TEST(IndexTrust, TheTargetsOwnEntryDecides) {
  PrivateVolume volume;
  if (!volume.SkipReason().empty()) {
    GTEST_SKIP() << volume.SkipReason();
  }
  const std::string& dir = volume.Path();
  MakeFile(dir + "/plain");
  MakeFile(dir + "/covered");
  MakeFile(dir + "/cover");
  // Trust rests on one comparison, the target's entry in the listing against the file its name
  // leads to. With no entry of that name there is nothing to compare, and the answer is no.
  EXPECT_TRUE(ListingIndexesTrusted(dir, dir, "plain"));
  EXPECT_FALSE(ListingIndexesTrusted(dir, dir, "missing"));
  // A file mounted over the target's name: the listing shows the inode beneath.
  BindMount(dir + "/cover", dir + "/covered");
  EXPECT_FALSE(ListingIndexesTrusted(dir, dir, "covered"));
}

TEST(Walk, NamesAreTheSameWhetherListingIndexesAreTrustedOrNot) {
  PrivateVolume volume;
  if (!volume.SkipReason().empty()) {
    GTEST_SKIP() << volume.SkipReason();
  }
  const std::string& dir = volume.Path();
  for (const char* sub : {"/a", "/c", "/d"}) {
    ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
  }
  const std::string target = dir + "/t";
  // With the two links below, the file has three names: t, a/x and d/hidden.
  MakeFile(target);
  for (const char* other : {"/a/x", "/d/hidden"}) {
    ASSERT_EQ(link(target.c_str(), (dir + other).c_str()), 0);
  }
  // The target shown over another file's name is not a name of it, and a name of it covered
  // by another file cannot be reached.
  MakeFile(dir + "/c/shown");
  BindMount(target, dir + "/c/shown");
  MakeFile(dir + "/unrelated");
  BindMount(dir + "/unrelated", dir + "/d/hidden");

  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  char index[16];
  // The program prints the low 32 bits of the inode as at least eight hexadecimal digits, so inode
  // 26 becomes 0x0000001A. That is ten characters and the ending zero, within the 16 of the
  // buffer.
  std::snprintf(index, sizeof index, "0x%08X", static_cast<unsigned>(info.st_ino & 0xFFFFFFFF));
  // Links counts the names besides the target's own, 3 - 1 = 2. One of them, a/x, is found;
  // d/hidden is covered by another file, so the run ends by saying that a link remains. Neither
  // c/shown nor d/hidden may be printed, although a listing's number alone would suggest d/hidden
  // and a stat alone would suggest c/shown.
  const std::string expected = "0:" + target + "\n\tIndex:\t" + index +
                               "\n\tLinks:\t2\n\nLinking files:\nScanning\r          \r" + dir +
                               "/a/x\nUnable to locate remaining links.\n\n";
  for (const IndexTrust trust : {IndexTrust::Decide, IndexTrust::Always, IndexTrust::Never}) {
    for (const int workers : {0, 2}) {
      EXPECT_EQ(RunProgram(target, trust, workers), expected)
          << static_cast<int>(trust) << " with " << workers;
    }
    // And the listing really was trusted, or not, as told.
    const std::unique_ptr<FileSystem> files = MakeFileSystem(trust);
    FileIdentity identity;
    std::uint32_t error = 0;
    ASSERT_EQ(files->QueryFileIdentity(target, identity, error), IdentityOutcome::Read);
    const std::unique_ptr<Walk> walk = files->StartWalk({target, target});
    ASSERT_NE(walk, nullptr);
    const std::unique_ptr<Listing> root = walk->OpenRoot(error);
    ASSERT_NE(root, nullptr);
    DirEntry entry;
    ASSERT_TRUE(root->Next(entry));
    // Decide comes out as trusted here, because nothing is mounted over the target and its entry
    // shows its real inode. Without this check the equal outputs above could come from a trust
    // setting that has no effect.
    EXPECT_EQ(entry.HasIndexHint, trust != IndexTrust::Never) << static_cast<int>(trust);
  }
}

// Enough looks to be shared among threads: each answer is the one a single look gives, in its
// own place (a name gone, another file, a link, one mounted over, and names that still lead),
// batch after batch.
TEST(Walk, LooksSharedAmongThreadsAnswerEachInItsPlace) {
  PrivateVolume volume;
  if (!volume.SkipReason().empty()) {
    GTEST_SKIP() << volume.SkipReason();
  }
  const std::string& dir = volume.Path();
  const std::string target = dir + "/t";
  MakeFile(target);
  MakeFile(dir + "/other");
  ASSERT_EQ(mkdir((dir + "/covered").c_str(), 0755), 0);
  ASSERT_EQ(link(target.c_str(), (dir + "/covered/t").c_str()), 0);
  const std::unique_ptr<FileSystem> files = MakeFileSystem(IndexTrust::Decide);
  FileIdentity identity;
  std::uint32_t error = 0;
  ASSERT_EQ(files->QueryFileIdentity(target, identity, error), IdentityOutcome::Read);
  const std::unique_ptr<Walk> walk = files->StartWalk({target, target});
  ASSERT_NE(walk, nullptr);
  // Mounted over once the walk knows its mounts: the name below shows another file system.
  ASSERT_EQ(mount("marrowby-test", (dir + "/covered").c_str(), "tmpfs", 0, nullptr), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = dir + "/n" + std::to_string(i);
    switch (i % 5) {
      case 0:
        ASSERT_EQ(link(target.c_str(), name.c_str()), 0);
        break;
      case 1:
        break;  // no such name
      case 2:
        ASSERT_EQ(link((dir + "/other").c_str(), name.c_str()), 0);
        break;
      case 3:
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        break;
      default:
        names.push_back(dir + "/covered/t");
        continue;
    }
    names.push_back(name);
  }
  std::vector<NameLook> looks;
  looks.reserve(names.size());
  for (const std::string& name : names) {
    looks.push_back({name, identity});
  }
  // A few looks, then many, then fewer again: the threads kept from one batch take the next.
  for (const std::size_t count : {std::size_t{10}, names.size(), names.size(), names.size() / 2}) {
    const std::vector<NameLook> batch(looks.begin(), looks.begin() + count);
    std::vector<char> leads;
    walk->StillLeadTo(batch, leads);
    ASSERT_EQ(leads.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(leads[i] != 0, i % 5 == 0) << names[i];
      EXPECT_EQ(leads[i] != 0, walk->StillLeadsTo(names[i], identity)) << names[i];
    }
  }
  umount((dir + "/covered").c_str());
}

}  // namespace
}  // namespace marrowby::posix
