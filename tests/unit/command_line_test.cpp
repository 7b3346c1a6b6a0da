/*
 * Checks how a command line turns into an exit code, text on standard output and text on standard
 * error, all against an in-memory volume. Each test fills a fresh MemoryVolume with files,
 * switches or failures first, then runs the program on it once and compares what the volume
 * collected. Tables hold the cases that share one setup, and the label of a row names it when it
 * fails. The two usage texts are compared whole, so a changed space or line in the program's text
 * must be changed here too.
 */
#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

const std::string kUsage =
    "usage: marrowby [-nobanner] <file>\n"
    "-nobanner    Do not display the startup banner and copyright message.\n"
    "\n";
// The native build names every switch it takes.
const std::string kPosixUsage =
    "usage: marrowby [-nobanner] [-0] <file>...\n"
    "       marrowby [-nobanner] [-0] --all DIR\n"
    "       marrowby [-nobanner] [-0] --files0-from=F\n"
    "-nobanner    Do not display the startup banner and copyright message.\n"
    "-0, --null   End every name with a NUL and write nothing else to standard output.\n"
    "--all DIR    Report on every file under DIR that has other names.\n"
    "--files0-from=F\n"
    "             Read the files from F, each ended by a NUL; - reads standard input.\n"
    "--help       Display this usage text and exit.\n"
    "--version    Display the program's name and version and exit.\n"
    "--           Take every argument after it as a file name.\n"
    "\n";

TEST(CommandLine, WrongCommandLinesShowTheUsage) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  // A wrong command line gives -1 whatever else it holds, and a request for help wins even where
  // -all expects its directory: after "-all", "/?" is not taken as a directory name.
  const Case cases[] = {
      {"no argument", {}},
      {"only the switch", {"-nobanner"}},
      {"a directory without its name", {"-nobanner", "-all"}},
      {"a directory beside a file", {"-nobanner", "/ALL", "c:\\", "c:\\a.txt"}},
      {"two directories", {"-nobanner", "-all", "c:\\", "-all", "c:\\"}},
      {"slash question mark", {"-nobanner", "/?"}},
      {"dash question mark", {"-nobanner", "-?"}},
      {"help after a path", {"-nobanner", "c:\\a.txt", "/?"}},
      {"help before a path", {"-nobanner", "-?", "c:\\a.txt"}},
      {"help where the directory goes", {"-nobanner", "-all", "/?"}},
      {"help where the directory goes, any case", {"-nobanner", "/ALL", "-?"}},
  };
  // The volume is made anew for each row because Out and Err gather everything a run writes.
  for (const Case& c : cases) {
    MemoryVolume volume;
    // The file exists, so a row that wrongly took its path as the file to report on would print a
    // summary instead of the usage.
    volume.AddFile("c:\\a.txt", 1);
    EXPECT_EQ(RunWith(volume, c.args), -1) << c.label;
    EXPECT_EQ(volume.Out, kUsage) << c.label;
    // Without the switch the banner comes first, on standard error.
    EXPECT_EQ(volume.Err, c.args.empty() ? "\nMarrowby v1.1 - Locate file hard links\nCopyright "
                                           "line\nCompany line\n\n"
                                         : "")
        << c.label;
  }
}

// Calls Run directly because the name under test is the first element of the arguments, which
// RunWith leaves no way to choose. Its case and directory must survive, unlike those of a file
// argument.
TEST(CommandLine, UsageNamesTheProgramExactlyAsInvoked) {
  MemoryVolume volume;
  std::vector<std::string> args{"C:\\Tools\\MarrowBy.EXE", "-nobanner"};
  EXPECT_EQ(marrowby::Run(volume.System(), args), -1);
  EXPECT_EQ(volume.Out.substr(0, volume.Out.find('\n')),
            "usage: C:\\Tools\\MarrowBy.EXE [-nobanner] <file>");
}

TEST(CommandLine, LowercasesOnlyAToZ) {
  // The characters @ and [ stand just outside A to Z, and ` and { just outside a to z, so a range
  // that is off by one shows here. The bytes c3 84 are Ä in UTF-8 and must stay as they are.
  std::string text = "C:\\DATA\\\xc3\x84pfel-Z@[`{.TXT";
  LowercaseAscii(text);
  EXPECT_EQ(text, "c:\\data\\\xc3\x84pfel-z@[`{.txt");
}

TEST(CommandLine, ReportsTheArgumentLowercased) {
  MemoryVolume volume;
  volume.AddFile("c:\\data\\\xc3\x84pfel.txt", 0x10);
  EXPECT_EQ(RunQuiet(volume, {"C:\\Data\\\xc3\x84PFEL.TXT"}), 0);
  EXPECT_EQ(volume.Out, "c:\\data\\\xc3\x84pfel.txt\n\tIndex:\t0x00000010\n\tLinks:\t0\n");
}

TEST(CommandLine, RelativeArgumentKeepsTheCaseOfTheCurrentDirectory) {
  MemoryVolume volume;
  // Only the typed part is lowercased: "Notes.TXT" becomes "notes.txt", while "D:\Work" is put
  // before it unchanged.
  volume.CurrentDirectory = "D:\\Work";
  volume.AddFile("d:\\work\\notes.txt", 0x22);
  EXPECT_EQ(RunQuiet(volume, {"Notes.TXT"}), 0);
  EXPECT_EQ(volume.Out, "D:\\Work\\notes.txt\n\tIndex:\t0x00000022\n\tLinks:\t0\n");
}

