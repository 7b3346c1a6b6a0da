#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

const std::string kClear = "\r           \r";
const std::string kUnable = "Unable to locate remaining links.\n\n";

std::string Summary(const std::string& path, const char* index, int links) {
  return path + "\n\tIndex:\t0x" + index + "\n\tLinks:\t" + std::to_string(links) + "\n";
}

// Several files, and every linked file under a directory, on a volume of either shape, with
// paths written in the Windows shape and shaped on the way.
class SeveralFiles : public ::testing::TestWithParam<Shape> {
 protected:
  std::string P(std::string_view windowsPath) const { return Shaped(GetParam(), windowsPath); }
  MemoryVolume WalkingVolume() const {
    MemoryVolume volume(GetParam());
    volume.NameQuerySupported = false;
    volume.StdoutKindValue = StreamKind::Disk;
    volume.PosixSwitches = GetParam() == Shape::Posix;
    // Both ways of printing --all: each report at once, or held until the walk may wait.
    volume.WalkSaysBeforeWaiting = GetParam() == Shape::Posix;
    return volume;
  }
  // t1: one other name, late; t2: two others, early, and a name past its count that its ended
  // search never finds; and a file of one name.
  void BuildTargets(MemoryVolume& volume) const {
    const auto t1 = volume.AddFile(P("c:\\a\\t1"), 0x41, 2);
    const auto t2 = volume.AddFile(P("c:\\a\\t2"), 0x42, 3);
    volume.AddName(P("c:\\b\\x"), t2);
    volume.AddName(P("c:\\b\\y"), t2);
    volume.AddName(P("c:\\z\\extra"), t2);
    volume.AddName(P("c:\\z\\t1b"), t1);
    volume.AddFile(P("c:\\single"), 0x43);
  }
  std::string Report1() const {
    return Summary(P("c:\\a\\t1"), "00000041", 1) + "\nLinking file:\n" + P("c:\\z\\t1b\n");
  }
  std::string Report2() const {
    return Summary(P("c:\\a\\t2"), "00000042", 2) + "\nLinking files:\n" + P("c:\\b\\x\n") +
           P("c:\\b\\y\n");
  }
};

TEST_P(SeveralFiles, ShareOneWalkAndReportInOrder) {
  MemoryVolume volume = WalkingVolume();
  BuildTargets(volume);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t1"), P("c:\\a\\t2"), P("c:\\missing"), P("c:\\single")}),
            1);
  EXPECT_EQ(volume.Out, Report1() + "\n" + Report2() + "\nError opening " + P("c:\\missing") +
                            ":\nThe system cannot find the file specified.\n\n" +
                            Summary(P("c:\\single"), "00000043", 0));
  EXPECT_EQ(volume.WalksStarted, 1);
  // One listing of each directory, and the walk ends with the last name of the last file.
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{P("c:"), P("c:\\a"), P("c:\\b"), P("c:\\z")}));
}

TEST_P(SeveralFiles, TwoNamesOfOneFileEachListTheOther) {
  MemoryVolume volume = WalkingVolume();
  BuildTargets(volume);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\z\\t1b"), P("c:\\a\\t1")}), 0);
  EXPECT_EQ(volume.Out, Summary(P("c:\\z\\t1b"), "00000041", 1) + "\nLinking file:\n" +
                            P("c:\\a\\t1\n") + "\n" + Report1());
}

