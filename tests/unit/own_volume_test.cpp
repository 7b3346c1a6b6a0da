// The file the argument names, and its other names on the volume that holds it: a
// case-sensitive directory, a volume mounted in a folder, a directory link into another
// volume, a substituted drive. Each case runs by the name query and by the walk.
#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

const std::string kMatch = "\r          \r";
const std::string kUnable = "Unable to locate remaining links.\n\n";

std::string Summary(const std::string& path, const char* index, int links) {
  return path + "\n\tIndex:\t" + index + "\n\tLinks:\t" + std::to_string(links) + "\n";
}

// A directory that holds two different files in two cases: the one typed is reported.
TEST(OwnVolume, CaseSensitiveDirectoryOpensTheFileAsTyped) {
  const struct {
    const char* argument;
    const char* index;
  } cases[] = {{"C:\\cs\\T", "0x00000042"}, {"c:\\cs\\t", "0x00000043"}};
  for (const auto& c : cases) {
    MemoryVolume volume;
    volume.MakeCaseSensitive("c:\\cs");
    volume.AddFile("c:\\cs\\T", 0x42);
    volume.AddFile("c:\\cs\\t", 0x43);
    EXPECT_EQ(RunQuiet(volume, {c.argument}), 0);
    EXPECT_EQ(volume.Out, Summary("c:\\cs\\t", c.index, 0)) << c.argument;
  }
}

// Where the typed spelling opens nothing (a directory that may be traversed but not listed finds
// a name only as it is spelt), the printed spelling is the file; where neither opens, the typed
// one's error is reported, under the printed path as ever.
TEST(OwnVolume, PrintedSpellingIsTriedWhereTheTypedOneOpensNothing) {
  const struct {
    const char* argument;
    int code;
    std::string out;
  } cases[] = {
      {"C:\\CS\\IN.TXT", 0,
       Summary("c:\\cs\\in.txt", "0x00000042", 1) + "\nLinking file:\nc:\\o.txt\n"},
      {"C:\\CS\\Gone", 1, "Error opening c:\\cs\\gone:\nAccess is denied.\n\n"},
  };
  for (const auto& c : cases) {
    MemoryVolume volume;
    volume.MakeCaseSensitive("c:\\cs");
    const auto node = volume.AddFile("c:\\cs\\in.txt", 0x42, 2);
    volume.AddName("c:\\o.txt", node);
    volume.NodeAt(node).QueryNames = {"\\cs\\in.txt", "\\o.txt"};
    volume.Fail(Call::Attributes, "C:\\CS\\Gone", 5);
    EXPECT_EQ(RunQuiet(volume, {c.argument}), c.code) << c.argument;
    EXPECT_EQ(volume.Out, c.out) << c.argument;
  }
}

// One file with three names, two of them differing only in case: the other one is printed.
TEST(OwnVolume, CaseSensitiveDirectoryKnowsTheTargetByItsExactName) {
  for (const bool query : {true, false}) {
    MemoryVolume volume;
    volume.NameQuerySupported = query;
    volume.MakeCaseSensitive("c:\\cs");
    const auto node = volume.AddFile("c:\\cs\\T", 0x42, 3);
    volume.AddName("c:\\cs\\t", node);
    volume.AddName("c:\\L", node);
    volume.NodeAt(node).QueryNames = {"\\cs\\T", "\\cs\\t", "\\L"};
    EXPECT_EQ(RunQuiet(volume, {"c:\\cs\\t"}), 0);
    const std::string names =
        query ? "c:\\cs\\T\nc:\\L\n" : "Scanning" + kMatch + "c:\\L\n" + kMatch + "c:\\cs\\T\n";
    EXPECT_EQ(volume.Out, Summary("c:\\cs\\t", "0x00000042", 2) + "\nLinking files:\n" + names)
        << query;
  }
}

// The query's names count from the root of the file's own volume; the walk covers that
// volume, from where it is mounted, where the argument reaches the file through a link.
TEST(OwnVolume, NamesLieUnderTheMountPathOfTheFilesVolume) {
  struct Case {
    const char* label;
    MemoryVolume::NodeId (*build)(MemoryVolume&);  // gives the target
    const char* argument;
    std::vector<std::string> queryNames;
    const char* queried;  // what the query prints
    std::string walked;   // what the walk prints after "Scanning"
  };
  const Case cases[] = {
      {"volume mounted in a folder",
       [](MemoryVolume& v) {
         const auto node = v.AddFile("v:\\dir\\t.txt", 0x42, 2);
         v.AddName("v:\\u.txt", node);
         v.MountFolder("c:\\mnt\\vol", "v:");
         return node;
       },
       "C:\\Mnt\\Vol\\dir\\t.txt",
       {"\\dir\\t.txt", "\\u.txt"},
       "c:\\mnt\\vol\\u.txt\n",
       kMatch + "c:\\mnt\\vol\\u.txt\n"},
      {"directory link into another volume",
       [](MemoryVolume& v) {
         const auto node = v.AddFile("d:\\other\\t.txt", 0x42, 2);
         v.AddName("d:\\u.txt", node);
         v.AddLink("c:\\dl", true, "d:\\other");
         return node;
       },
       "c:\\dl\\t.txt",
       {"\\other\\t.txt", "\\u.txt"},
       "d:\\u.txt\n",
       kMatch + "d:\\u.txt\n"},
      // The substituted drive reaches the file without a link: the walk stays on it, and
      // what lies outside its directory is not found.
      {"substituted drive",
       [](MemoryVolume& v) {
         const auto node = v.AddFile("c:\\data\\t.txt", 0x42, 2);
         v.AddName("c:\\u.txt", node);
         v.Substitute("s:", "c:\\data");
         return node;
       },
       "s:\\t.txt",
       {"\\data\\t.txt", "\\u.txt"},
       "c:\\u.txt\n",
       kUnable},
  };
  for (const Case& c : cases) {
    for (const bool query : {true, false}) {
      MemoryVolume volume;
      volume.NameQuerySupported = query;
      volume.NodeAt(c.build(volume)).QueryNames = c.queryNames;
      EXPECT_EQ(RunQuiet(volume, {c.argument}), 0);
      std::string shown = c.argument;
      LowercaseAscii(shown);
      EXPECT_EQ(volume.Out, Summary(shown, "0x00000042", 1) + "\nLinking file:\n" +
                                (query ? std::string(c.queried) : "Scanning" + c.walked))
          << c.label << (query ? ", by the query" : ", by the walk");
    }
  }
}

}  // namespace
}  // namespace marrowby::testing