TEST(CommandLine, CaseSensitiveSystemsKeepTheArgumentAsTyped) {
  MemoryVolume volume;
  volume.FoldCase = false;
  volume.AddFile("c:\\Data\\A.txt", 0x3);
  EXPECT_EQ(RunQuiet(volume, {"c:\\Data\\A.txt"}), 0);
  EXPECT_EQ(volume.Out, "c:\\Data\\A.txt\n\tIndex:\t0x00000003\n\tLinks:\t0\n");
}

// A path that cannot be resolved gives 1, as a failed file does, not the -1 of a wrong command
// line. The CR LF that ends the system's message must come out as plain line feeds.
TEST(CommandLine, UnresolvablePathIsAnOpenError) {
  MemoryVolume volume;
  volume.Fail(Call::FullPath, "", 123);
  volume.SetMessage(123, "The filename is incorrect.\r\n");
  EXPECT_EQ(RunQuiet(volume, {""}), 1);
  EXPECT_EQ(volume.Out, "Error opening :\nThe filename is incorrect.\n\n");
}

// The native build also speaks as POSIX tools do; the Windows build takes these as names.
TEST(CommandLine, PosixSwitches) {
  const std::string banner =
      "\nMarrowby v1.1 - Locate file hard links\nCopyright line\nCompany line\n\n";
  // Every file in this test has index 1 but is a separate file with one name, hence 0 links in
  // each report.
  const auto report = [](const std::string& name) {
    return "c:\\d\\" + name + "\n\tIndex:\t0x00000001\n\tLinks:\t0\n";
  };
  struct Case {
    const char* label;
    bool posix;
    std::vector<std::string> args;
    // 0 when help, version or all reports succeed, 1 when a name could not be opened though the
    // others are still reported, -1 for the usage after a wrong command line.
    int code;
    std::string out;
    std::string err;
  };
  // Help and version answer without the banner even where -nobanner is missing, while a wrong
  // command line or a report shows it.
  const Case cases[] = {
      {"help", true, {"--help"}, 0, kPosixUsage, ""},
      {"help after a name", true, {"a", "--help"}, 0, kPosixUsage, ""},
      {"version", true, {"-nobanner", "--version"}, 0, "Marrowby 1.1\n", ""},
      {"the first of the two answers", true, {"--version", "--help"}, 0, "Marrowby 1.1\n", ""},
      {"a name after the end of the switches",
       true,
       {"--", "-nobanner"},
       0,
       report("-nobanner"),
       banner},
      {"a switch before the end still counts",
       true,
       {"-nobanner", "--", "/?"},
       0,
       report("/?"),
       ""},
      {"help as a name", true, {"-nobanner", "--", "--help"}, 0, report("--help"), ""},
      {"two names", true, {"-nobanner", "a", "--", "b"}, 0, report("a") + "\n" + report("b"), ""},
      {"a list beside a name", true, {"-nobanner", "a", "--files0-from=l"}, -1, kPosixUsage, ""},
      {"a list without its name", true, {"-nobanner", "--files0-from"}, -1, kPosixUsage, ""},
      {"a directory and a list",
       true,
       {"--all", "a", "--files0-from", "l"},
       -1,
       kPosixUsage,
       banner},
      {"windows spellings are names",
       true,
       {"-nobanner", "-all", "a"},
       1,
       "Error opening c:\\d\\-all:\nThe system cannot find the file specified.\n\n" + report("a"),
       ""},
      {"usage still", true, {"-nobanner", "-?"}, -1, kPosixUsage, ""},
      {"usage where the directory goes", true, {"-nobanner", "--all", "/?"}, -1, kPosixUsage, ""},
      {"usage where the list goes",
       true,
       {"-nobanner", "--files0-from", "-?"},
       -1,
       kPosixUsage,
       ""},
      {"help where the directory goes", true, {"--all", "--help"}, 0, kPosixUsage, ""},
      // Walked: the progress line is opened and taken away again.
      {"a directory after the end is a name",
       true,
       {"-nobanner", "--all", "--", "/?"},
       0,
       "Scanning\r           \r",
       ""},
      {"no name after the end", true, {"-nobanner", "--"}, -1, kPosixUsage, ""},
      {"windows: help is a name",
       false,
       {"-nobanner", "--help"},
       1,
       "Error opening c:\\d\\--help:\nThe system cannot find the file specified.\n\n",
       ""},
      {"windows: the end is a name",
       false,
       {"-nobanner", "--", "a"},
       1,
       "Error opening c:\\d\\--:\nThe system cannot find the file specified.\n\n" + report("a"),
       ""},
  };
  for (const Case& c : cases) {
    MemoryVolume volume;
    volume.FoldCase = false;
    volume.PosixSwitches = c.posix;
    volume.CurrentDirectory = "c:\\d";
    // Names that look like switches exist as files, so reading one as a name yields a report and
    // reading it as a switch yields something else.
    for (const char* name : {"a", "b", "-nobanner", "/?"}) {
      volume.AddFile(std::string("c:\\d\\") + name, 1);
    }
    // Left out of the Windows rows, where the open error for "--help" proves that it was looked up
    // as a name.
    if (c.posix) {
      volume.AddFile("c:\\d\\--help", 1);
    }
    EXPECT_EQ(RunWith(volume, c.args), c.code) << c.label;
    EXPECT_EQ(volume.Out, c.out) << c.label;
    EXPECT_EQ(volume.Err, c.err) << c.label;
  }
}

}  // namespace
}  // namespace marrowby::testing