TEST_P(SeveralFiles, ProgressOnlyOnATerminalAndNeverInTheReports) {
  MemoryVolume volume = WalkingVolume();
  volume.StdoutKindValue = StreamKind::Console;
  BuildTargets(volume);
  for (int i = 0; i < 1000; ++i) {
    volume.AddFile(P("c:\\b\\n" + std::to_string(i)), 0x1000 + static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(RunQuiet(volume, {P("c:\\single"), P("c:\\a\\t1"), P("c:\\a\\t2")}), 0);
  // t2 is complete in b, but waits for t1 before it; a dot is written after the thousandth
  // file, then both reports in place of the progress line, which the walk's end leaves away.
  EXPECT_EQ(volume.Out, Summary(P("c:\\single"), "00000043", 0) + "Scanning." + kClear + "\n" +
                            Report1() + "\n" + Report2());
}

TEST_P(SeveralFiles, ANameThatCannotBeFoundClosesItsOwnReport) {
  MemoryVolume volume = WalkingVolume();
  BuildTargets(volume);
  volume.AddFile(P("c:\\a\\t4"), 0x44, 2);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t4"), P("c:\\a\\t1")}), 0);
  EXPECT_EQ(volume.Out,
            Summary(P("c:\\a\\t4"), "00000044", 1) + "\nLinking file:\n" + kUnable + Report1());
}

// The POSIX build writes progress only where standard output is a terminal; one file on a
// terminal is as it always was.
TEST_P(SeveralFiles, OneFileShowsProgressOffATerminalOnlyOnWindows) {
  struct Case {
    StreamKind kind;
    bool terminalOnly;
    std::string walked;
  };
  const std::string names = "c:\\b\\x\n";
  const Case cases[] = {
      {StreamKind::Console, true,
       "Scanning" + std::string("\r          \r") + P("c:\\b\\x\n") + kUnable},
      {StreamKind::Disk, true, P("c:\\b\\x\n") + kUnable},
      {StreamKind::Pipe, true, P("c:\\b\\x\n") + kUnable},
      {StreamKind::Disk, false,
       "Scanning" + std::string("\r          \r") + P("c:\\b\\x\n") + kUnable},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.StdoutKindValue = c.kind;
    volume.ProgressOnTerminalOnly = c.terminalOnly;
    volume.AddFile(P("c:\\a\\t"), 0x42, 3);
    volume.AddFile(P("c:\\b\\x"), 0x42);
    EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t")}), 0);
    EXPECT_EQ(volume.Out, Summary(P("c:\\a\\t"), "00000042", 2) + "\nLinking files:\n" + c.walked)
        << static_cast<int>(c.kind) << c.terminalOnly;
  }
}

// The names of every linked file under a directory: t has names inside and outside it, u two
// inside, o none inside (left out), s one name, d a name that cannot be found.
void BuildTree(MemoryVolume& volume) {
  const auto P = [&](std::string_view path) { return volume.Shaped(path); };
  const auto t = volume.AddFile(P("c:\\in\\t"), 0x41, 2);
  const auto u = volume.AddFile(P("c:\\in\\u2"), 0x42, 3);
  volume.AddFile(P("c:\\in\\s"), 0x44, 1);
  const auto d = volume.AddFile(P("c:\\in\\d"), 0x45, 3);
  volume.AddName(P("c:\\in\\sub\\u"), u);
  volume.AddName(P("c:\\out\\t2"), t);
  volume.AddName(P("c:\\out\\o2"), volume.AddFile(P("c:\\out\\o"), 0x43, 2));
  volume.AddName(P("c:\\out\\d2"), d);
  volume.AddName(P("c:\\zz\\u3"), u);
}

TEST_P(SeveralFiles, EveryLinkedFileUnderADirectory) {
  MemoryVolume volume = WalkingVolume();
  BuildTree(volume);
  const std::string all = GetParam() == Shape::Posix ? "--all" : "/ALL";
  EXPECT_EQ(RunQuiet(volume, {all, P("c:\\in")}), 0);
  // Each report as its file's last name is found; those left incomplete at the walk's end.
  EXPECT_EQ(volume.Out, Summary(P("c:\\in\\t"), "00000041", 1) + "\nLinking file:\n" +
                            P("c:\\out\\t2\n") + "\n" + Summary(P("c:\\in\\u2"), "00000042", 2) +
                            "\nLinking files:\n" + P("c:\\in\\sub\\u\n") + P("c:\\zz\\u3\n") +
                            "\n" + Summary(P("c:\\in\\d"), "00000045", 2) + "\nLinking files:\n" +
                            P("c:\\out\\d2\n") + kUnable);
  EXPECT_EQ(volume.WalksStarted, 1);
}

// A name met, then moved into a directory still to come and met again there, or listed twice,
// counts once: the names counted are looked at again before a file's search ends, so that the
// name that never moved is found too, for several files and for every linked file alike.
TEST_P(SeveralFiles, ANameMetTwiceCountsOnceForEveryFile) {
  const struct {
    const char* label;
    void (*change)(MemoryVolume&);
    const char* again;  // the second name met for the first
  } changes[] = {
      {"moved ahead of the walk",
       [](MemoryVolume& v) {
         v.OnListing[v.Shaped("c:\\b")] = [](MemoryVolume& w) {
           w.Rename(w.Shaped("c:\\a\\v"), w.Shaped("c:\\b\\v"));
         };
       },
       "c:\\b\\v\n"},
      {"listed twice", [](MemoryVolume& v) { v.ListAgain(v.Shaped("c:\\a\\v")); }, "c:\\a\\v\n"},
  };
  const std::string all = GetParam() == Shape::Posix ? "--all" : "-all";
  const struct {
    std::vector<std::string> args;
    bool alone;  // the report of a\t alone, not headed by a\t and beside u's
  } runs[] = {{{P("c:\\a\\t"), P("c:\\u")}, true}, {{all, P("c:\\a")}, false}};
  for (const auto& change : changes) {
    for (const auto& run : runs) {
      MemoryVolume volume = WalkingVolume();
      const auto t = volume.AddFile(P("c:\\a\\t"), 0x42, 3);
      volume.AddName(P("c:\\a\\v"), t);
      volume.AddDirectory(P("c:\\b"));
      volume.AddName(P("c:\\z\\s"), t);
      volume.AddFile(P("c:\\u"), 0x43);
      change.change(volume);
      EXPECT_EQ(RunQuiet(volume, run.args), 0) << change.label << " " << run.args[0];
      const std::string report = Summary(P("c:\\a\\t"), "00000042", 2) + "\nLinking files:\n" +
                                 P("c:\\a\\v\n") + P(change.again) + P("c:\\z\\s\n");
      std::string expected = report;
      if (run.alone) {
        expected += '\n';
        expected += Summary(P("c:\\u"), "00000043", 0);
      }
      EXPECT_EQ(volume.Out, expected) << change.label << " " << run.args[0];
    }
  }
}

// A file met again under the directory after its report was printed (a name moved, or a link
// made, into a directory the walk comes to later): its report stands as printed, no second one
// follows, and the files after it are reported as ever, with many reports between too.
TEST_P(SeveralFiles, AFileMetAgainAfterItsReportStartsNoOther) {
  const struct {
    const char* label;
    void (*change)(MemoryVolume&, MemoryVolume::NodeId);
  } changes[] = {
      {"moved ahead of the walk",
       [](MemoryVolume& v, MemoryVolume::NodeId) {
         v.OnListing[v.Shaped("c:\\a\\sub")] = [](MemoryVolume& w) {
           w.Rename(w.Shaped("c:\\a\\v"), w.Shaped("c:\\a\\sub\\v"));
         };
       }},
      {"linked ahead of the walk",
       [](MemoryVolume& v, MemoryVolume::NodeId t) {
         v.OnListing[v.Shaped("c:\\a\\sub")] = [t](MemoryVolume& w) {
           w.NodeAt(t).Links = 3;
           w.AddName(w.Shaped("c:\\a\\sub\\w"), t);
         };
       }},
  };
  const std::string nul(1, '\0');
  const std::string all = GetParam() == Shape::Posix ? "--all" : "-all";
  const struct {
    bool null;
    int between;  // files of two names reported after the first and before the change
  } runs[] = {{false, 0}, {false, 1500}, {true, 0}};
  for (const auto& change : changes) {
    for (const auto& run : runs) {
      if (run.null && GetParam() != Shape::Posix) {
        continue;
      }
      MemoryVolume volume = WalkingVolume();
      const auto t = volume.AddFile(P("c:\\a\\t"), 0x42, 2);
      volume.AddName(P("c:\\a\\v"), t);
      std::string expected =
          run.null ? P("c:\\a\\t") + nul + P("c:\\a\\v") + nul + nul
                   : Summary(P("c:\\a\\t"), "00000042", 1) + "\nLinking file:\n" + P("c:\\a\\v\n");
      for (int i = 0; i < run.between; ++i) {
        const std::string name = P("c:\\a\\f" + std::to_string(i));
        const auto index = 0x1000 + static_cast<std::uint64_t>(i);
        volume.AddName(name + "-", volume.AddFile(name, index, 2));
        char shown[16];
        std::snprintf(shown, sizeof shown, "%08X", static_cast<unsigned>(index));
        expected += '\n';
        expected += Summary(name, shown, 1) + "\nLinking file:\n" + name + "-\n";
      }
      volume.AddName(P("c:\\z\\p2"), volume.AddFile(P("c:\\a\\sub\\p"), 0x43, 2));
      change.change(volume, t);
      std::vector<std::string> args = {all, P("c:\\a")};
      if (run.null) {
        args.insert(args.begin(), "-0");
      }
      EXPECT_EQ(RunQuiet(volume, args), 0) << change.label << run.null;
      if (!run.null) {
        expected += '\n';
      }
      expected += run.null ? P("c:\\a\\sub\\p") + nul + P("c:\\z\\p2") + nul + nul
                           : Summary(P("c:\\a\\sub\\p"), "00000043", 1) + "\nLinking file:\n" +
                                 P("c:\\z\\p2\n");
      EXPECT_TRUE(volume.Out == expected)
          << change.label << run.between << "\n"
          << volume.Out.substr(volume.Out.size() - std::min<std::size_t>(volume.Out.size(), 300));
    }
  }
}

// Where the walk says before it may wait, --all holds the reports and the looks at their names
// until then: each report printed in order and handed over before the next listing is read,
// not one write a report; a name met again meanwhile has the looks made first.
TEST(EveryLinkedFile, HeldUntilTheWalkMayWait) {
  MemoryVolume volume(Shape::Posix);
  volume.NameQuerySupported = false;
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Pipe;
  volume.WalkSaysBeforeWaiting = true;
  const auto a = volume.AddFile("/in/a", 0x41, 2);
  volume.AddName("/in/a2", a);
  const auto b = volume.AddFile("/in/b", 0x42, 2);
  volume.AddName("/in/b2", b);
  const auto c = volume.AddFile("/in/c", 0x43, 2);
  volume.AddName("/z/c2", c);
  const std::string reportA = Summary("/in/a", "00000041", 1) + "\nLinking file:\n/in/a2\n";
  const std::string reportB = Summary("/in/b", "00000042", 1) + "\nLinking file:\n/in/b2\n";
  const std::string reportC = Summary("/in/c", "00000043", 1) + "\nLinking file:\n/z/c2\n";
  EXPECT_EQ(RunQuiet(volume, {"--all", "/in"}), 0);
  EXPECT_EQ(volume.Out, reportA + "\n" + reportB + "\n" + reportC);
  // The root, /in, then /z: a and b wait for the listing of /z, c for the walk's end.
  EXPECT_EQ(volume.WalkWaits, (std::vector<std::size_t>{0, 0, 0}));
  const std::size_t both = reportA.size() + 1 + reportB.size();
  EXPECT_EQ(volume.OutFlushes, (std::vector<std::size_t>{0, 0, both, volume.Out.size()}));
  EXPECT_EQ(volume.LookedAgain, (std::vector<std::string>{"/in/a", "/in/b", "/in/c"}));
}

// A name listed twice runs a file's count out before the walk may wait, and its last name
// comes after it in the same listing: the looks are made at once, the repeat counts once, and
// the file's report waits for its real last name.
TEST(EveryLinkedFile, MetAgainWhileHeldForItsLooks) {
  MemoryVolume volume(Shape::Posix);
  volume.NameQuerySupported = false;
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Pipe;
  volume.WalkSaysBeforeWaiting = true;
  const auto t = volume.AddFile("/in/t", 0x41, 3);
  volume.AddName("/in/v", t);
  volume.ListAgain("/in/v");
  volume.AddName("/in/w", t);
  EXPECT_EQ(RunQuiet(volume, {"--all", "/in"}), 0);
  EXPECT_EQ(volume.Out,
            Summary("/in/t", "00000041", 2) + "\nLinking files:\n/in/v\n/in/v\n/in/w\n");
  EXPECT_EQ(volume.LookedAgain, (std::vector<std::string>{"/in/t", "/in/v", "/in/t", "/in/v"}));
}

// A count that holds names that are no links (separate short names): a file left with one name
// has no report, and one left with two reports the one other name, complete.
TEST_P(SeveralFiles, EveryLinkedFileCountsOnlyItsRealNames) {
  MemoryVolume volume = WalkingVolume();
  volume.NamesNotLinks[P("c:\\in\\alone")] = 1;
  volume.AddFile(P("c:\\in\\alone"), 0x51, 2);
  const auto pair = volume.AddFile(P("c:\\in\\pair"), 0x52, 3);
  volume.AddName(P("c:\\out\\pair2"), pair);
  volume.NamesNotLinks[P("c:\\out\\pair2")] = 1;
  const std::string all = GetParam() == Shape::Posix ? "--all" : "-all";
  EXPECT_EQ(RunQuiet(volume, {all, P("c:\\in")}), 0);
  EXPECT_EQ(volume.Out, Summary(P("c:\\in\\pair"), "00000052", 1) + "\nLinking file:\n" +
                            P("c:\\out\\pair2\n"));
}

TEST_P(SeveralFiles, EveryLinkedFileOfAFileIsItsOwn) {
  MemoryVolume volume = WalkingVolume();
  BuildTree(volume);
  const std::string all = GetParam() == Shape::Posix ? "--all" : "-all";
  EXPECT_EQ(RunQuiet(volume, {all, P("c:\\out\\t2")}), 0);
  EXPECT_EQ(volume.Out,
            Summary(P("c:\\out\\t2"), "00000041", 1) + "\nLinking file:\n" + P("c:\\in\\t\n"));
  EXPECT_EQ(RunQuiet(volume, {all, P("c:\\nothing")}), 1);
}

// Megabytes of names that pass through, a few held long among them: the blocks they lie in are
// packed as the walk goes, and every name is printed as it was found.
TEST_P(SeveralFiles, NamesHeldLongAreKeptWhole) {
  MemoryVolume volume = WalkingVolume();
  std::vector<std::string> early;
  std::vector<std::string> late;
  for (const char* directory : {"c:\\a", "c:\\z"}) {
    volume.AddDirectory(P(directory));
  }
  for (int i = 0; i < 6000; ++i) {
    const std::string name = std::to_string(i) + std::string(1000, 'n');
    const std::string first = P("c:\\a\\" + name);
    // Every fiftieth file's other name comes at the walk's end, the rest's right after it.
    const std::string other = P((i % 50 == 0 ? "c:\\z\\" : "c:\\a\\") + name + "-");
    volume.AddName(other, volume.AddFile(first, 0x1000 + static_cast<std::uint64_t>(i), 2));
    char index[16];
    std::snprintf(index, sizeof index, "%08X", 0x1000 + i);
    (i % 50 == 0 ? late : early)
        .push_back(Summary(first, index, 1) + "\nLinking file:\n" + other + "\n");
  }
  std::string expected;
  for (const std::vector<std::string>* reports : {&early, &late}) {
    for (const std::string& report : *reports) {
      expected += (expected.empty() ? "" : "\n") + report;
    }
  }
  EXPECT_EQ(RunQuiet(volume, {GetParam() == Shape::Posix ? "--all" : "-all", P("c:\\a")}), 0);
  EXPECT_TRUE(volume.Out == expected) << volume.Out.substr(0, 300);
}

// Where the walk has no room left for the names held: what was printed stands, each report
// whole, and the run ends there with the message and exit code 1.
TEST_P(SeveralFiles, NamesThatRunOutOfMemoryEndTheRunWithWhatWasPrinted) {
  MemoryVolume volume = WalkingVolume();
  for (const char* directory : {"c:\\a", "c:\\z"}) {
    volume.AddDirectory(P(directory));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::to_string(i) + std::string(1000, 'n');
    // Every tenth file's other name comes at the walk's end, held till then.
    const std::string other = P((i % 10 == 0 ? "c:\\z\\" : "c:\\a\\") + name + "-");
    volume.AddName(other, volume.AddFile(P("c:\\a\\" + name), 0x1000 + i, 2));
  }
  const std::vector<std::string> all = {GetParam() == Shape::Posix ? "--all" : "-all", P("c:\\a")};
  ASSERT_EQ(RunQuiet(volume, all), 0);
  const std::string whole = volume.Out;
  ASSERT_GT(volume.MostHeld, 0u);
  volume.MemoryForHolding = volume.MostHeld - 1;
  volume.Out.clear();
  EXPECT_EQ(RunQuiet(volume, all), 1);
  EXPECT_EQ(volume.Err, "marrowby: out of memory\n");
  EXPECT_FALSE(volume.Out.empty());
  EXPECT_LT(volume.Out.size(), whole.size());
  EXPECT_TRUE(whole.starts_with(volume.Out)) << volume.Out.substr(volume.Out.size() - 200);
  // It ends where a report ends: the next begins after the empty line between two.
  EXPECT_EQ(whole.substr(volume.Out.size(), 2), "\n" + P("c:\\a\\").substr(0, 1));
}

// Names of about a block's length and longer, each held while short ones pass by.
TEST_P(SeveralFiles, NamesOfABlockAndLongerAreKeptWhole) {
  MemoryVolume volume = WalkingVolume();
  for (const char* directory : {"c:\\a", "c:\\z"}) {
    volume.AddDirectory(P(directory));
  }
  const std::size_t head = P("c:\\a\\").size();
  std::string passed;
  std::string held;
  std::uint32_t index = 0x60;
  for (const std::size_t length : {65534, 65535, 65536, 70000}) {
    const std::string first = P("c:\\a\\") + std::string(length - head, 'n');
    const std::string other = P("c:\\z\\" + std::to_string(length));
    volume.AddName(other, volume.AddFile(first, index, 2));
    const std::string passing = P("c:\\a\\p" + std::to_string(length));
    volume.AddName(passing + "-", volume.AddFile(passing, index + 1, 2));
    char shown[2][16];
    std::snprintf(shown[0], sizeof shown[0], "%08X", index);
    std::snprintf(shown[1], sizeof shown[1], "%08X", index + 1);
    passed += Summary(passing, shown[1], 1) + "\nLinking file:\n" + passing + "-\n\n";
    if (!held.empty()) {
      held += "\n";
    }
    held += Summary(first, shown[0], 1) + "\nLinking file:\n" + other + "\n";
    index += 2;
  }
  EXPECT_EQ(RunQuiet(volume, {GetParam() == Shape::Posix ? "--all" : "-all", P("c:\\a")}), 0);
  EXPECT_TRUE(volume.Out == passed + held)
      << volume.Out.size() << " bytes, not " << (passed + held).size();
}

INSTANTIATE_TEST_SUITE_P(BothShapes, SeveralFiles, ::testing::Values(Shape::Windows, Shape::Posix),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                           return shape.param == Shape::Posix ? "Posix" : "Windows";
                         });

// NUL-separated records: the file's path, its other names, an empty name; nothing else on
// standard output, and exit codes that tell a list that may miss names.
TEST(NullSeparated, RecordsAndExitCodes) {
  const std::string nul(1, '\0');
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string t = "/a/t" + nul + "/b/new\nline" + nul + nul;
  const std::string missing =
      "Error opening /missing:\nThe system cannot find the file specified.\n\n";
  const Case cases[] = {
      {"one file", {"-0", "/a/t"}, 0, t, ""},
      {"one name", {"--null", "/single"}, 0, "/single" + nul + nul, ""},
      {"a name not found", {"-0", "/a/u"}, 2, "/a/u" + nul + "/b/u2" + nul + nul, ""},
      {"a file not opened", {"-0", "/missing", "/a/t"}, 1, t, missing},
      {"both", {"-0", "/a/u", "/missing"}, 2, "/a/u" + nul + "/b/u2" + nul + nul, missing},
      {"every linked file",
       {"-0", "--all", "/a"},
       2,
       "/a/t" + nul + "/b/new\nline" + nul + nul + "/a/u" + nul + "/b/u2" + nul + nul,
       ""},
      {"the default keeps 0",
       {"/a/u"},
       0,
       Summary("/a/u", "00000042", 2) + "\nLinking files:\n/b/u2\n" + kUnable,
       ""},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.NameQuerySupported = false;
    volume.PosixSwitches = true;
    volume.ProgressOnTerminalOnly = true;
    volume.StdoutKindValue = StreamKind::Pipe;
    volume.AddName("/b/new\nline", volume.AddFile("/a/t", 0x41, 2));
    volume.AddName("/b/u2", volume.AddFile("/a/u", 0x42, 3));
    volume.AddFile("/single", 0x43);
    EXPECT_EQ(RunQuiet(volume, c.args), c.code) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err, c.err) << c.label;
  }
  // The banner goes to standard error, even where standard output is a pipe.
  MemoryVolume volume(Shape::Posix);
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Pipe;
  volume.AddFile("/single", 0x43);
  EXPECT_EQ(RunWith(volume, {"-0", "/single"}), 0);
  EXPECT_EQ(volume.Out, "/single" + nul + nul);
  EXPECT_EQ(volume.Err,
            "\nMarrowby v1.1 - Locate file hard links\nCopyright line\nCompany line\n\n");
}

