#include <gtest/gtest.h>

#include <cstdio>

#include "run.h"

namespace marrowby::testing {
namespace {

const std::string kMatch = "\r          \r";
const std::string kReset = "\r           \rScanning";
const std::string kUnable = "Unable to locate remaining links.\n\n";

// What the walk printed after the summary.
std::string Walked(const MemoryVolume& volume) {
  const std::size_t start = volume.Out.find("\n\nLinking");
  return start == std::string::npos ? volume.Out : volume.Out.substr(start + 1);
}

// The lines a terminal shows for the text: a carriage return goes back to the line's start.
std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  return lines;
}

std::string Numbered(const std::string& directory, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "\\f%05d.dat", i);
  return directory + name;
}

MemoryVolume WalkingVolume() {
  MemoryVolume volume;
  volume.NameQuerySupported = false;
  return volume;
}

TEST(Scan, FilesComeBeforeSubdirectoriesInListingOrder) {
  MemoryVolume volume = WalkingVolume();
  volume.AddDirectory("c:\\d1");
  volume.AddFile("c:\\zz.txt", 0x42);
  volume.AddFile("c:\\d1\\e\\deep.txt", 0x42);
  volume.AddFile("c:\\d1\\x.txt", 0x42);
  volume.AddFile("c:\\d2\\y.txt", 0x42);
  volume.AddFile("c:\\d2\\t.txt", 0x42, 5);
  EXPECT_EQ(RunQuiet(volume, {"c:\\d2\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\zz.txt\n" + kMatch +
                                "c:\\d1\\x.txt\n" + kMatch + "c:\\d1\\e\\deep.txt\n" + kMatch +
                                "c:\\d2\\y.txt\n");
}

TEST(Scan, EndsAtOnceWhenTheLastNameIsFound) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\a\\other.txt", 0x42);
  volume.AddFile("c:\\a\\t.txt", 0x42, 2);
  volume.AddFile("c:\\a\\later.txt", 0x42);
  volume.AddFile("c:\\b\\later.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\a\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + "c:\\a\\other.txt\n");
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{"c:", "c:\\a"}));
}

