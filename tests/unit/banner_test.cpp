/*
 * Checks the startup banner at two levels: the functions that strip its switch, build its text and
 * choose its stream are called directly, then whole runs over a MemoryVolume show where the text
 * lands. Those runs go through RunWith, since RunQuiet would add the switch that suppresses it.
 * kBanner holds the exact text expected, and its size is also the expected flush position.
 */
#include <gtest/gtest.h>

#include "run.h"

namespace marrowby::testing {
namespace {

const std::string kBanner =
    "\nMarrowby v1.1 - Locate file hard links\nCopyright line\nCompany line\n\n";

// A call edits args in place and takes out one match at most, the first after entry 0: {m,
// -nobanner, -nobanner, f} keeps its second switch.
TEST(Banner, SwitchIsRemovedOnceFromAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    bool removed;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"m", "-nobanner", "f"}, true, {"m", "f"}},
      {{"m", "f", "/nobanner"}, true, {"m", "f"}},
      {{"m", "-NoBanner", "f"}, true, {"m", "f"}},
      {{"m", "/NOBANNER"}, true, {"m"}},
      {{"m", "-nobanner", "-nobanner", "f"}, true, {"m", "-nobanner", "f"}},
      {{"m", "f", "/nobanner", "-NOBANNER"}, true, {"m", "f", "-NOBANNER"}},
      {{"-nobanner", "f"}, false, {"-nobanner", "f"}},  // entry 0 is the program
      {{"m", "--nobanner", "nobanner", "-nobanner:"},
       false,
       {"m", "--nobanner", "nobanner", "-nobanner:"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Entry 1 labels a failure, so a case needs at least two entries.
    EXPECT_EQ(StripBannerSwitch(args), c.removed) << c.args[1];
    EXPECT_EQ(args, c.after) << c.args[1];
  }
}

TEST(Banner, TextIsBuiltFromTheFiveStrings) {
  EXPECT_EQ(FormatBanner({"Name", "9.8", "What", "(c) Who", "Who Inc"}),
            "\nName v9.8 - What\n(c) Who\nWho Inc\n\n");
  EXPECT_EQ(FormatBanner({}), "\n v - \n\n\n\n");
}

TEST(Banner, GoesToStandardOutputOnlyForAPipe) {
  EXPECT_EQ(BannerStream(StreamKind::Pipe), Stream::Out);
  EXPECT_EQ(BannerStream(StreamKind::Console), Stream::Err);
  EXPECT_EQ(BannerStream(StreamKind::Disk), Stream::Err);
  EXPECT_EQ(BannerStream(StreamKind::Unknown), Stream::Err);
}

TEST(Banner, StandsBeforeTheReportAndIsFlushed) {
  MemoryVolume volume;
  volume.AddFile("c:\\a.txt", 1);
  volume.StdoutKindValue = StreamKind::Pipe;
  EXPECT_EQ(RunWith(volume, {"c:\\a.txt"}), 0);
  EXPECT_EQ(volume.Out, kBanner + "c:\\a.txt\n\tIndex:\t0x00000001\n\tLinks:\t0\n");
  // One flush, at the banner's length: it came before any of the report was written.
  EXPECT_EQ(volume.OutFlushes, (std::vector<std::size_t>{kBanner.size()}));
  EXPECT_EQ(volume.Err, "");
}

TEST(Banner, StandsBeforeTheUsageOnStandardError) {
  MemoryVolume volume;
  // Standard output is not a pipe by default here, so the banner and the usage part ways.
  EXPECT_EQ(RunWith(volume, {"/?"}), -1);
  EXPECT_EQ(volume.Err, kBanner);
  EXPECT_EQ(volume.ErrFlushes, (std::vector<std::size_t>{kBanner.size()}));
  EXPECT_EQ(volume.Out.substr(0, 7), "usage: ");
}

TEST(Banner, SwitchAfterThePathSuppressesItToo) {
  MemoryVolume volume;
  volume.AddFile("c:\\a.txt", 1);
  EXPECT_EQ(RunWith(volume, {"c:\\a.txt", "/NOBANNER"}), 0);
  EXPECT_EQ(volume.Err, "");
  EXPECT_EQ(volume.Out, "c:\\a.txt\n\tIndex:\t0x00000001\n\tLinks:\t0\n");
}

}  // namespace
}  // namespace marrowby::testing