// The files that can be taken without waiting for the list are taken ahead, resolved, and the
// platform told of them at once, before the first of them is opened; the reports are as ever.
TEST(FilesTakenAhead, ThePlatformIsToldOfEachBatchBeforeItsFilesAreOpened) {
  const std::string list("/single\0/a/t\0/other\0", 20);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::size_t piece;
    std::vector<std::pair<std::vector<std::string>, std::size_t>> told;
  };
  const std::vector<std::string> all = {"/single", "/a/t", "/other"};
  const Case cases[] = {
      {"the command line's files", {"/single", "/a/t", "/other"}, 64 * 1024, {{all, 0}}},
      {"a list read whole", {"--files0-from=l"}, 64 * 1024, {{all, 0}}},
      // Read 14 bytes at a time: a name is taken ahead only once it is read, the rest waits.
      {"a list read in pieces", {"--files0-from=l"}, 14, {{{"/single", "/a/t"}, 0}}},
      {"one file", {"/a/t"}, 64 * 1024, {}},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.NameQuerySupported = false;
    volume.PosixSwitches = true;
    volume.StdoutKindValue = StreamKind::Disk;
    volume.AddName("/b/t2", volume.AddFile("/a/t", 0x41, 2));
    volume.AddFile("/single", 0x43);
    volume.AddFile("/other", 0x44);
    volume.Lists["l"] = list;
    volume.ListPiece = c.piece;
    RunQuiet(volume, c.args);
    EXPECT_EQ(volume.ReadAheads, c.told) << c.label;
  }
}