TEST(Scan, ProgressShowsADotPerThousandFilesAndStartsOverAtTheFourth) {
  struct Case {
    int files;  // examined, the target among them
    std::string progress;
  };
  const Case cases[] = {
      {999, "Scanning"},
      {1000, "Scanning."},
      {3500, "Scanning..."},
      {4000, "Scanning..." + kReset},
      {5000, "Scanning..." + kReset + "."},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile("c:\\d\\t.txt", 0x42, 2);
    for (int i = 1; i < c.files; ++i) {
      volume.AddFile(Numbered("c:\\d", i), 0x100 + static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(RunQuiet(volume, {"c:\\d\\t.txt"}), 0) << c.files;
    EXPECT_EQ(Walked(volume), "\nLinking file:\n" + c.progress + kUnable) << c.files;
    // Each progress step reaches the screen as soon as it is written.
    const std::string& out = volume.Out;
    const std::size_t progressEnd = out.rfind(kUnable);
    for (std::size_t at = out.find("Scanning"); at < progressEnd; ++at) {
      if (out[at] == '.' || out.compare(at, kReset.size(), kReset) == 0) {
        const std::size_t end = out[at] == '.' ? at + 1 : at + kReset.size();
        EXPECT_NE(std::find(volume.OutFlushes.begin(), volume.OutFlushes.end(), end),
                  volume.OutFlushes.end())
            << c.files << " at " << at;
      }
    }
  }
}

TEST(Scan, ShortMatchOverThreeDotsLeavesTheLastDotVisible) {
  MemoryVolume volume = WalkingVolume();
  for (int i = 0; i < 3000; ++i) {
    volume.AddFile(Numbered("c:\\d", i), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile("c:\\d\\b", 0x42);
  volume.AddFile("c:\\e\\t.txt", 0x42, 2);
  EXPECT_EQ(RunQuiet(volume, {"c:\\e\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning..." + kMatch + "c:\\d\\b\n");
  const std::vector<std::string> screen = Screen(volume.Out);
  ASSERT_GE(screen.size(), 2u);
  EXPECT_EQ(screen[screen.size() - 2], "c:\\d\\b    .");
}

TEST(Scan, UnreachableNameEndsWithTheClosingMessageOnTheProgressLine) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\t.txt", 0x42, 3);
  volume.AddFile("c:\\sub\\b.txt", 0x42);
  for (int i = 0; i < 1500; ++i) {
    volume.AddFile(Numbered("c:\\sub", i), 0x100 + static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\sub\\b.txt\n." + kUnable);
}

TEST(Scan, TargetIsCountedButNeverOpenedOrPrinted) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\d\\T.txt", 0x42, 2);
  for (int i = 1; i < 1000; ++i) {
    volume.AddFile(Numbered("c:\\d", i), 0x100 + static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(RunQuiet(volume, {"C:\\D\\t.TXT"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kUnable);
  EXPECT_EQ(
      std::count_if(volume.Queried.begin(), volume.Queried.end(),
                    [&](const std::string& path) { return volume.SameName(path, "c:\\d\\t.txt"); }),
      1)
      << "only the summary opens the target";
}

// Reached by another spelling, the target is still known as itself, and the walk goes on to
// the names that follow it.
TEST(Scan, TargetReachedByAnotherSpellingIsNeverPrinted) {
  const char* const arguments[] = {
      "C:\\LongDirectoryName\\\xc3\xa4.txt",  // Ä in the other case, beyond A-Z
      "c:\\longdi~1\\\xc3\x84.txt",           // through a short name
      "c:\\dl\\\xc3\x84.txt",                 // through a directory link
  };
  for (const char* argument : arguments) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile("c:\\Longdirectoryname\\\xc3\x84.txt", 0x42, 3);
    volume.AddShortName("c:\\Longdirectoryname", "LONGDI~1");
    volume.AddLink("c:\\dl", true, "c:\\Longdirectoryname");
    volume.AddFile("c:\\outside\\third", 0x42);
    volume.AddFile("c:\\x\\\xc3\x84.txt", 0x42);
    EXPECT_EQ(RunQuiet(volume, {argument}), 0) << argument;
    EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\outside\\third\n" +
                                  kMatch + "c:\\x\\\xc3\x84.txt\n")
        << argument;
  }
}

TEST(Scan, WhatIsNeverAMatch) {
  struct Case {
    const char* label;
    void (*build)(MemoryVolume&);
  };
  const Case cases[] = {
      {"directory with the target's index",
       [](MemoryVolume& v) { v.NodeAt(v.AddDirectory("c:\\dir")).Index = 0x42; }},
      {"candidate that cannot be opened",
       [](MemoryVolume& v) {
         v.AddFile("c:\\locked.txt", 0x42);
         v.Fail(Call::Attributes, "c:\\locked.txt", 5);
       }},
      {"candidate whose information cannot be read",
       [](MemoryVolume& v) {
         v.AddFile("c:\\odd.txt", 0x42);
         v.Fail(Call::Information, "c:\\odd.txt", 5);
       }},
      {"file symbolic link to the target",
       [](MemoryVolume& v) { v.AddLink("c:\\shortcut", false, "c:\\t.txt"); }},
      {"directory that cannot be listed",
       [](MemoryVolume& v) {
         v.AddFile("c:\\closed\\b.txt", 0x42);
         v.Fail(Call::OpenListing, "c:\\closed", 5);
         v.Fail(Call::Rewind, "c:\\closed", 5);
       }},
      {"directory whose listing fails the second time",
       [](MemoryVolume& v) {
         v.AddFile("c:\\half\\inner\\b.txt", 0x42);
         v.Fail(Call::Rewind, "c:\\half", 5);
       }},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile("c:\\t.txt", 0x42, 2);
    c.build(volume);
    EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0) << c.label;
    EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kUnable) << c.label;
  }
}

// Standard output stays the walk's own; each directory the walk could not read is named once on
// standard error, the walk's root too.
TEST(Scan, UnreadableDirectoriesAreNamedOnceOnStandardError) {
  const std::string denied = ": Access is denied.\n";
  struct Case {
    const char* label;
    void (*build)(MemoryVolume&);
    std::string walked;
    std::string err;
  };
  const std::string found = "\nLinking files:\nScanning" + kMatch + "c:\\d\\sub\\b.txt\n";
  const Case cases[] = {
      {"cannot be opened", [](MemoryVolume& v) { v.Fail(Call::Open, "c:\\d", 5); },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read c:\\d" + denied},
      {"must not be entered", [](MemoryVolume& v) { v.Fail(Call::Open, "c:\\d", 0); },
       "\nLinking files:\nScanning" + kUnable, ""},
      {"first listing fails, the second works",
       [](MemoryVolume& v) { v.Fail(Call::OpenListing, "c:\\d", 5); }, found + kUnable,
       "marrowby: cannot read c:\\d" + denied},
      {"both listings fail",
       [](MemoryVolume& v) {
         v.Fail(Call::OpenListing, "c:\\d", 5);
         v.Fail(Call::Rewind, "c:\\d", 5);
       },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read c:\\d" + denied},
      {"only the second listing fails", [](MemoryVolume& v) { v.Fail(Call::Rewind, "c:\\d", 3); },
       "\nLinking files:\nScanning" + kMatch + "c:\\d\\a.txt\n" + kUnable,
       "marrowby: cannot read c:\\d: The system cannot find the path specified.\n"},
      // ".", "..", a.txt, then the break, in both passes.
      {"every read breaks off", [](MemoryVolume& v) { v.Fail(Call::Read, "c:\\d", 5, 3); },
       "\nLinking files:\nScanning" + kMatch + "c:\\d\\a.txt\n" + kUnable,
       "marrowby: cannot read c:\\d" + denied},
      {"the root", [](MemoryVolume& v) { v.Fail(Call::Open, "c:", 5); },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read c:" + denied},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile("c:\\t.txt", 0x42, 4);
    volume.AddFile("c:\\d\\a.txt", 0x42);
    volume.AddFile("c:\\d\\sub\\b.txt", 0x42);
    c.build(volume);
    EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0) << c.label;
    EXPECT_EQ(Walked(volume), c.walked) << c.label;
    EXPECT_EQ(volume.Err, c.err) << c.label;
    if (!c.err.empty()) {
      EXPECT_EQ(volume.ErrFlushes.back(), volume.Err.size()) << c.label;
    }
  }
}

TEST(Scan, UnreadableCandidatesAreStillCounted) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\t.txt", 0x42, 2);
  for (int i = 1; i < 1000; ++i) {
    const std::string path = Numbered("c:", i);
    volume.AddFile(path, 0x42);
    volume.Fail(i % 2 ? Call::Attributes : Call::Information, path, 5);
  }
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kUnable);
}

TEST(Scan, FirstListingFailureStillWalksTheSubdirectories) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\t.txt", 0x42, 2);
  volume.AddFile("c:\\d\\own.txt", 0x42);
  volume.AddFile("c:\\d\\sub\\b.txt", 0x42);
  volume.Fail(Call::OpenListing, "c:\\d", 5);
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + "c:\\d\\sub\\b.txt\n");
}

TEST(Scan, DirectoryLinksAreNotEntered) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\a\\t.txt", 0x42, 3);
  volume.AddLink("c:\\a\\up", true, "c:");
  volume.AddFile("c:\\b\\x.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\a\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\b\\x.txt\n" + kUnable);
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{"c:", "c:\\a", "c:\\b"}));
}

TEST(Scan, IndexZeroIdentifiesNothing) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\t.txt", 0, 2);
  volume.AddFile("c:\\u.txt", 0);
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kUnable);
}

