#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "run.h"

namespace marrowby::testing {
namespace {

// Written before a matching path: back to the line's start, ten spaces over the progress text, and
// back again so that the path begins in the first column.
const std::string kMatch = "\r          \r";
// Written in place of a fourth dot. It has eleven spaces, one more than kMatch, because
// "Scanning..." is eleven characters long and has to vanish whole before "Scanning" is written
// anew.
const std::string kReset = "\r           \rScanning";
const std::string kUnable = "Unable to locate remaining links.\n\n";

// What the walk printed after the summary.
std::string Walked(const MemoryVolume& volume) {
  // The search takes in the newline that ends the summary, and the result starts one character
  // later, so expected texts begin with "\nLinking". Without a heading the whole output is
  // returned, which makes a failed comparison show everything that was printed.
  const std::size_t start = volume.Out.find("\n\nLinking");
  return start == std::string::npos ? volume.Out : volume.Out.substr(start + 1);
}

// The lines a terminal shows for the text: a carriage return goes back to the line's start.
std::vector<std::string> Screen(const std::string& text) {
  // There is always a last line, even for empty text. Text that ends in a newline gives an empty
  // last line, so the last line with content is then the one before it.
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
      // After a carriage return, characters replace those already there, and what lies beyond the
      // new text stays. "abc\rx" gives "xbc", just as a terminal would show it.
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

// Names a file of the directory, which is written in the Windows shape as every path here.
std::string Numbered(const std::string& directory, int i) {
  char name[32];
  // The five digits are padded with zeros, so names keep the same length: 7 gives "\f00007.dat".
  // The longest int still fits into the 32 bytes.
  std::snprintf(name, sizeof name, "\\f%05d.dat", i);
  return directory + name;
}

// The walk's rules hold whatever the separator and the root look like; each test runs on a
// volume of either shape, with paths written in the Windows shape and shaped on the way.
class Scan : public ::testing::TestWithParam<Shape> {
 protected:
  std::string P(std::string_view windowsPath) const { return Shaped(GetParam(), windowsPath); }
  MemoryVolume WalkingVolume() const {
    MemoryVolume volume(GetParam());
    // With no name query to answer, the other names have to come from the walk, which is what
    // these tests are about.
    volume.NameQuerySupported = false;
    return volume;
  }
};

// What only a drive or a share of the Windows shape shows: case folding, short names, UNC.
class WindowsScan : public Scan {};

// The files are added out of the expected order on purpose: zz.txt comes after directory d1, and
// deep.txt before x.txt, yet a directory's own files are printed before anything below it. The
// target's count of 5 is itself and the four others, so the walk completes without the closing
// message.
TEST_P(Scan, FilesComeBeforeSubdirectoriesInListingOrder) {
  MemoryVolume volume = WalkingVolume();
  volume.AddDirectory(P("c:\\d1"));
  volume.AddFile(P("c:\\zz.txt"), 0x42);
  volume.AddFile(P("c:\\d1\\e\\deep.txt"), 0x42);
  volume.AddFile(P("c:\\d1\\x.txt"), 0x42);
  volume.AddFile(P("c:\\d2\\y.txt"), 0x42);
  volume.AddFile(P("c:\\d2\\t.txt"), 0x42, 5);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\d2\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + P("c:\\zz.txt\n") + kMatch +
                                P("c:\\d1\\x.txt\n") + kMatch + P("c:\\d1\\e\\deep.txt\n") +
                                kMatch + P("c:\\d2\\y.txt\n"));
}

// A name the count holds that is no link (a separate short name) is not looked for: the walk
// ends at the last real name, however many such names a match says it has.
TEST_P(Scan, NamesThatAreNoLinksAreNotLookedFor) {
  // NotLinks is what the match x.txt reports about the count. The target has 4 links, so three
  // other names are sought. With 1 taken off, x.txt and y.txt complete the search and z.txt is not
  // printed. With 7, more than are sought at all, the walk has to stop at x.txt and not count past
  // zero.
  const struct {
    std::uint32_t NotLinks;
    std::string After;
  } cases[] = {
      {1, "c:\\b\\y.txt\n"},
      {7, ""},
  };
  for (const auto& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile(P("c:\\t.txt"), 0x42, 4);
    volume.AddFile(P("c:\\a\\x.txt"), 0x42);
    volume.AddFile(P("c:\\b\\y.txt"), 0x42);
    volume.AddFile(P("c:\\b\\z.txt"), 0x42);
    volume.NamesNotLinks[P("c:\\a\\x.txt")] = c.NotLinks;
    EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
    EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + P("c:\\a\\x.txt\n") +
                                  (c.After.empty() ? "" : kMatch + P(c.After)))
        << c.NotLinks;
  }
}

// A count of 2 leaves one name to find, and other.txt is listed first. Both later.txt files carry
// the same index and would be printed if the walk went on; the list of directories shows that b
// was not even opened for listing.
TEST_P(Scan, EndsAtOnceWhenTheLastNameIsFound) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\a\\other.txt"), 0x42);
  volume.AddFile(P("c:\\a\\t.txt"), 0x42, 2);
  volume.AddFile(P("c:\\a\\later.txt"), 0x42);
  volume.AddFile(P("c:\\b\\later.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + P("c:\\a\\other.txt\n"));
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{P("c:"), P("c:\\a")}));
}

