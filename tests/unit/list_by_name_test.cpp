#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

// The target has two links; the Links line leaves out its own name and so shows 1.
const char* const kSummaryTwo = "c:\\data\\a.txt\n\tIndex:\t0x00000042\n\tLinks:\t1\n";

struct Listed {
  int code;
  std::string listing;  // what follows the summary
};

// Adds the target with the given link count and stores names as the query's answer. The count is
// not derived from names, so a test can make them disagree. The volume must not have been run
// before, since the listing is cut from everything in volume.Out.
Listed ListNames(MemoryVolume& volume, const std::string& argument,
                 const std::vector<std::string>& names, std::uint32_t links) {
  const auto node = volume.AddFile("c:\\data\\a.txt", 0x42, links);
  volume.NodeAt(node).QueryNames = names;
  const int code = RunQuiet(volume, {argument});
  // The summary ends in a newline and the listing opens with an empty line, so the first "\n\n" is
  // the border between them. Cutting at end + 1 keeps the second newline, which is why expected
  // listings begin with one. With no border the whole output is returned.
  const std::size_t end = volume.Out.find("\n\n");
  return {code, end == std::string::npos ? volume.Out : volume.Out.substr(end + 1)};
}

// Singular or plural follows the link count, not the names printed: in the last case the count is
// 2, so the header says "file" although two names come after it.
TEST(ListByName, HeaderAgreesInNumberAndTheTargetIsLeftOut) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::uint32_t links;
    const char* expected;
  };
  const Case cases[] = {
      {"two names", {"\\data\\a.txt", "\\b.txt"}, 2, "\nLinking file:\nc:\\b.txt\n"},
      {"four names, target first",
       {"\\data\\a.txt", "\\b.txt", "\\x\\c.txt", "\\d.txt"},
       4,
       "\nLinking files:\nc:\\b.txt\nc:\\x\\c.txt\nc:\\d.txt\n"},
      {"target in the middle",
       {"\\b.txt", "\\data\\a.txt", "\\d.txt"},
       3,
       "\nLinking files:\nc:\\b.txt\nc:\\d.txt\n"},
      {"target last",
       {"\\b.txt", "\\d.txt", "\\data\\a.txt"},
       3,
       "\nLinking files:\nc:\\b.txt\nc:\\d.txt\n"},
      // Only letter case is ignored: a name that differs otherwise is printed.
      {"differs by more than case",
       {"\\data\\a.txt ", "\\b.txt"},
       2,
       "\nLinking file:\nc:\\data\\a.txt \nc:\\b.txt\n"},
      // Names come in the system's order, and the count is not checked against them.
      {"count disagrees",
       {"\\z.txt", "\\data\\a.txt", "\\m.txt"},
       2,
       "\nLinking file:\nc:\\z.txt\nc:\\m.txt\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    const Listed listed = ListNames(volume, "c:\\data\\a.txt", c.names, c.links);
    EXPECT_EQ(listed.code, 0) << c.label;
    EXPECT_EQ(listed.listing, c.expected) << c.label;
  }
}