// Where the metadata names every linked file under the directory, its reports are printed in
// its order, each whole, and nothing is walked; where it refuses, the walk's reports, as always.
TEST(EveryLinkedFileFromMetadata, ReportsInItsOrderOrTheWalkStandsIn) {
  const std::string nul(1, '\0');
  LinkedFiles given;
  const auto add = [&](std::uint64_t index, const std::vector<std::string>& names) {
    FileIdentity identity;
    identity.FileIndex = index;
    identity.LinkCount = static_cast<std::uint32_t>(names.size());
    given.Files.push_back({identity, given.Ends.size(), identity.LinkCount});
    for (const std::string& name : names) {
      given.Text += name;
      given.Ends.push_back(given.Text.size());
    }
  };
  add(0x500000042, {"/in/a", "/in/sub/b", "/out/c"});
  add(0x41, {"/in/t", "/out/t2"});
  const std::string reports = Summary("/in/a", "00000042", 2) +
                              "\nLinking files:\n/in/sub/b\n/out/c\n\n" +
                              Summary("/in/t", "00000041", 1) + "\nLinking file:\n/out/t2\n";
  const std::string walked = Summary("/in/t", "00000041", 1) + "\nLinking file:\n/out/t2\n";
  struct Case {
    const char* label;
    bool answers;
    std::vector<std::string> args;
    std::string out;
    int walks;
  };
  const Case cases[] = {
      {"from the metadata", true, {"--all", "/in"}, reports, 0},
      {"null-separated",
       true,
       {"-0", "--all", "/in"},
       "/in/a" + nul + "/in/sub/b" + nul + "/out/c" + nul + nul + "/in/t" + nul + "/out/t2" + nul +
           nul,
       0},
      {"refused: the walk", false, {"--all", "/in"}, walked, 1},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.NameQuerySupported = false;
    volume.PosixSwitches = true;
    volume.ProgressOnTerminalOnly = true;
    volume.StdoutKindValue = StreamKind::Pipe;
    volume.AddName("/out/t2", volume.AddFile("/in/t", 0x41, 2));
    volume.MetadataAnswers = c.answers;
    volume.Metadata = given;
    EXPECT_EQ(RunQuiet(volume, c.args), 0) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err, "") << c.label;
    EXPECT_EQ(volume.WalksStarted, c.walks) << c.label;
    EXPECT_EQ(volume.MetadataAsked, std::vector<std::string>{"/in"}) << c.label;
  }
  // A directory that cannot be opened is reported before any metadata is asked.
  MemoryVolume volume(Shape::Posix);
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Pipe;
  volume.MetadataAnswers = true;
  volume.Metadata = given;
  EXPECT_EQ(RunQuiet(volume, {"--all", "/missing"}), 1);
  EXPECT_EQ(volume.Out, "Error opening /missing:\nThe system cannot find the file specified.\n\n");
  EXPECT_TRUE(volume.MetadataAsked.empty());
}