// A name may move, once the walk has met it, into a directory still to come, and be met again
// there; a listing may give a name twice. Once the count runs out, and only then, the names
// counted before the last are looked at again: one that no longer leads to the file, or a
// second count of one, is taken off, and the walk goes on to the name that never moved. What
// was printed stays printed.
TEST_P(Scan, NamesCountedAreLookedAtAgainBeforeTheWalkEnds) {
  struct Case {
    const char* label;
    void (*change)(MemoryVolume&);
    std::vector<std::string> printed;
    std::vector<std::string> lookedAgain;
  };
  const Case cases[] = {
      {"nothing moved", [](MemoryVolume&) {}, {"c:\\a\\v", "c:\\z\\s"}, {"c:\\a\\v"}},
      {"moved ahead of the walk",
       [](MemoryVolume& v) {
         v.OnListing[v.Shaped("c:\\b")] = [](MemoryVolume& w) {
           w.Rename(w.Shaped("c:\\a\\v"), w.Shaped("c:\\b\\v"));
         };
       },
       {"c:\\a\\v", "c:\\b\\v", "c:\\z\\s"},
       {"c:\\a\\v", "c:\\b\\v"}},
      {"listed twice",
       [](MemoryVolume& v) { v.ListAgain(v.Shaped("c:\\a\\v")); },
       {"c:\\a\\v", "c:\\a\\v", "c:\\z\\s"},
       {"c:\\a\\v", "c:\\a\\v"}},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    const auto t = volume.AddFile(P("c:\\a\\t"), 0x42, 3);
    volume.AddName(P("c:\\a\\v"), t);
    volume.AddDirectory(P("c:\\b"));
    volume.AddName(P("c:\\z\\s"), t);
    c.change(volume);
    EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t")}), 0) << c.label;
    std::string walked = "\nLinking files:\nScanning";
    for (const std::string& name : c.printed) {
      walked += kMatch + P(name) + "\n";
    }
    EXPECT_EQ(Walked(volume), walked) << c.label;
    std::vector<std::string> lookedAgain;
    for (const std::string& name : c.lookedAgain) {
      lookedAgain.push_back(P(name));
    }
    EXPECT_EQ(volume.LookedAgain, lookedAgain) << c.label;
  }
}