TEST(Scan, SameIndexOnAnotherDeviceIsNoMatch) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("c:\\t.txt", 0x42, 3);
  volume.NodeAt(volume.AddFile("c:\\a\\mounted.txt", 0x42)).Device = 7;
  volume.AddFile("c:\\b\\real.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\b\\real.txt\n" + kUnable);
}

TEST(Scan, WalkStartsAtTheRootOfAUncShare) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("\\\\srv\\share\\d\\t.txt", 0x42, 2);
  volume.AddFile("\\\\srv\\share\\e\\b.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"\\\\srv\\share\\d\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + "\\\\srv\\share\\e\\b.txt\n");
  EXPECT_EQ(volume.Listed.front(), "\\\\srv\\share");
}

TEST(Scan, CaseSensitiveSystemsCompareTheTargetExactly) {
  MemoryVolume volume = WalkingVolume();
  volume.FoldCase = false;
  volume.AddFile("c:\\d\\a.txt", 0x42, 3);
  volume.AddFile("c:\\d\\A.txt", 0x42);
  volume.AddFile("c:\\d\\b.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\d\\a.txt"}), 0);
  EXPECT_EQ(Walked(volume),
            "\nLinking files:\nScanning" + kMatch + "c:\\d\\A.txt\n" + kMatch + "c:\\d\\b.txt\n");
}

TEST(Scan, ListingHintsEqualToTheTargetsAreConfirmedByTheEntrysOwnIdentity) {
  // A listing may show the target's number for what is not a name of it (a link Wine opens
  // through); only the entry's own identity makes it one. It is counted all the same.
  MemoryVolume volume = WalkingVolume();
  volume.ListingHints = true;
  volume.AddFile("c:\\t.txt", 0x42, 2);
  volume.AddFile("c:\\a.txt", 0x42);
  volume.Fail(Call::Information, "c:\\a.txt", 5);
  for (int i = 1; i < 999; ++i) {
    volume.AddFile(Numbered("c:\\d", i), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile("c:\\e\\b.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kMatch + "c:\\e\\b.txt\n");
}

TEST(Scan, ListingHintsSpareTheLookUpOfOtherFiles) {
  MemoryVolume volume = WalkingVolume();
  volume.ListingHints = true;
  volume.AddFile("c:\\d\\t.txt", 0x42, 2);
  for (int i = 1; i < 50; ++i) {
    volume.AddFile(Numbered("c:\\d", i), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile("c:\\e\\b.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"c:\\d\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + "c:\\e\\b.txt\n");
  EXPECT_EQ(volume.Queried, (std::vector<std::string>{"c:\\d\\t.txt", "c:\\e\\b.txt"}));
}

}  // namespace
}  // namespace marrowby::testing
