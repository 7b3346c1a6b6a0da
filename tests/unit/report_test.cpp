/*
 * Checks the three-line summary of path, index and number of other names, and the error text that
 * replaces it where a file cannot be opened or read. Each test builds a small MemoryVolume, may
 * order a call to fail with a chosen code, runs the program quietly and compares what it wrote.
 * The last test calls ErrorText directly, which turns a system code into the text such messages
 * end in.
 */
#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

TEST(Report, SingleNameGivesThreeLinesAndNoListing) {
  MemoryVolume volume;
  volume.AddFile("c:\\data\\report.txt", 0x0001F2A3);
  EXPECT_EQ(RunQuiet(volume, {"c:\\data\\report.txt"}), 0);
  EXPECT_EQ(volume.Out, "c:\\data\\report.txt\n\tIndex:\t0x0001F2A3\n\tLinks:\t0\n");
}

TEST(Report, DirectoryIsReportedWithItsIndex) {
  MemoryVolume volume;
  const auto node = volume.AddDirectory("c:\\data\\sub");
  volume.NodeAt(node).Index = 0xABC;
  EXPECT_EQ(RunQuiet(volume, {"c:\\data\\sub"}), 0);
  EXPECT_EQ(volume.Out, "c:\\data\\sub\n\tIndex:\t0x00000ABC\n\tLinks:\t0\n");
}

TEST(Report, IndexLineShowsTheLow32BitsOfThe48BitIndex) {
  MemoryVolume volume;
  // The upper 16 bits, 0x1234, are dropped, so two files whose indexes differ only there show the
  // same line.
  volume.AddFile("c:\\big.bin", 0x123489ABCDEFull);
  EXPECT_EQ(RunQuiet(volume, {"c:\\big.bin"}), 0);
  EXPECT_EQ(volume.Out, "c:\\big.bin\n\tIndex:\t0x89ABCDEF\n\tLinks:\t0\n");
}

TEST(Report, LinksLineCountsTheOtherNames) {
  MemoryVolume volume;
  const auto node = volume.AddFile("c:\\a.txt", 7, 3);
  // The query gives nothing but the target's own name, and the comparison stops before the
  // listing: of 3 links, 2 are other names.
  volume.NodeAt(node).QueryNames = {"\\a.txt"};
  EXPECT_EQ(RunQuiet(volume, {"c:\\a.txt"}), 0);
  EXPECT_EQ(volume.Out.substr(0, volume.Out.find("\n\nLinking")),
            "c:\\a.txt\n\tIndex:\t0x00000007\n\tLinks:\t2");
}

TEST(Report, FailuresToOpenOrReadEndInTheOpenError) {
  struct Case {
    const char* label;
    Call call;
    std::uint32_t code;
    const char* expected;
  };
  const Case cases[] = {
      {"missing", Call::Attributes, 2,
       "Error opening c:\\gone.txt:\nThe system cannot find the file specified.\n\n"},
      {"refused", Call::Attributes, 5, "Error opening c:\\gone.txt:\nAccess is denied.\n\n"},
      // Opened, but its information could not be read: still a failure, never "Links: -1".
      {"unreadable", Call::Information, 5, "Error opening c:\\gone.txt:\nAccess is denied.\n\n"},
      {"no system text", Call::Attributes, 0x1234,
       "Error opening c:\\gone.txt:\nError 4660 (0x1234)\n\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.AddFile("c:\\gone.txt", 9);
    // The file does exist; the ordered failure alone decides the outcome. The last code has no
    // text here, so 0x1234 is shown as 4660 too.
    volume.Fail(c.call, "c:\\gone.txt", c.code);
    EXPECT_EQ(RunQuiet(volume, {"c:\\gone.txt"}), 1) << c.label;
    EXPECT_EQ(volume.Out, c.expected) << c.label;
  }
}

TEST(Report, PathThatNamesNothing) {
  MemoryVolume volume;
  EXPECT_EQ(RunQuiet(volume, {"c:\\nowhere\\x"}), 1);
  EXPECT_EQ(volume.Out,
            "Error opening c:\\nowhere\\x:\nThe system cannot find the file specified.\n\n");
}

// A path that is none of the file's names (an open file's, its name removed): every name the
// file has is another, by the name query and by the walk alike.
TEST(Report, EveryNameIsAnotherWhereTheGivenOneIsGone) {
  struct Case {
    const char* label;
    std::uint32_t links;
    bool query;
    const char* expected;
  };
  // One is taken off the link count only where the given path is among the file's names. Here it
  // is not, so 2 links show as 2 and both names are listed.
  const Case cases[] = {
      {"two, walked", 2, false,
       "c:\\fd\\7\n\tIndex:\t0x00000042\n\tLinks:\t2\n\nLinking files:\nScanning"
       "\r          \rc:\\b\\l1\n\r          \rc:\\b\\l2\n"},
      {"one, walked", 1, false,
       "c:\\fd\\7\n\tIndex:\t0x00000042\n\tLinks:\t1\n\nLinking file:\nScanning"
       "\r          \rc:\\b\\l1\n"},
      {"two, queried", 2, true,
       "c:\\fd\\7\n\tIndex:\t0x00000042\n\tLinks:\t2\n\nLinking files:\n"
       "c:\\b\\l1\nc:\\b\\l2\n"},
      {"none left", 0, false, "c:\\fd\\7\n\tIndex:\t0x00000042\n\tLinks:\t0\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.NameQuerySupported = c.query;
    // With this set, a shortfall in the query's names would add the closing message; its absence
    // shows that both were counted as other names.
    volume.NameQueryMayLeaveOut = true;
    const auto node = volume.AddNode(0x42, c.links);
    // Both names are stored even for the cases with fewer links, which do not use the query.
    volume.NodeAt(node).QueryNames = {"\\b\\l1", "\\b\\l2"};
    volume.AddName("c:\\b\\l1", node);
    if (c.links == 2) {
      volume.AddName("c:\\b\\l2", node);
    }
    volume.AddNameless("c:\\fd\\7", node);
    EXPECT_EQ(RunQuiet(volume, {"c:\\fd\\7"}), 0) << c.label;
    EXPECT_EQ(volume.Out, c.expected) << c.label;
  }
}

// White space is trimmed at the end only: inner blanks and a leading line end stay. A text that is
// all white space counts as none. The decimal form is signed, so 0xC0000022 gives 3221225506 -
// 4294967296 = -1073741790, while the hexadecimal form keeps the bits as they are.
TEST(ErrorTextTest, TrimsTrailingWhiteSpaceAndFallsBackToTheCode) {
  MemoryVolume volume;
  volume.SetMessage(10, "Text with  inner  blanks. \t\r\n");
  volume.SetMessage(11, " \r\n");
  volume.SetMessage(12, "\r\nLeading kept");
  EXPECT_EQ(ErrorText(volume, 10), "Text with  inner  blanks.");
  EXPECT_EQ(ErrorText(volume, 11), "Error 11 (0xb)");
  EXPECT_EQ(ErrorText(volume, 12), "\r\nLeading kept");
  EXPECT_EQ(ErrorText(volume, 0xC0000022u), "Error -1073741790 (0xc0000022)");
}

}  // namespace
}  // namespace marrowby::testing