// Every linked file under a directory the walk could not wholly read: a file there may have
// had no record at all, so with -0 the exit code says the list may be incomplete. A directory
// the walk never needed to come to DIR, or the default output, keeps its code.
TEST(NullSeparated, EveryLinkedFileUnderADirectoryNotReadIsIncomplete) {
  const std::string nul(1, '\0');
  const std::string t = "/p/d/t" + nul + "/p/e/t2" + nul + nul;
  const std::string x = "/p/d/sub/x" + nul + "/p/e/x2" + nul + nul;
  const std::string denied = ": Access is denied.\n";
  struct Case {
    const char* label;
    const char* unread;
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"every directory read", nullptr, {"-0", "--all", "/p/d"}, 0, t + x},
      {"the directory itself", "/p/d", {"-0", "--all", "/p/d"}, 2, ""},
      {"a directory under it", "/p/d/sub", {"-0", "--all", "/p/d"}, 2, t},
      {"a directory on the way to it", "/p", {"-0", "--all", "/p/d"}, 2, ""},
      {"the walk's root", "/", {"-0", "--all", "/p/d"}, 2, ""},
      {"a file's directory", "/p/d", {"-0", "--all=/p/d/t"}, 2, ""},
      {"elsewhere", "/q", {"-0", "--all", "/p/d"}, 0, t + x},
      {"a sibling that begins alike", "/p/dd", {"-0", "--all", "/p/d"}, 0, t + x},
      {"the default output",
       "/p/d/sub",
       {"--all", "/p/d"},
       0,
       Summary("/p/d/t", "00000041", 1) + "\nLinking file:\n/p/e/t2\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.NameQuerySupported = false;
    volume.PosixSwitches = true;
    volume.ProgressOnTerminalOnly = true;
    volume.StdoutKindValue = StreamKind::Pipe;
    // Walked first, so that the walk comes to it before it ends.
    volume.AddFile("/q/other", 0x45);
    volume.AddFile("/p/dd/other", 0x46);
    volume.AddName("/p/e/t2", volume.AddFile("/p/d/t", 0x41, 2));
    volume.AddName("/p/e/x2", volume.AddFile("/p/d/sub/x", 0x44, 2));
    if (c.unread != nullptr) {
      volume.Fail(Call::Open, c.unread, 5);
    }
    EXPECT_EQ(RunQuiet(volume, c.args), c.code) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err,
              c.unread == nullptr ? "" : "marrowby: cannot read " + std::string(c.unread) + denied)
        << c.label;
  }
}

