// Windows path text, checked on the host: the Win32 layer takes its path forms from here.
#include <gtest/gtest.h>

#include "text/windows_path.h"

namespace marrowby {
namespace {

TEST(WindowsPath, VolumeRootAndLeaf) {
  struct Case {
    const char* path;
    const char* root;
    const char* leaf;
  };
  const Case cases[] = {
      {"c:\\data\\a.txt", "c:", "a.txt"},
      {"C:", "C:", "C:"},
      {"\\\\srv\\share\\d\\f", "\\\\srv\\share", "f"},
      {"\\\\srv\\share", "\\\\srv\\share", "share"},
      {"\\\\srv", "\\\\srv", "srv"},
      {"relative\\x", "", "x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeRoot(c.path), c.root) << c.path;
    EXPECT_EQ(LeafOf(c.path), c.leaf) << c.path;
  }
}

TEST(WindowsPath, LongPathForm) {
  // Lengths around the point where the plain form stops being usable for every call, counted
  // in UTF-16 units, not bytes.
  const std::string drive247 = "c:\\" + std::string(244, 'd');
  const std::string drive248 = drive247 + "e";
  const std::string wide247 = "c:\\" + std::string(242, 'd') + "\xc3\xa9\xf0\x9f\x98\x80";
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"c:\\short\\path.txt", "c:\\short\\path.txt"},
      {"\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      {drive247, drive247},
      {drive248, "\\\\?\\" + drive248},
      {wide247, "\\\\?\\" + wide247},
      {"\\\\srv\\share\\" + std::string(300, 'u'),
       "\\\\?\\UNC\\srv\\share\\" + std::string(300, 'u')},
      // Already verbatim, or a device path: left alone.
      {"\\\\?\\c:\\" + std::string(300, 'v'), "\\\\?\\c:\\" + std::string(300, 'v')},
      {"\\\\?\\UNC\\srv\\share\\" + std::string(300, 'x'),
       "\\\\?\\UNC\\srv\\share\\" + std::string(300, 'x')},
      {"\\\\.\\c:\\" + std::string(300, 'w'), "\\\\.\\c:\\" + std::string(300, 'w')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LongPathForm(c.path), c.expected) << c.path;
  }
  EXPECT_EQ(VerbatimForm("c:\\x "), "\\\\?\\c:\\x ");
  EXPECT_EQ(VerbatimForm("\\\\srv\\share\\nul.txt"), "\\\\?\\UNC\\srv\\share\\nul.txt");
}

TEST(WindowsPath, WithoutVerbatimPrefix) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"\\\\?\\x:\\a", "x:\\a"},
      {"\\\\?\\unc\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"\\\\?\\UNC\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"\\\\?\\uNc\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"x:\\a", "x:\\a"},
      {"\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      // Verbatim forms that name no drive and no share are left alone.
      {"\\\\?\\Volume{0}\\a", "\\\\?\\Volume{0}\\a"},
      {"\\\\?\\", "\\\\?\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutVerbatimPrefix(c.path), c.expected) << c.path;
  }
}

TEST(WindowsPath, WithoutTrailingDotsAndSpaces) {
  struct Case {
    const char* path;
    const char* trimmed;
  };
  const Case cases[] = {
      {"\\sub\\x ", "\\sub\\x"},
      {"\\a. \\b..\\c", "\\a\\b\\c"},
      {"\\.x\\ y", "\\.x\\ y"},
      {"\\x.txt", "\\x.txt"},
      {"", ""},
      {"\\", "\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutTrailingDotsAndSpaces(c.path), c.trimmed) << c.path;
  }
}

TEST(WindowsPath, FileIndexKeeps48Bits) {
  EXPECT_EQ(FileIndexFromParts(0xFFFF1234, 0x89ABCDEF), 0x123489ABCDEFull);
  EXPECT_EQ(FileIndexFromParts(0x00000001, 0x42), FileIndexFromParts(0xFFFF0001, 0x42));
  EXPECT_EQ(FileIndexFromParts(0, 0xFFFFFFFF), 0xFFFFFFFFull);
}

}  // namespace
}  // namespace marrowby