// A query confined to what one mount shows may leave names out: then, and only then, fewer
// names than the count promises end with the walk's closing message.
TEST(ListByName, QueryThatMayLeaveNamesOutSaysWhenSomeAreMissing) {
  struct Case {
    const char* label;
    bool mayLeaveOut;
    std::vector<std::string> names;
    std::uint32_t links;
    const char* expected;
  };
  // The names printed are held against the link count less the target's own: with 3 links two
  // others are due, so \b.txt alone leaves one missing. A surplus brings no message, and a
  // shortfall leaves the exit code at 0.
  const Case cases[] = {
      {"one of three missing",
       true,
       {"\\data\\a.txt", "\\b.txt"},
       3,
       "\nLinking files:\nc:\\b.txt\nUnable to locate remaining links.\n\n"},
      {"only the target's own name",
       true,
       {"\\data\\a.txt"},
       2,
       "\nLinking file:\nUnable to locate remaining links.\n\n"},
      {"all there", true, {"\\b.txt", "\\data\\a.txt"}, 2, "\nLinking file:\nc:\\b.txt\n"},
      {"more than the count",
       true,
       {"\\b.txt", "\\c.txt"},
       2,
       "\nLinking file:\nc:\\b.txt\nc:\\c.txt\n"},
      {"the system's own query is not checked",
       false,
       {"\\data\\a.txt", "\\b.txt"},
       3,
       "\nLinking files:\nc:\\b.txt\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.NameQueryMayLeaveOut = c.mayLeaveOut;
    const Listed listed = ListNames(volume, "c:\\data\\a.txt", c.names, c.links);
    EXPECT_EQ(listed.code, 0) << c.label;
    EXPECT_EQ(listed.listing, c.expected) << c.label;
  }
}

// The query spells names as the volume stores them; where the system cannot tell the target's
// own spelling, its name is known ignoring case.
TEST(ListByName, TargetGivenInOtherCaseIsStillLeftOut) {
  for (const bool knowsFinalPaths : {true, false}) {
    MemoryVolume volume;
    volume.KnowsFinalPaths = knowsFinalPaths;
    volume.NodeAt(volume.AddFile("c:\\Data\\A.txt", 0x42, 2)).QueryNames = {"\\Data\\A.txt",
                                                                            "\\Other.txt"};
    // The two spellings differ on purpose: the summary shows the argument lowercased, the list
    // shows names with the volume's capitals.
    EXPECT_EQ(RunQuiet(volume, {"C:\\DATA\\A.TXT"}), 0);
    EXPECT_EQ(
        volume.Out,
        "c:\\data\\a.txt\n\tIndex:\t0x00000042\n\tLinks:\t1\n\nLinking file:\nc:\\Other.txt\n")
        << knowsFinalPaths;
  }
}

// The volume spells the target "c:\Longdirectoryname\Ä.txt"; each argument reaches it by
// another spelling, which the query's names never show.
MemoryVolume::NodeId AddSpelledTarget(MemoryVolume& volume) {
  const auto node = volume.AddFile("c:\\Longdirectoryname\\\xc3\x84.txt", 0x42, 3);
  volume.AddShortName("c:\\Longdirectoryname", "LONGDI~1");
  volume.AddLink("c:\\dl", true, "c:\\Longdirectoryname");
  return node;
}

// None of the printed paths equals the name the query gives, so comparing the text, even ignoring
// the case of A to Z, would list the target among its own links. The first differs in a letter
// outside ASCII (c3 a4 for c3 84), the second by a short directory name, the third by a directory
// link.
const char* const kSpellings[][2] = {
    // argument, and the path the summary prints
    {"C:\\LongDirectoryName\\\xc3\xa4.txt", "c:\\longdirectoryname\\\xc3\xa4.txt"},
    {"c:\\longdi~1\\\xc3\x84.txt", "c:\\longdi~1\\\xc3\x84.txt"},
    {"c:\\dl\\\xc3\x84.txt", "c:\\dl\\\xc3\x84.txt"},
};

TEST(ListByName, TargetReachedByAnotherSpellingIsLeftOut) {
  for (const auto& [argument, printed] : kSpellings) {
    MemoryVolume volume;
    // The last name ends in the same component as the target but lies in another directory, so it
    // has to be printed: matching the final component is not enough.
    volume.NodeAt(AddSpelledTarget(volume)).QueryNames = {
        "\\outside\\third", "\\Longdirectoryname\\\xc3\x84.txt", "\\x\\\xc3\x84.txt"};
    EXPECT_EQ(RunQuiet(volume, {argument}), 0) << argument;
    EXPECT_EQ(volume.Out, std::string(printed) +
                              "\n\tIndex:\t0x00000042\n\tLinks:\t2\n\nLinking files:\n"
                              "c:\\outside\\third\nc:\\x\\\xc3\x84.txt\n")
        << argument;
  }
}

// The query's names start at the volume's root and carry no drive. Here a.txt is completed from
// C:\Data, so \b.txt is printed with a capital C:.
TEST(ListByName, DriveLetterComesFromTheReportedPath) {
  MemoryVolume volume;
  volume.CurrentDirectory = "C:\\Data";
  const Listed listed = ListNames(volume, "a.txt", {"\\data\\a.txt", "\\b.txt"}, 2);
  EXPECT_EQ(listed.listing, "\nLinking file:\nC:\\b.txt\n");
}

// Server and share together form the root: \b.txt becomes \\srv\share\b.txt.
TEST(ListByName, UncPathsPrintNamesAfterTheShareRoot) {
  MemoryVolume volume;
  const auto node = volume.AddFile("\\\\srv\\share\\dir\\a.txt", 0x42, 3);
  volume.NodeAt(node).QueryNames = {"\\dir\\a.txt", "\\b.txt", "\\x\\c.txt"};
  EXPECT_EQ(RunQuiet(volume, {"\\\\srv\\share\\dir\\a.txt"}), 0);
  EXPECT_EQ(volume.Out,
            "\\\\srv\\share\\dir\\a.txt\n\tIndex:\t0x00000042\n\tLinks:\t2\n"
            "\nLinking files:\n\\\\srv\\share\\b.txt\n\\\\srv\\share\\x\\c.txt\n");
}

// The summary and header are already written when the query fails, so the error stands below them.
// The walk is not tried, and the result is 1.
TEST(ListByName, FailureAtTheFirstNameIsReported) {
  MemoryVolume volume;
  volume.Fail(Call::FirstName, "c:\\data\\a.txt", 5);
  const Listed listed = ListNames(volume, "c:\\data\\a.txt", {"\\b.txt"}, 2);
  EXPECT_EQ(listed.code, 1);
  EXPECT_EQ(volume.Out,
            std::string(kSummaryTwo) +
                "\nLinking file:\nError querying c:\\data\\a.txt:\nAccess is denied.\n\n");
}

TEST(ListByName, FailureAtALaterNameEndsTheListQuietly) {
  MemoryVolume volume;
  // The first name is \b.txt and the first NextName gives \c.txt; the error meets the second
  // NextName. What was printed stands, with no message and result 0.
  volume.Fail(Call::NextName, "c:\\data\\a.txt", 5, 2);
  const Listed listed =
      ListNames(volume, "c:\\data\\a.txt", {"\\b.txt", "\\c.txt", "\\d.txt", "\\data\\a.txt"}, 4);
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.listing, "\nLinking files:\nc:\\b.txt\nc:\\c.txt\n");
}