// A path no directory lists that reaches a file beside its own name (an NTFS stream's,
// "NAME:STREAM"): the name beside it is another, not the target's own, and the walk goes on to
// the last; alone, with -0 and among several files alike.
TEST(UnlistedPath, EveryNameOfAStreamsFileIsAnother) {
  const std::string nul(1, '\0');
  const std::string report = Summary("/a/t:s", "00000041", 2) + "\nLinking files:\n/a/t\n/z/u\n";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"alone", {"/a/t:s"}, report},
      {"null-separated", {"-0", "/a/t:s"}, "/a/t:s" + nul + "/a/t" + nul + "/z/u" + nul + nul},
      {"among several", {"/a/t:s", "/single"}, report + "\n" + Summary("/single", "00000043", 0)},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.NameQuerySupported = false;
    volume.PosixSwitches = true;
    volume.ProgressOnTerminalOnly = true;
    volume.StdoutKindValue = StreamKind::Pipe;
    const auto t = volume.AddFile("/a/t", 0x41, 2);
    volume.AddName("/z/u", t);
    volume.AddNameless("/a/t:s", t);
    volume.AddFile("/single", 0x43);
    EXPECT_EQ(RunQuiet(volume, c.args), 0) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err, "") << c.label;
  }
}

TEST(FilesFromAList, EachNameEndedByANul) {
  MemoryVolume volume(Shape::Posix);
  volume.NameQuerySupported = false;
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Disk;
  volume.AddName("/b/new\nline", volume.AddFile("/a/t", 0x41, 2));
  volume.AddFile("/single", 0x43);
  volume.Lists["-"] = std::string("/single\0/a/t\0", 13);
  volume.Lists["last"] = std::string("/single\0/a/t", 12);
  const std::string out = Summary("/single", "00000043", 0) + "\n" +
                          Summary("/a/t", "00000041", 1) + "\nLinking file:\n/b/new\nline\n";
  EXPECT_EQ(RunQuiet(volume, {"--files0-from=-"}), 0);
  EXPECT_EQ(volume.Out, out);
  volume.Out.clear();
  EXPECT_EQ(RunQuiet(volume, {"--files0-from", "last"}), 0);
  EXPECT_EQ(volume.Out, out);
  volume.Out.clear();
  EXPECT_EQ(RunQuiet(volume, {"--files0-from=none"}), 1);
  EXPECT_EQ(volume.Out, "");
  EXPECT_EQ(volume.Err, "marrowby: cannot read none: The system cannot find the file specified.\n");
}

