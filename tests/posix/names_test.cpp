// What every name query shares: opening the target as the path names it and no other node, and
// confirming on the mount the names a file system's metadata gave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "name_source.h"
#include "private_volume.h"

namespace marrowby::posix {
namespace {

void MakeFile(const std::string& path, const char* text = "") {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

Node NodeOf(const std::string& path) {
  Node node;
  EXPECT_TRUE(StatPath(path, node, false)) << path;
  return node;
}

// Makes each directory inside the one before, relative to it (the whole path may be longer
// than the system takes), links existing there as leaf, and gives the link's full path.
std::string LinkAtTheBottom(const std::string& root, int levels, const std::string& existing,
                            const std::string& leaf) {
  std::string path = root;
  int directory = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && directory >= 0; ++level) {
    const std::string name = std::to_string(level) + "-" + std::string(150, 'd');
    EXPECT_EQ(mkdirat(directory, name.c_str(), 0755), 0);
    const int below = openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(directory);
    directory = below;
    path += "/" + name;
  }
  EXPECT_EQ(linkat(AT_FDCWD, existing.c_str(), directory, leaf.c_str(), 0), 0);
  close(directory);
  return path + "/" + leaf;
}

// Takes away what LinkAtTheBottom made: the temporary directory's removal goes by full paths.
void RemoveChain(const std::string& root, int levels, const std::string& leaf) {
  std::vector<int> directories = {open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < levels; ++level) {
    const std::string name = std::to_string(level) + "-" + std::string(150, 'd');
    directories.push_back(
        openat(directories.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  unlinkat(directories.back(), leaf.c_str(), 0);
  for (int level = levels - 1; level >= 0; --level) {
    close(directories[level + 1]);
    const std::string name = std::to_string(level) + "-" + std::string(150, 'd');
    unlinkat(directories[level], name.c_str(), AT_REMOVEDIR);
  }
  close(directories[0]);
}

TEST(OpenRealPath, NeverFollowsALinkOnTheWayAndHoldsALastLinkItself) {
  TempDir dir;
  const std::string& d = dir.Path();
  ASSERT_EQ(mkdir((d + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/a/b").c_str(), 0755), 0);
  MakeFile(d + "/a/b/file", "held");
  ASSERT_EQ(symlink("a", (d + "/link").c_str()), 0);
  ASSERT_EQ(symlink("a/b/file", (d + "/file-link").c_str()), 0);

  const int held = OpenRealPath(d + "/a/b/file");
  ASSERT_GE(held, 0);
  Node node;
  ASSERT_TRUE(StatAt(held, "", node));
  EXPECT_EQ(node.Inode, NodeOf(d + "/a/b/file").Inode);
  // What is opened again is the node held, not what its name leads to by then.
  ASSERT_EQ(rename((d + "/a/b/file").c_str(), (d + "/a/moved").c_str()), 0);
  MakeFile(d + "/a/b/file", "other");
  const int reopened = ReopenHeld(held, O_RDONLY);
  ASSERT_GE(reopened, 0);
  char text[8] = {};
  EXPECT_EQ(read(reopened, text, sizeof text), 4);
  EXPECT_STREQ(text, "held");
  close(reopened);
  close(held);

  // A directory on the way that is a link now was put there since: nothing is opened.
  for (const char* through : {"/link/b/file", "/link/b", "/link"}) {
    const int opened = OpenRealPath(d + through);
    if (std::string(through) == "/link") {
      // The last component is held as itself: the caller sees a link, not a directory.
      ASSERT_GE(opened, 0);
      ASSERT_TRUE(StatAt(opened, "", node));
      EXPECT_TRUE(S_ISLNK(node.Mode));
      close(opened);
    } else {
      EXPECT_EQ(opened, -1) << through;
      EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << through << ": " << errno;
    }
  }
  const int link = OpenRealPath(d + "/file-link");
  ASSERT_GE(link, 0);
  ASSERT_TRUE(StatAt(link, "", node));
  EXPECT_TRUE(S_ISLNK(node.Mode));
  close(link);

  const int directory = OpenRealPath(d + "/a");
  ASSERT_GE(directory, 0);
  const int listed = ReopenHeld(directory, O_RDONLY);
  EXPECT_GE(listed, 0);
  close(listed);
  close(directory);
  EXPECT_EQ(OpenRealPath("relative/path"), -1);
}

TEST(NameSources, NoneServesOrOpensTheTargetOffItsOwnFileSystem) {
  PrivateVolume volume;
  if (!volume.SkipReason().empty()) {
    GTEST_SKIP() << volume.SkipReason();
  }
  const std::string file = volume.Path() + "/target";
  MakeFile(file);
  ASSERT_EQ(link(file.c_str(), (volume.Path() + "/second").c_str()), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  FileIdentity identity = IdentityOf(NodeOf(file));
  const std::unique_ptr<ResolvedTarget> target = ResolveTarget(file, identity);
  ASSERT_NE(target, nullptr);
  // tmpfs keeps no names a source could read: nothing of it is held for them.
  for (const NameSource* source : NameSources()) {
    EXPECT_FALSE(source->Serves(*target));
  }
  EXPECT_FALSE(SourcesMayRead(target->RealPath));
  // A path that cannot be asked so is left to the resolution, which holds what it names.
  EXPECT_TRUE(SourcesMayRead(volume.Path() + "/gone"));
  AskWithIdentity(*target, identity);
  std::string first;
  EXPECT_EQ(QueryNames(*target, first), nullptr);
  EXPECT_EQ(identity.LinkCount, 2U);
  // Opening asks the node's driver: a device (a tape, a watchdog) acts on it.
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the target was opened";
  close(watch);
}

TEST(ResolveTarget, HoldsTheNodeTheRealPathNamesOrNone) {
  TempDir dir;
  const std::string& d = dir.Path();
  ASSERT_EQ(mkdir((d + "/a").c_str(), 0755), 0);
  MakeFile(d + "/a/file");
  ASSERT_EQ(symlink("a/file", (d + "/link").c_str()), 0);
  const Node node = NodeOf(d + "/a/file");
  const FileIdentity identity = IdentityOf(node);
  // Through a last symbolic link to the file it leads to, once, whoever asks.
  const std::unique_ptr<ResolvedTarget> target = ResolveTarget(d + "/link", identity);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->RealPath, RealTargetPath(d + "/a/file"));
  EXPECT_EQ(target->Own.Inode, node.Inode);
  Node held;
  ASSERT_TRUE(StatAt(target->Held, "", held));
  EXPECT_EQ(held.Inode, node.Inode);
  EXPECT_FALSE(target->Mount.Path.empty());
  // The path leads elsewhere now: no source is asked of another node.
  FileIdentity other = identity;
  ++other.FileIndex;
  EXPECT_EQ(ResolveTarget(d + "/link", other), nullptr);
  EXPECT_EQ(ResolveTarget(d + "/gone", identity), nullptr);
}

// A resident $FILE_NAME attribute as an MFT record holds it: the header, then the value.
std::vector<unsigned char> FileNameAttribute(std::uint64_t directory, std::uint8_t space,
                                             const std::u16string& name) {
  const std::size_t value = 0x42 + 2 * name.size();
  std::vector<unsigned char> bytes((0x18 + value + 7) / 8 * 8, 0);
  const auto put = [&bytes](std::size_t at, std::uint64_t number, int size) {
    for (int i = 0; i < size; ++i) {
      bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(number >> (8 * i));
    }
  };
  put(0x00, 0x30, 4);  // $FILE_NAME
  put(0x04, bytes.size(), 4);
  put(0x10, value, 4);
  put(0x14, 0x18, 2);
  put(0x18, directory, 8);
  bytes[0x18 + 0x40] = static_cast<unsigned char>(name.size());
  bytes[0x18 + 0x41] = space;
  for (std::size_t i = 0; i < name.size(); ++i) {
    put(0x18 + 0x42 + 2 * i, name[i], 2);
  }
  return bytes;
}

TEST(ParseFileNameAttribute, TakesTheDirectorySpaceAndNameOrRefusesWhatDoesNotHoldTogether) {
  const std::u16string name = u"caf\u00e9 \U0001F600";
  const std::vector<unsigned char> good = FileNameAttribute(0x0003000000000005ULL, 1, name);
  StoredFileName parsed;
  ASSERT_TRUE(ParseFileNameAttribute(good.data(), good.size(), parsed));
  EXPECT_EQ(parsed.Directory, 0x0003000000000005ULL);
  EXPECT_EQ(parsed.Space, 1);
  EXPECT_EQ(std::u16string(parsed.Characters.begin(), parsed.Characters.end()), name);
  const std::vector<unsigned char> empty = FileNameAttribute(5, 2, u"");
  ASSERT_TRUE(ParseFileNameAttribute(empty.data(), empty.size(), parsed));
  EXPECT_TRUE(parsed.Characters.empty());

  struct Case {
    const char* why;
    std::size_t at;
    unsigned char byte;
    std::size_t size;
  };
  const std::size_t whole = good.size();
  const Case cases[] = {
      {"shorter than a resident header", 0, 0x30, 0x17},
      {"not resident", 0x08, 1, whole},
      {"longer than what holds it", 0x04, static_cast<unsigned char>(whole + 8), whole},
      {"value past the attribute", 0x10, static_cast<unsigned char>(whole), whole},
      {"value placed past the attribute", 0x14, static_cast<unsigned char>(whole + 2), whole},
      {"value shorter than a name's fixed part", 0x10, 0x41, whole},
      {"name longer than the value", 0x18 + 0x40, static_cast<unsigned char>(name.size() + 1),
       whole},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = good;
    bad[c.at] = c.byte;
    EXPECT_FALSE(ParseFileNameAttribute(bad.data(), c.size, parsed)) << c.why;
  }
}

// A source that gives what a test tells it, and counts how often it is asked.
class ToldSource : public NameSource {
 public:
  bool Reads(long) const override { return true; }
  bool Serves(const ResolvedTarget&) const override { return serves; }
  bool AskedWithIdentity() const override { return withIdentity; }
  bool Gather(const ResolvedTarget&, SourceAnswer& answer) const override {
    ++gathered;
    answer.Shown = shown;
    answer.Given = shown.size();
    answer.Links = links;
    return gives;
  }
  void CorrectCount(const ResolvedTarget&, const SourceAnswer* answer,
                    FileIdentity& identity) const override {
    identity.LinkCount = answer != nullptr ? answer->Links : identity.LinkCount - 1;
  }
  bool StandsWithoutOwnName() const override { return withoutOwn; }
  bool WalkMayFindRest(const ResolvedTarget&, const SourceAnswer&) const override { return walk; }

  bool serves = true;
  bool gives = true;
  bool withIdentity = false;
  bool withoutOwn = false;
  bool walk = false;
  std::vector<std::string> shown;
  std::uint32_t links = 0;
  mutable int gathered = 0;
};

// Every name the query gives, the first one first.
std::vector<std::string> NamesOf(NameQuery& query, const std::string& first) {
  std::vector<std::string> names = {first};
  std::string name;
  std::uint32_t error = 0;
  while (query.Next(name, error) == NameStatus::Ok) {
    names.push_back(name);
  }
  return names;
}

TEST(QueryNames, EverySourceIsConfirmedAndHandedToTheWalkAlike) {
  TempDir dir;
  const std::string& d = dir.Path();
  MakeFile(d + "/target");
  MakeFile(d + "/other");
  ASSERT_EQ(link((d + "/target").c_str(), (d + "/second").c_str()), 0);
  FileIdentity identity = IdentityOf(NodeOf(d + "/target"));
  const std::string own = RealTargetPath(d + "/target");
  const std::string second = RealTargetPath(d + "/second");
  const std::string other = RealTargetPath(d + "/other");
  struct Case {
    const char* why;
    std::vector<std::string> shown;
    bool withoutOwn;
    bool walk;
    // What the query gives (none: the next source answers, here with own and second).
    std::vector<std::string> names;
    bool walkForRest;
  };
  const Case cases[] = {
      {"every name leads to the target", {second, own}, false, false, {second, own}, false},
      {"one the mount does not show", {"", own, second}, false, false, {own, second}, false},
      {"the source says a walk may find more", {own, second}, false, true, {own, second}, true},
      {"another file's name now", {own, other, second}, false, false, {own, second}, true},
      {"gone", {own, d + "/gone"}, false, false, {own}, true},
      {"without the own name: another mount's mapping", {second}, false, false, {}, false},
      {"without the own name, where that stands", {second}, true, false, {second}, false},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<ResolvedTarget> target = ResolveTarget(d + "/target", identity);
    ASSERT_NE(target, nullptr);
    ToldSource aside;
    aside.serves = false;
    ToldSource told;
    told.shown = c.shown;
    told.withoutOwn = c.withoutOwn;
    told.walk = c.walk;
    ToldSource next;
    next.shown = {own, second};
    std::string first;
    const std::unique_ptr<NameQuery> query = QueryNames(*target, first, {&aside, &told, &next});
    ASSERT_NE(query, nullptr) << c.why;
    EXPECT_EQ(aside.gathered, 0) << c.why;
    EXPECT_EQ(NamesOf(*query, first), c.names.empty() ? next.shown : c.names) << c.why;
    EXPECT_EQ(query->WalkMayFindRest(), c.walkForRest) << c.why;
    EXPECT_EQ(next.gathered, c.names.empty() ? 1 : 0) << c.why;
  }

  // A source that gives nothing whole leaves it to the next, or to the walk.
  const std::unique_ptr<ResolvedTarget> target = ResolveTarget(d + "/target", identity);
  ASSERT_NE(target, nullptr);
  ToldSource refused;
  refused.gives = false;
  refused.shown = {own, second};
  std::string first;
  EXPECT_EQ(QueryNames(*target, first, {&refused}), nullptr);

  // One asked with the identity corrects the count then, and is not asked again.
  ToldSource record;
  record.withIdentity = true;
  record.shown = {own, second};
  record.links = 2;
  FileIdentity counted = identity;
  counted.LinkCount = 3;
  AskWithIdentity(*target, counted, {&record});
  EXPECT_EQ(counted.LinkCount, 2U);
  const std::unique_ptr<NameQuery> query = QueryNames(*target, first, {&record});
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(NamesOf(*query, first), record.shown);
  EXPECT_EQ(record.gathered, 1);
  EXPECT_EQ(QueryNames(*target, first, {&record}), nullptr);
  // Where it gives no answer that stands, the count is corrected without one.
  ToldSource unread;
  unread.withIdentity = true;
  unread.shown = {second};
  counted.LinkCount = 3;
  AskWithIdentity(*target, counted, {&unread});
  EXPECT_EQ(counted.LinkCount, 2U);
  EXPECT_EQ(QueryNames(*target, first, {&unread}), nullptr);
  EXPECT_EQ(unread.gathered, 1);
}

// A source that gives every linked file as a test tells it.
class EveryLinkedSource : public ToldSource {
 public:
  bool GatherEveryLinked(const ResolvedTarget&, EveryLinkedAnswer& given) const override {
    ++gathered;
    given = every;
    return gives;
  }
  EveryLinkedAnswer every;
};

// Every name of each file, as the reports give them: the first one heads its report.
std::vector<std::vector<std::string>> ReportedNames(const LinkedFiles& files) {
  std::vector<std::vector<std::string>> reported;
  for (const LinkedFiles::File& file : files.Files) {
    reported.emplace_back();
    for (std::uint32_t n = 0; n < file.Names; ++n) {
      const std::size_t at = file.FirstName + n;
      const std::size_t from = at == 0 ? 0 : files.Ends[at - 1];
      reported.back().push_back(files.Text.substr(from, files.Ends[at] - from));
    }
  }
  return reported;
}

TEST(EveryLinkedFileUnder, KeepsFilesWithANameUnderTheDirectoryConfirmedOrLeavesItToTheWalk) {
  TempDir dir;
  const std::string d = RealTargetPath(dir.Path());
  for (const char* sub : {"/aside", "/in", "/in/sub", "/inner", "/out"}) {
    ASSERT_EQ(mkdir((d + sub).c_str(), 0755), 0);
  }
  MakeFile(d + "/in/sub/t");
  ASSERT_EQ(link((d + "/in/sub/t").c_str(), (d + "/out/t2").c_str()), 0);
  ASSERT_EQ(link((d + "/in/sub/t").c_str(), (d + "/in/t3").c_str()), 0);
  MakeFile(d + "/out/u");
  ASSERT_EQ(link((d + "/out/u").c_str(), (d + "/inner/u2").c_str()), 0);
  MakeFile(d + "/in/b");
  ASSERT_EQ(link((d + "/in/b").c_str(), (d + "/aside/b2").c_str()), 0);
  MakeFile(d + "/in/other");
  const std::uint64_t t = NodeOf(d + "/in/sub/t").Inode;
  const std::uint64_t u = NodeOf(d + "/out/u").Inode;
  const std::uint64_t b = NodeOf(d + "/in/b").Inode;
  // Directories by number: 1 in, 2 in/sub, 3 inner (begins as in does), 4 out, 5 not shown, 6
  // aside (before in).
  const std::unordered_map<std::uint64_t, std::string> directories = {
      {1, d + "/in/"}, {2, d + "/in/sub/"}, {3, d + "/inner/"}, {4, d + "/out/"},
      {5, ""},         {6, d + "/aside/"}};
  struct File {
    std::uint64_t inode;
    std::uint32_t links;
    std::vector<NameRef> names;
  };
  const std::vector<File> whole = {{t, 3, {{4, "t2"}, {2, "t"}, {1, "t3"}}},
                                   {u, 2, {{4, "u"}, {3, "u2"}}},
                                   {b, 2, {{6, "b2"}, {1, "b"}}}};
  const std::vector<std::vector<std::string>> reported = {
      {d + "/in/b", d + "/aside/b2"}, {d + "/in/sub/t", d + "/in/t3", d + "/out/t2"}};
  struct Case {
    const char* why;
    // What is changed of the whole answer: which file, and its names and count.
    std::size_t file;
    std::uint32_t links;
    std::vector<NameRef> names;
    bool stands;
    bool unplaced = false;  // a directory the source could not place
  };
  const Case cases[] = {
      {"every name confirmed", 0, 3, whole[0].names, true},
      {"a file not under the directory is not looked at", 1, 2, {{4, "u"}, {3, "gone"}}, true},
      {"a name the mount does not show", 0, 3, {{5, "t2"}, {2, "t"}, {1, "t3"}}, false},
      {"a directory the source did not place", 0, 3, {{9, "t2"}, {2, "t"}, {1, "t3"}}, false},
      {"a name gone", 0, 3, {{4, "gone"}, {2, "t"}, {1, "t3"}}, false},
      {"another file's name", 0, 3, {{1, "other"}, {2, "t"}, {1, "t3"}}, false},
      {"a directory's name", 0, 3, {{1, "sub"}, {2, "t"}, {1, "t3"}}, false},
      {"a name given twice", 0, 3, {{4, "t2"}, {2, "t"}, {2, "t"}}, false},
      {"fewer names than the count", 0, 3, {{2, "t"}, {1, "t3"}}, false},
      {"a count the file no longer has", 0, 2, {{4, "t2"}, {2, "t"}}, false},
      {"a directory not placed, whatever lies in it", 1, 2, whole[1].names, false, true},
  };
  FileIdentity identity = IdentityOf(NodeOf(d + "/in"));
  for (const Case& c : cases) {
    const std::unique_ptr<ResolvedTarget> target = ResolveTarget(d + "/in", identity);
    ASSERT_NE(target, nullptr);
    EveryLinkedSource aside;
    aside.serves = false;
    EveryLinkedSource told;
    told.every.Directories = directories;
    told.every.Unplaced = c.unplaced;
    for (std::size_t f = 0; f < whole.size(); ++f) {
      const std::vector<NameRef>& names = f == c.file ? c.names : whole[f].names;
      told.every.Files.push_back({whole[f].inode, f == c.file ? c.links : whole[f].links,
                                  told.every.Names.size(),
                                  static_cast<std::uint32_t>(names.size())});
      told.every.Names.insert(told.every.Names.end(), names.begin(), names.end());
    }
    LinkedFiles files;
    EXPECT_EQ(EveryLinkedFileUnder(*target, files, {&aside, &told}), c.stands) << c.why;
    EXPECT_EQ(aside.gathered, 0) << c.why;
    if (c.stands) {
      EXPECT_EQ(ReportedNames(files), reported) << c.why;
      for (const LinkedFiles::File& file : files.Files) {
        EXPECT_EQ(file.Identity.Device, identity.Device) << c.why;
        EXPECT_EQ(file.Identity.LinkCount, file.Names) << c.why;
      }
    }
  }

  // A source that refuses leaves it to the next, and after the last to the walk; a file named
  // as the directory is the walk's.
  const std::unique_ptr<ResolvedTarget> target = ResolveTarget(d + "/in", identity);
  EveryLinkedSource refused;
  refused.gives = false;
  EveryLinkedSource next;
  next.every.Directories = directories;
  next.every.Files.push_back({b, 2, 0, 2});
  next.every.Names = whole[2].names;
  LinkedFiles files;
  ASSERT_TRUE(EveryLinkedFileUnder(*target, files, {&refused, &next}));
  EXPECT_EQ(ReportedNames(files), (std::vector<std::vector<std::string>>{reported[0]}));
  EXPECT_FALSE(EveryLinkedFileUnder(*target, files, {&refused}));
  const std::unique_ptr<ResolvedTarget> file =
      ResolveTarget(d + "/in/b", IdentityOf(NodeOf(d + "/in/b")));
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(EveryLinkedFileUnder(*file, files, {&next}));
}

TEST(KeepConfirmed, TheWalkLooksForWhatAShownNameNoLongerLeadsTo) {
  TempDir dir;
  const std::string& d = dir.Path();
  ASSERT_EQ(mkdir((d + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/covered").c_str(), 0755), 0);
  MakeFile(d + "/a/target");
  MakeFile(d + "/a/other");
  ASSERT_EQ(link((d + "/a/target").c_str(), (d + "/a/second").c_str()), 0);
  ASSERT_EQ(link((d + "/a/target").c_str(), (d + "/covered/hidden").c_str()), 0);
  const std::string deep = LinkAtTheBottom(d, 40, d + "/a/target", "deep");
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  const Node own = NodeOf(d + "/a/target");
  const std::unordered_set<std::string> below = {d + "/covered"};
  struct Case {
    std::vector<std::string> shown;
    std::vector<std::string> kept;
    bool ownFound;
    bool walkForRest;
  };
  const Case cases[] = {
      // Every name leads to the target, the one past the system's path limit too.
      {{d + "/a/target", d + "/a/second", deep},
       {d + "/a/target", d + "/a/second", deep},
       true,
       false},
      // Not shown by this mount (empty) or under another mount: no walk finds it either.
      {{"", d + "/a/target", d + "/covered/hidden"}, {d + "/a/target"}, true, false},
      // Gone, or another file's name now: the name it has now is the walk's to find.
      {{d + "/a/target", d + "/a/renamed"}, {d + "/a/target"}, true, true},
      {{d + "/a/other", d + "/a/second"}, {d + "/a/second"}, false, true},
      {{d + "/a/second", deep + "x"}, {d + "/a/second"}, false, true},
  };
  for (const Case& c : cases) {
    const MountNames kept = KeepConfirmed(c.shown, below, own, d + "/a/target");
    EXPECT_EQ(kept.Names, c.kept);
    EXPECT_EQ(kept.OwnFound, c.ownFound);
    EXPECT_EQ(kept.WalkForRest, c.walkForRest) << c.shown.back();
  }
  // A run of one directory's names is confirmed from it, opened once, at any depth.
  std::vector<std::string> many(150, deep);
  many.resize(300, d + "/a/second");
  const MountNames kept = KeepConfirmed(many, below, own, d + "/a/target");
  EXPECT_EQ(kept.Names, many);
  EXPECT_FALSE(kept.WalkForRest);
  RemoveChain(d, 40, "deep");
}

}  // namespace
}  // namespace marrowby::posix
