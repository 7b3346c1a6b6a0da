/*
 * Checks the text around names and errors. The first test runs each kind of message with MarkPaths
 * on, using names that hold tabs, line ends or an escape sequence, so a path written as plain text
 * would lack its brackets. The other two cover a link count of zero and the line for a failed
 * write.
 */
#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

// Every path and argument the program prints goes where a terminal shows it escaped; its own
// line ends, tabs and progress text do not. The volume shows each path between "<" and ">".
TEST(Output, PathsAreToldApartFromTheProgramsOwnText) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {"summary", {"c:\\a\tb.txt"}, "<c:\\a\tb.txt>\n\tIndex:\t0x00000005\n\tLinks:\t0\n"},
      {"query names",
       {"c:\\q\\one.txt"},
       "<c:\\q\\one.txt>\n\tIndex:\t0x00000007\n\tLinks:\t1\n\nLinking file:\n<c:\\q\\t\rwo>\n"},
      {"walk",
       {"c:\\w\\one.txt"},
       "<c:\\w\\one.txt>\n\tIndex:\t0x00000009\n\tLinks:\t1\n\nLinking file:\nScanning\r     "
       "     \r<c:\\w\\x\x1b[2J>\n"},
      {"open error",
       {"c:\\no\nne"},
       "Error opening <c:\\no\nne>:\nThe system cannot find the file specified.\n\n"},
      {"query error",
       {"c:\\e\\f.txt"},
       "<c:\\e\\f.txt>\n\tIndex:\t0x0000000B\n\tLinks:\t1\n\nLinking file:\nError querying "
       "<c:\\e\\f.txt>:\nAccess is denied.\n\n"},
      {"argument without a full path",
       {""},
       "Error opening <>:\nThe filename, directory name, or volume label syntax is incorrect."
       "\n\n"},
      {"usage",
       {"-?"},
       "usage: <marrowby> [-nobanner] <file>\n-nobanner    Do not display "
       "the startup banner and copyright message.\n\n"},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.MarkPaths = true;
    volume.AddFile("c:\\a\tb.txt", 5);
    volume.NodeAt(volume.AddFile("c:\\q\\one.txt", 7, 2)).QueryNames = {"\\q\\one.txt",
                                                                        "\\q\\t\rwo"};
    volume.NodeAt(volume.AddFile("c:\\e\\f.txt", 0xB, 2)).QueryNames = {"\\e\\f.txt"};
    volume.Fail(Call::FirstName, "c:\\e\\f.txt", 5);
    // With no full path to print, the message falls back on the argument, which still has to go
    // out as a path: the empty one shows as <>.
    volume.Fail(Call::FullPath, "", 123);
    volume.SetMessage(2, "The system cannot find the file specified.\r\n");
    volume.SetMessage(5, "Access is denied.\r\n");
    // This text has no line end while the other two have one; the output has the same form for all
    // three.
    volume.SetMessage(123, "The filename, directory name, or volume label syntax is incorrect.");
    // The label selects this set-up: under another label the file would not exist and the case
    // would end in the open error.
    if (std::string(c.label) == "walk") {
      volume.NameQuerySupported = false;
      volume.AddName("c:\\w\\x\x1b[2J", volume.AddFile("c:\\w\\one.txt", 9, 2));
    }
    RunQuiet(volume, c.args);
    EXPECT_EQ(volume.Out, c.expected) << c.label;
  }
}

TEST(Output, FileWithoutAnyNameHasNoOtherNames) {
  MemoryVolume volume;
  // The Links line is the count less the file's own name; a count of 0 must give 0 and not wrap
  // below zero.
  volume.AddFile("c:\\gone.txt", 0x31, 0);
  EXPECT_EQ(RunQuiet(volume, {"c:\\gone.txt"}), 0);
  EXPECT_EQ(volume.Out, "c:\\gone.txt\n\tIndex:\t0x00000031\n\tLinks:\t0\n");
}

TEST(Output, WriteErrorCarriesTheTrimmedSystemText) {
  MemoryVolume volume;
  volume.SetMessage(112, "There is not enough space on the disk.\r\n");
  EXPECT_EQ(WriteErrorMessage(volume, 112),
            "marrowby: write error: There is not enough space on the disk.\n");
  // No text is set for 0x77, so the code itself is shown, in decimal (7 * 16 + 7 = 119) and in
  // hexadecimal.
  EXPECT_EQ(WriteErrorMessage(volume, 0x77), "marrowby: write error: Error 119 (0x77)\n");
}

}  // namespace
}  // namespace marrowby::testing