// A list is read as its files are reported: a report no walk holds up is printed before the
// list's next bytes are read, and a name cut by any read is still one name.
TEST(FilesFromAList, ReadAsTheReportsUseIt) {
  MemoryVolume volume(Shape::Posix);
  volume.NameQuerySupported = false;
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Disk;
  volume.AddName("/b/t2", volume.AddFile("/a/t", 0x41, 2));
  volume.AddFile("/single", 0x43);
  volume.AddFile("/other", 0x44);
  volume.Lists["l"] = std::string("/single\0/a/t\0/other\0", 20);
  const std::string single = Summary("/single", "00000043", 0);
  const std::string out = single + "\n" + Summary("/a/t", "00000041", 1) +
                          "\nLinking file:\n/b/t2\n\n" + Summary("/other", "00000044", 0);
  for (const std::size_t piece : {1, 2, 7, 8, 9, 64 * 1024}) {
    volume.Out.clear();
    volume.ListReads.clear();
    volume.ListPiece = piece;
    EXPECT_EQ(RunQuiet(volume, {"--files0-from=l"}), 0) << piece;
    EXPECT_EQ(volume.Out, out) << piece;
    if (piece < 20) {
      // /single is printed before the rest of the list is read; /other waits for /a/t's walk.
      EXPECT_EQ(volume.ListReads.back(), single.size()) << piece;
    }
  }
}

// Reports on a file or a pipe go out in large writes, except where the list's next read would
// wait for its writer: what was printed is handed over first.
TEST(FilesFromAList, PrintedHandedOverBeforeWaitingForTheWriter) {
  MemoryVolume volume(Shape::Posix);
  volume.PosixSwitches = true;
  volume.StdoutKindValue = StreamKind::Pipe;
  volume.AddFile("/single", 0x43);
  volume.AddFile("/other", 0x44);
  volume.Lists["l"] = std::string("/single\0/other\0", 15);
  volume.ListPiece = 8;
  const std::string single = Summary("/single", "00000043", 0);
  const std::string out = single + "\n" + Summary("/other", "00000044", 0);
  struct Case {
    bool waits;
    std::vector<std::size_t> flushes;
  } cases[] = {
      // All of it left to the program's end.
      {false, {}},
      // Before the first read nothing was printed; before the last, /other was too.
      {true, {0, single.size(), out.size()}},
  };
  for (const Case& c : cases) {
    volume.Out.clear();
    volume.OutFlushes.clear();
    volume.ListWaits = c.waits;
    EXPECT_EQ(RunQuiet(volume, {"--files0-from=l"}), 0) << c.waits;
    EXPECT_EQ(volume.Out, out) << c.waits;
    EXPECT_EQ(volume.OutFlushes, c.flushes) << c.waits;
  }
}

// A run of NULs holds empty names, each reported as the empty argument is; a list that breaks
// off, or holds a name longer than any path, ends the run after the names before it.
TEST(FilesFromAList, EmptyNamesAndAListThatStopsShort) {
  const std::string tooLong(kLongestListedName + 1, 'x');
  const std::string longest = "/" + std::string(kLongestListedName - 1, 'x');
  const std::string single = Summary("/single", "00000043", 0);
  const std::string empty = "Error opening :\nThe system cannot find the file specified.\n\n";
  struct Case {
    const char* label;
    std::string list;
    std::uint32_t failure;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"empty names",
       std::string("\0/single\0\0", 10),
       0,
       {},
       1,
       empty + single + "\n" + empty,
       ""},
      {"one NUL", std::string("\0", 1), 0, {}, 1, empty, ""},
      {"nothing", "", 0, {}, 0, "", ""},
      {"empty names, -0",
       std::string("\0/single\0", 9),
       0,
       {"-0"},
       1,
       std::string("/single\0\0", 9),
       empty},
      {"a read fails",
       std::string("/single\0/sing", 13),
       5,
       {},
       1,
       single,
       "marrowby: cannot read l: Access is denied.\n"},
      {"a read fails, -0",
       std::string("/single\0", 8),
       5,
       {"-0"},
       1,
       std::string("/single\0\0", 9),
       "marrowby: cannot read l: Access is denied.\n"},
      {"a name too long",
       "/single" + std::string(1, '\0') + tooLong + std::string(1, '\0'),
       0,
       {},
       1,
       single,
       "marrowby: cannot read l: a name longer than 1048576 bytes\n"},
      {"a name too long without its NUL",
       "/single" + std::string(1, '\0') + tooLong,
       0,
       {},
       1,
       single,
       "marrowby: cannot read l: a name longer than 1048576 bytes\n"},
      {"the longest name",
       longest,
       0,
       {},
       1,
       "Error opening " + longest + ":\nThe system cannot find the file specified.\n\n",
       ""},
  };
  for (const Case& c : cases) {
    MemoryVolume volume(Shape::Posix);
    volume.PosixSwitches = true;
    volume.StdoutKindValue = StreamKind::Disk;
    volume.Fail(Call::FullPath, "", 2);
    volume.AddFile("/single", 0x43);
    volume.Lists["l"] = c.list;
    if (c.failure != 0) {
      volume.ListFailures["l"] = c.failure;
    }
    std::vector<std::string> args = c.args;
    args.push_back("--files0-from=l");
    EXPECT_EQ(RunQuiet(volume, args), c.code) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err, c.err) << c.label;
  }
}