// A query that read a changing file system leaves what it could not give to the walk, which
// goes on under the names printed: it neither prints them again nor counts them twice.
TEST(ListByName, WalkFindsWhatTheQueryCouldNotGive) {
  // Written before a name the walk finds: back to the start of the line, ten spaces to cover the
  // word Scanning, and back again.
  const std::string match = "\r          \r";
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::uint32_t links;
    std::string expected;
  };
  // With 4 links three other names are due. The query gives \x\c.txt, so the walk has two left to
  // find and passes over that one. With 5 links one is still missing at the end, hence the closing
  // message. Where the query gives every name, no walk starts and Scanning is not printed.
  const Case cases[] = {
      {"the walk finds the rest",
       {"\\data\\a.txt", "\\x\\c.txt"},
       4,
       "\nLinking files:\nc:\\x\\c.txt\nScanning" + match + "c:\\b.txt\n" + match +
           "c:\\y\\d.txt\n"},
      {"nothing but the target's own name",
       {"\\data\\a.txt"},
       4,
       "\nLinking files:\nScanning" + match + "c:\\b.txt\n" + match + "c:\\x\\c.txt\n" + match +
           "c:\\y\\d.txt\n"},
      {"what the walk cannot find either",
       {"\\data\\a.txt", "\\x\\c.txt"},
       5,
       "\nLinking files:\nc:\\x\\c.txt\nScanning" + match + "c:\\b.txt\n" + match +
           "c:\\y\\d.txt\nUnable to locate remaining links.\n\n"},
      {"every name given",
       {"\\b.txt", "\\data\\a.txt", "\\x\\c.txt", "\\y\\d.txt"},
       4,
       "\nLinking files:\nc:\\b.txt\nc:\\x\\c.txt\nc:\\y\\d.txt\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.NameQueryMayLeaveOut = true;
    volume.NameQueryWalksForRest = true;
    for (const char* other : {"c:\\b.txt", "c:\\x\\c.txt", "c:\\y\\d.txt"}) {
      // These share the target's index, 0x42, so the walk takes them for its other names.
      volume.AddFile(other, 0x42);
    }
    const Listed listed = ListNames(volume, "c:\\data\\a.txt", c.names, c.links);
    EXPECT_EQ(listed.code, 0) << c.label;
    EXPECT_EQ(listed.listing, c.expected) << c.label;
  }
}

// A name the query printed may have moved before the walk comes to it, and be met there: it
// is looked at again with the walk's own before the walk ends, and the walk goes on to the
// name that never moved.
TEST(ListByName, ANamePrintedThatMovedSinceIsLookedAtAgain) {
  MemoryVolume volume;
  volume.NameQueryMayLeaveOut = true;
  volume.NameQueryWalksForRest = true;
  for (const char* other : {"c:\\b.txt", "c:\\w\\c.txt", "c:\\y\\d.txt"}) {
    volume.AddFile(other, 0x42);
  }
  const Listed listed = ListNames(volume, "c:\\data\\a.txt", {"\\data\\a.txt", "\\x\\c.txt"}, 4);
  const std::string match = "\r          \r";
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.listing, "\nLinking files:\nc:\\x\\c.txt\nScanning" + match + "c:\\b.txt\n" +
                                match + "c:\\w\\c.txt\n" + match + "c:\\y\\d.txt\n");
  EXPECT_EQ(volume.LookedAgain,
            (std::vector<std::string>{"c:\\x\\c.txt", "c:\\b.txt", "c:\\b.txt", "c:\\w\\c.txt"}));
}

TEST(ListByName, MissingQueryHandsOverToTheWalkWithOneHeader) {
  MemoryVolume volume;
  volume.NameQuerySupported = false;
  volume.AddFile("c:\\b.txt", 0x42, 2);
  const Listed listed = ListNames(volume, "c:\\data\\a.txt", {}, 2);
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.listing, "\nLinking file:\nScanning\r          \rc:\\b.txt\n");
}

}  // namespace
}  // namespace marrowby::testing