TEST_P(Scan, ProgressShowsADotPerThousandFilesAndStartsOverAtTheFourth) {
  struct Case {
    int files;  // examined, the target among them
    std::string progress;
  };
  // Dots follow the 1000th, 2000th and 3000th file. The 4000th starts the line over without a dot,
  // and the 5000th writes the first dot of the new line.
  const Case cases[] = {
      {999, "Scanning"},
      {1000, "Scanning."},
      {3500, "Scanning..."},
      {4000, "Scanning..." + kReset},
      {5000, "Scanning..." + kReset + "."},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile(P("c:\\d\\t.txt"), 0x42, 2);
    for (int i = 1; i < c.files; ++i) {
      // Indexes from 0x101 up never equal the target's 0x42, so nothing matches and the walk
      // examines all the files. The loop adds one file fewer than the case says, as the target is
      // the remaining one.
      volume.AddFile(P(Numbered("c:\\d", i)), 0x100 + static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(RunQuiet(volume, {P("c:\\d\\t.txt")}), 0) << c.files;
    EXPECT_EQ(Walked(volume), "\nLinking file:\n" + c.progress + kUnable) << c.files;
    // Each progress step reaches the screen as soon as it is written.
    const std::string& out = volume.Out;
    // The closing message contains a full stop of its own, which would be taken for a progress dot
    // if the loop ran into it. Starting at "Scanning" likewise keeps out the dots in the summary's
    // path.
    const std::size_t progressEnd = out.rfind(kUnable);
    for (std::size_t at = out.find("Scanning"); at < progressEnd; ++at) {
      if (out[at] == '.' || out.compare(at, kReset.size(), kReset) == 0) {
        // A flush is recorded as the length of the output at that moment, so a step was flushed by
        // itself if the position just past its last character is among the records.
        const std::size_t end = out[at] == '.' ? at + 1 : at + kReset.size();
        EXPECT_NE(std::find(volume.OutFlushes.begin(), volume.OutFlushes.end(), end),
                  volume.OutFlushes.end())
            << c.files << " at " << at;
      }
    }
  }
}

TEST_P(Scan, ShortMatchOverThreeDotsLeavesTheLastDotVisible) {
  MemoryVolume volume = WalkingVolume();
  // These 3000 files come before b in the listing, so three dots stand on the line when the match
  // is printed.
  for (int i = 0; i < 3000; ++i) {
    volume.AddFile(P(Numbered("c:\\d", i)), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile(P("c:\\d\\b"), 0x42);
  volume.AddFile(P("c:\\e\\t.txt"), 0x42, 2);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\e\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning..." + kMatch + P("c:\\d\\b\n"));
  const std::vector<std::string> screen = Screen(volume.Out);
  ASSERT_GE(screen.size(), 2u);
  // Ten spaces cleared the eleven characters of "Scanning...".
  const std::string shown = P("c:\\d\\b");
  // The output ends in a newline, so the match is on the last line but one. In the Windows shape
  // the path takes six columns, four cleared ones follow, and the third dot remains in the
  // eleventh. The subtraction needs a path of at most ten characters.
  EXPECT_EQ(screen[screen.size() - 2], shown + std::string(10 - shown.size(), ' ') + ".");
}

TEST_P(Scan, UnreachableNameEndsWithTheClosingMessageOnTheProgressLine) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\t.txt"), 0x42, 3);
  volume.AddFile(P("c:\\sub\\b.txt"), 0x42);
  for (int i = 0; i < 1500; ++i) {
    volume.AddFile(P(Numbered("c:\\sub", i)), 0x100 + static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  // The match ends its line and "Scanning" is not written again, so the dot for the 1000th file
  // stands alone at the start of the next line, with the closing message right behind it. Of the
  // two names sought one does not exist, which keeps the walk going to the end.
  EXPECT_EQ(Walked(volume),
            "\nLinking files:\nScanning" + kMatch + P("c:\\sub\\b.txt\n.") + kUnable);
}

// One file alone is out as soon as it can be: what comes before the walk, before it starts, and
// each name the walk finds as it is found; with a progress line or without one.
TEST_P(Scan, OneFileIsPrintedAsSoonAsItCanBe) {
  for (const bool terminal : {true, false}) {
    MemoryVolume volume = WalkingVolume();
    volume.ProgressOnTerminalOnly = true;
    volume.StdoutKindValue = terminal ? StreamKind::Console : StreamKind::Pipe;
    volume.AddFile(P("c:\\t.txt"), 0x42, 3);
    volume.AddFile(P("c:\\a\\b.txt"), 0x42);
    volume.AddFile(P("c:\\z\\c.txt"), 0x42);
    EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
    const std::string opened = terminal ? "Scanning" + kMatch : "";
    const std::string before = volume.Out.substr(0, volume.Out.find("Linking files:\n") + 15);
    const std::string first = opened + P("c:\\a\\b.txt\n");
    const std::string second = (terminal ? kMatch : "") + P("c:\\z\\c.txt\n");
    EXPECT_EQ(volume.Out.substr(before.size()), first + second) << terminal;
    const std::size_t header = before.size() + (terminal ? std::string("Scanning").size() : 0);
    for (const std::size_t at : {header, before.size() + first.size(), volume.Out.size()}) {
      EXPECT_NE(std::find(volume.OutFlushes.begin(), volume.OutFlushes.end(), at),
                volume.OutFlushes.end())
          << terminal << ": " << at;
    }
  }
}

TEST_P(Scan, TargetIsCountedButNeverOpenedOrPrinted) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\d\\T.txt"), 0x42, 2);
  // There are 999 other files, so the single dot expected below appears only if the target itself
  // is counted.
  for (int i = 1; i < 1000; ++i) {
    volume.AddFile(P(Numbered("c:\\d", i)), 0x100 + static_cast<std::uint32_t>(i));
  }
  // On Windows the argument's case need not be the file's.
  const bool windows = GetParam() == Shape::Windows;
  EXPECT_EQ(RunQuiet(volume, {windows ? "C:\\D\\t.TXT" : P("c:\\d\\T.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kUnable);
  // The summary opens the argument as typed.
  const std::string target = windows ? "C:\\D\\t.TXT" : P("c:\\d\\T.txt");
  EXPECT_EQ(std::count(volume.Queried.begin(), volume.Queried.end(), target), 1)
      << "only the summary opens the target";
}

// Reached by another spelling, the target is still known as itself, and the walk goes on to
// the names that follow it.
TEST_P(WindowsScan, TargetReachedByAnotherSpellingIsNeverPrinted) {
  const char* const arguments[] = {
      "C:\\LongDirectoryName\\\xc3\xa4.txt",  // Ä in the other case, beyond A-Z
      "c:\\longdi~1\\\xc3\x84.txt",           // through a short name
      "c:\\dl\\\xc3\x84.txt",                 // through a directory link
  };
  for (const char* argument : arguments) {
    MemoryVolume volume = WalkingVolume();
    // The count of 3 leaves exactly the two names below to be found. If the target were taken for
    // a match, it would use up one of them and the walk would end before x.
    volume.AddFile("c:\\Longdirectoryname\\\xc3\x84.txt", 0x42, 3);
    volume.AddShortName("c:\\Longdirectoryname", "LONGDI~1");
    volume.AddLink("c:\\dl", true, "c:\\Longdirectoryname");
    volume.AddFile("c:\\outside\\third", 0x42);
    // This has the target's own file name in another directory, and it must be printed: the last
    // part of a path is not enough to recognise the target.
    volume.AddFile("c:\\x\\\xc3\x84.txt", 0x42);
    EXPECT_EQ(RunQuiet(volume, {argument}), 0) << argument;
    EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + "c:\\outside\\third\n" +
                                  kMatch + "c:\\x\\\xc3\x84.txt\n")
        << argument;
  }
}

TEST_P(Scan, WhatIsNeverAMatch) {
  struct Case {
    const char* label;
    void (*build)(MemoryVolume&);
  };
  // In each case the target counts one other name and the volume offers a single tempting
  // candidate. If that were accepted, its path would be printed and the closing message would be
  // absent.
  const Case cases[] = {
      {"directory with the target's index",
       [](MemoryVolume& v) { v.NodeAt(v.AddDirectory(v.Shaped("c:\\dir"))).Index = 0x42; }},
      {"candidate that cannot be opened",
       [](MemoryVolume& v) {
         v.AddFile(v.Shaped("c:\\locked.txt"), 0x42);
         v.Fail(Call::Attributes, v.Shaped("c:\\locked.txt"), 5);
       }},
      {"candidate whose information cannot be read",
       [](MemoryVolume& v) {
         v.AddFile(v.Shaped("c:\\odd.txt"), 0x42);
         v.Fail(Call::Information, v.Shaped("c:\\odd.txt"), 5);
       }},
      {"file symbolic link to the target",
       [](MemoryVolume& v) { v.AddLink(v.Shaped("c:\\shortcut"), false, v.Shaped("c:\\t.txt")); }},
      {"directory that cannot be listed",
       [](MemoryVolume& v) {
         v.AddFile(v.Shaped("c:\\closed\\b.txt"), 0x42);
         // A directory is read twice, first for its files and then, after a rewind, for its
         // subdirectories. Both reads fail here, so nothing in the directory is reached.
         v.Fail(Call::OpenListing, v.Shaped("c:\\closed"), 5);
         v.Fail(Call::Rewind, v.Shaped("c:\\closed"), 5);
       }},
      {"directory whose listing fails the second time",
       [](MemoryVolume& v) {
         // The file lies one level further down because only the second reading, the one that
         // fails, leads into subdirectories.
         v.AddFile(v.Shaped("c:\\half\\inner\\b.txt"), 0x42);
         v.Fail(Call::Rewind, v.Shaped("c:\\half"), 5);
       }},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile(P("c:\\t.txt"), 0x42, 2);
    c.build(volume);
    EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0) << c.label;
    EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kUnable) << c.label;
  }
}

// Standard output stays the walk's own; each directory the walk could not read is named once on
// standard error, the walk's root too.
TEST_P(Scan, UnreadableDirectoriesAreNamedOnceOnStandardError) {
  const std::string denied = ": Access is denied.\n";
  struct Case {
    const char* label;
    void (*build)(MemoryVolume&);
    std::string walked;
    std::string err;
  };
  const std::string found = "\nLinking files:\nScanning" + kMatch + P("c:\\d\\sub\\b.txt\n");
  // The target counts three other names but the volume has two, a.txt and sub\b.txt, so each case
  // ends with the closing message. Losing the first reading loses a.txt, losing the second loses
  // sub\b.txt, and a directory that fails in both is still reported once. An open failure with
  // code 0 means the directory is to be left alone, and it gives no message.
  const Case cases[] = {
      {"cannot be opened", [](MemoryVolume& v) { v.Fail(Call::Open, v.Shaped("c:\\d"), 5); },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read " + P("c:\\d") + denied},
      {"must not be entered", [](MemoryVolume& v) { v.Fail(Call::Open, v.Shaped("c:\\d"), 0); },
       "\nLinking files:\nScanning" + kUnable, ""},
      {"first listing fails, the second works",
       [](MemoryVolume& v) { v.Fail(Call::OpenListing, v.Shaped("c:\\d"), 5); }, found + kUnable,
       "marrowby: cannot read " + P("c:\\d") + denied},
      {"both listings fail",
       [](MemoryVolume& v) {
         v.Fail(Call::OpenListing, v.Shaped("c:\\d"), 5);
         v.Fail(Call::Rewind, v.Shaped("c:\\d"), 5);
       },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read " + P("c:\\d") + denied},
      {"only the second listing fails",
       [](MemoryVolume& v) { v.Fail(Call::Rewind, v.Shaped("c:\\d"), 3); },
       "\nLinking files:\nScanning" + kMatch + P("c:\\d\\a.txt\n") + kUnable,
       "marrowby: cannot read " + P("c:\\d") + ": The system cannot find the path specified.\n"},
      // ".", "..", a.txt, then the break, in both passes.
      {"every read breaks off",
       [](MemoryVolume& v) { v.Fail(Call::Read, v.Shaped("c:\\d"), 5, 3); },
       "\nLinking files:\nScanning" + kMatch + P("c:\\d\\a.txt\n") + kUnable,
       "marrowby: cannot read " + P("c:\\d") + denied},
      {"the root", [](MemoryVolume& v) { v.Fail(Call::Open, v.Shaped("c:"), 5); },
       "\nLinking files:\nScanning" + kUnable, "marrowby: cannot read " + P("c:") + denied},
  };
  for (const Case& c : cases) {
    MemoryVolume volume = WalkingVolume();
    volume.AddFile(P("c:\\t.txt"), 0x42, 4);
    volume.AddFile(P("c:\\d\\a.txt"), 0x42);
    volume.AddFile(P("c:\\d\\sub\\b.txt"), 0x42);
    c.build(volume);
    EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0) << c.label;
    EXPECT_EQ(Walked(volume), c.walked) << c.label;
    EXPECT_EQ(volume.Err, c.err) << c.label;
    if (!c.err.empty()) {
      // The last flush has to cover the whole error text, so that no part of a message stays in
      // the buffer.
      EXPECT_EQ(volume.ErrFlushes.back(), volume.Err.size()) << c.label;
    }
  }
}

TEST_P(Scan, UnreadableCandidatesAreStillCounted) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\t.txt"), 0x42, 2);
  for (int i = 1; i < 1000; ++i) {
    const std::string path = P(Numbered("c:", i));
    // These files carry the target's index, so any that could be read would be printed as a match.
    // Odd ones fail at their attributes and even ones at their information; the 999 of them and
    // the target make the 1000 files for one dot.
    volume.AddFile(path, 0x42);
    volume.Fail(i % 2 ? Call::Attributes : Call::Information, path, 5);
  }
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kUnable);
}

TEST_P(Scan, FirstListingFailureStillWalksTheSubdirectories) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\t.txt"), 0x42, 2);
  volume.AddFile(P("c:\\d\\own.txt"), 0x42);
  volume.AddFile(P("c:\\d\\sub\\b.txt"), 0x42);
  // Only the reading for files fails. own.txt is therefore missed, while sub is still entered, and
  // its b.txt is the one name sought, so the walk ends there without the closing message.
  volume.Fail(Call::OpenListing, P("c:\\d"), 5);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + P("c:\\d\\sub\\b.txt\n"));
}

TEST_P(Scan, DirectoryLinksAreNotEntered) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\a\\t.txt"), 0x42, 3);
  // The link leads back to the root, so entering it would list the same directories again. The
  // target's count is one higher than the names that exist, which makes the walk go through the
  // whole volume instead of ending at x.txt.
  volume.AddLink(P("c:\\a\\up"), true, P("c:"));
  volume.AddFile(P("c:\\b\\x.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\a\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + P("c:\\b\\x.txt\n") + kUnable);
  EXPECT_EQ(volume.Listed, (std::vector<std::string>{P("c:"), P("c:\\a"), P("c:\\b")}));
}

// Both files have index 0 and so look alike, but u.txt must not be reported as a name of t.txt.
TEST_P(Scan, IndexZeroIdentifiesNothing) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\t.txt"), 0, 2);
  volume.AddFile(P("c:\\u.txt"), 0);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kUnable);
}

TEST_P(Scan, SameIndexOnAnotherDeviceIsNoMatch) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile(P("c:\\t.txt"), 0x42, 3);
  // The index is the target's but the device is not. The count of 3 leaves room for two names, so
  // mounted.txt would show up in the output, before real.txt, if the device were ignored.
  volume.NodeAt(volume.AddFile(P("c:\\a\\mounted.txt"), 0x42)).Device = 7;
  volume.AddFile(P("c:\\b\\real.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume),
            "\nLinking files:\nScanning" + kMatch + P("c:\\b\\real.txt\n") + kUnable);
}

TEST_P(WindowsScan, WalkStartsAtTheRootOfAUncShare) {
  MemoryVolume volume = WalkingVolume();
  volume.AddFile("\\\\srv\\share\\d\\t.txt", 0x42, 2);
  volume.AddFile("\\\\srv\\share\\e\\b.txt", 0x42);
  EXPECT_EQ(RunQuiet(volume, {"\\\\srv\\share\\d\\t.txt"}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + "\\\\srv\\share\\e\\b.txt\n");
  // The share itself is the root: the walk begins neither at the server's name nor at the target's
  // directory.
  EXPECT_EQ(volume.Listed.front(), "\\\\srv\\share");
}

TEST_P(Scan, CaseSensitiveSystemsCompareTheTargetExactly) {
  MemoryVolume volume = WalkingVolume();
  // Without case folding A.txt is a different name from the target a.txt, so it has to be printed
  // as a match and not skipped as the target.
  volume.FoldCase = false;
  volume.AddFile(P("c:\\d\\a.txt"), 0x42, 3);
  volume.AddFile(P("c:\\d\\A.txt"), 0x42);
  volume.AddFile(P("c:\\d\\b.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\d\\a.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking files:\nScanning" + kMatch + P("c:\\d\\A.txt\n") + kMatch +
                                P("c:\\d\\b.txt\n"));
}

TEST_P(Scan, ListingHintsEqualToTheTargetsAreConfirmedByTheEntrysOwnIdentity) {
  // A listing may show the target's number for what is not a name of it (a link Wine opens
  // through); only the entry's own identity makes it one. It is counted all the same.
  MemoryVolume volume = WalkingVolume();
  volume.ListingHints = true;
  volume.AddFile(P("c:\\t.txt"), 0x42, 2);
  volume.AddFile(P("c:\\a.txt"), 0x42);
  volume.Fail(Call::Information, P("c:\\a.txt"), 5);
  // With t.txt and a.txt these 998 files make 1000, so the dot comes before b.txt is reached. If
  // the unconfirmed a.txt were not counted, only 999 files would precede b.txt.
  for (int i = 1; i < 999; ++i) {
    volume.AddFile(P(Numbered("c:\\d", i)), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile(P("c:\\e\\b.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning." + kMatch + P("c:\\e\\b.txt\n"));
}

TEST_P(Scan, ListingHintsSpareTheLookUpOfOtherFiles) {
  MemoryVolume volume = WalkingVolume();
  volume.ListingHints = true;
  volume.AddFile(P("c:\\d\\t.txt"), 0x42, 2);
  for (int i = 1; i < 50; ++i) {
    volume.AddFile(P(Numbered("c:\\d", i)), 0x100 + static_cast<std::uint32_t>(i));
  }
  volume.AddFile(P("c:\\e\\b.txt"), 0x42);
  EXPECT_EQ(RunQuiet(volume, {P("c:\\d\\t.txt")}), 0);
  EXPECT_EQ(Walked(volume), "\nLinking file:\nScanning" + kMatch + P("c:\\e\\b.txt\n"));
  // The first query is the summary's, for the target. The 49 files whose listed number differs
  // from the target's are passed over on that number alone, and only b.txt, whose number agrees,
  // is looked up.
  EXPECT_EQ(volume.Queried, (std::vector<std::string>{P("c:\\d\\t.txt"), P("c:\\e\\b.txt")}));
}

// The function supplies the ending of each test's name, so a failure names the shape and not just
// the parameter's position.
INSTANTIATE_TEST_SUITE_P(BothShapes, Scan, ::testing::Values(Shape::Windows, Shape::Posix),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                           return shape.param == Shape::Windows ? "Windows" : "Posix";
                         });
// WindowsScan inherits the fixture but not the instantiation above, so it needs its own for its
// tests to run. They use paths written directly in the Windows shape, hence the single value.
INSTANTIATE_TEST_SUITE_P(Drive, WindowsScan, ::testing::Values(Shape::Windows),
                         [](const ::testing::TestParamInfo<Shape>&) { return "Windows"; });

}  // namespace
}  // namespace marrowby::testing