// Past what the reports may hold, the walks run for the files taken so far and the next files
// get walks of their own: slower, with the same bytes.
TEST(FilesFromAList, HeldReportsBoundedByWalkingSooner) {
  MemoryVolume volume(Shape::Posix);
  volume.NameQuerySupported = false;
  volume.StdoutKindValue = StreamKind::Disk;
  const auto t1 = volume.AddFile("/a/t1", 0x41, 2);
  const auto t2 = volume.AddFile("/a/t2", 0x42, 3);
  volume.AddFile("/single", 0x43);
  volume.AddName("/b/x", t2);
  volume.AddName("/z/y", t2);
  volume.AddName("/z/t1b", t1);
  const std::vector<std::string> files = {"/a/t1", "/single", "/a/t2", "/missing", "/a/t1"};
  const std::string t1Report = Summary("/a/t1", "00000041", 1) + "\nLinking file:\n/z/t1b\n";
  const std::string out = t1Report + "\n" + Summary("/single", "00000043", 0) + "\n" +
                          Summary("/a/t2", "00000042", 2) + "\nLinking files:\n/b/x\n/z/y\n\n" +
                          "Error opening /missing:\nThe system cannot find the file specified."
                          "\n\n" +
                          t1Report;
  struct Case {
    std::size_t held;
    int walks;
  } cases[] = {{kHeldForWalks, 1}, {1, 3}};
  for (const Case& c : cases) {
    volume.Out.clear();
    volume.WalksStarted = 0;
    ReportOptions options;
    options.HeldForWalks = c.held;
    Platform system = volume.System();
    EXPECT_EQ(ReportFiles(system, files, options), 1) << c.held;
    EXPECT_EQ(volume.Out, out) << c.held;
    EXPECT_EQ(volume.WalksStarted, c.walks) << c.held;
  }
}

// What a name query could not give, and a count that holds names that are no links, are left
// to the walk the files share: the names printed are not printed again, and each file's search
// ends at its real last name.
TEST(SeveralFilesShared, QueryRestAndNamesThatAreNoLinksOnTheSharedWalk) {
  MemoryVolume volume;
  volume.StdoutKindValue = StreamKind::Disk;
  volume.NameQueryMayLeaveOut = true;
  volume.NameQueryWalksForRest = true;
  const auto t1 = volume.AddFile("c:\\a\\t1", 0x41, 3);
  volume.NodeAt(t1).QueryNames = {"\\a\\t1", "\\b\\x"};
  volume.AddName("c:\\b\\x", t1);
  volume.AddName("c:\\b\\y", t1);
  volume.AddName("c:\\z\\past", t1);
  // t2 counts a name that is no link of its own beside x2: the walk ends there.
  const auto t2 = volume.AddFile("c:\\a\\t2", 0x42, 3);
  volume.NodeAt(t2).QueryNames = {"\\a\\t2"};
  volume.AddName("c:\\b\\x2", t2);
  volume.AddName("c:\\z\\past2", t2);
  volume.NamesNotLinks["c:\\b\\x2"] = 1;
  EXPECT_EQ(RunQuiet(volume, {"c:\\a\\t1", "c:\\a\\t2"}), 0);
  EXPECT_EQ(volume.Out, Summary("c:\\a\\t1", "00000041", 2) + "\nLinking files:\nc:\\b\\x\n" +
                            "c:\\b\\y\n\n" + Summary("c:\\a\\t2", "00000042", 2) +
                            "\nLinking files:\nc:\\b\\x2\n");
  EXPECT_EQ(volume.WalksStarted, 1);
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{"c:", "c:\\a", "c:\\b"}));
}

// A relative argument keeps the current directory's drive letter as the system gave it, a typed
// one is lowered: "M:" and "m:" are one drive, walked once, and each file's names begin as its
// own walk would begin them.
TEST(SeveralFilesShared, OneDriveSpeltInTwoCasesIsWalkedOnce) {
  MemoryVolume volume;
  volume.NameQuerySupported = false;
  volume.StdoutKindValue = StreamKind::Disk;
  volume.CurrentDirectory = "M:\\";
  const auto t = volume.AddFile("m:\\t.txt", 0x41, 2);
  volume.AddName("m:\\z\\t2.txt", t);
  const auto u = volume.AddFile("m:\\u.txt", 0x42, 2);
  volume.AddName("m:\\z\\u2.txt", u);
  EXPECT_EQ(RunQuiet(volume, {"t.txt", "m:\\u.txt", "M:\\T.TXT"}), 0);
  EXPECT_EQ(volume.Out,
            Summary("M:\\t.txt", "00000041", 1) + "\nLinking file:\nM:\\z\\t2.txt\n\n" +
                Summary("m:\\u.txt", "00000042", 1) + "\nLinking file:\nm:\\z\\u2.txt\n\n" +
                Summary("m:\\t.txt", "00000041", 1) + "\nLinking file:\nm:\\z\\t2.txt\n");
  EXPECT_EQ(volume.WalksStarted, 1);
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{"M:", "M:\\z"}));
}

}  // namespace
}  // namespace marrowby::testing
