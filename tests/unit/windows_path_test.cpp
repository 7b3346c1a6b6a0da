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

TEST(WindowsPath, VerbatimForm) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"c:\\short\\path.txt", "\\\\?\\c:\\short\\path.txt"},
      {"c:\\x ", "\\\\?\\c:\\x "},
      {"\\\\srv\\share\\nul.txt", "\\\\?\\UNC\\srv\\share\\nul.txt"},
      // Already verbatim, a device path, or no full path: left alone.
      {"\\\\?\\c:\\v", "\\\\?\\c:\\v"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\.\\c:\\w", "\\\\.\\c:\\w"},
      {"c:", "c:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerbatimForm(c.path), c.expected) << c.path;
  }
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

// A final path spelt without the dots and spaces that end a name gets them back from the listed
// path, up to where the two part (a link on the way, another name, another case).
TEST(WindowsPath, WithTrimmedEndsRestored) {
  struct Case {
    const char* final;
    const char* listed;
    const char* restored;
  };
  const Case cases[] = {
      {"d:\\X\\a", "D:\\X\\a ", "d:\\X\\a "},
      {"d:\\X\\c", "d:\\X\\c.", "d:\\X\\c."},
      {"d:\\V \\sub\\x", "d:\\V \\sub\\x", "d:\\V \\sub\\x"},
      {"d:\\V\\sub\\x", "d:\\V. \\sub\\x .", "d:\\V. \\sub\\x ."},
      // A link on the way: the names below it agree, the link's own does not.
      {"n:\\inner\\t", "m:\\dl\\t..", "n:\\inner\\t.."},
      {"n:\\inner\\t", "m:\\inner \\dl\\t", "n:\\inner\\t"},
      // Another name, or another case: nothing was trimmed.
      {"d:\\X\\a", "d:\\X\\b ", "d:\\X\\a"},
      {"d:\\X\\a", "d:\\X\\A ", "d:\\X\\a"},
      {"\\\\srv\\share\\f", "\\\\srv\\share\\f.", "\\\\srv\\share\\f."},
      {"w:\\", "w:\\loop", "w:\\"},
      // A last name of nothing but dots and spaces comes back empty; one further up as it is.
      {"w:\\X\\", "W:\\X\\ ", "w:\\X\\ "},
      {"w:\\X\\", "w:\\X\\. .", "w:\\X\\. ."},
      {"w:\\", "w:\\.. ", "w:\\.. "},
      {"w:\\ \\r.txt", "w:\\ \\r.txt", "w:\\ \\r.txt"},
      {"w:\\X\\", "w:\\X\\a ", "w:\\X\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithTrimmedEndsRestored(c.final, c.listed), c.restored) << c.final << " " << c.listed;
  }
}

// The directory's name as the system gives it, which may have lost the dots and spaces that end
// it, and may begin below the walk's root.
TEST(WindowsPath, EntryHandleName) {
  struct Case {
    const char* directory;
    const char* relative;
    const char* expected;
  };
  const Case cases[] = {
      {"\\", "\\r.txt", "\\r.txt"},
      {"\\X", "\\X\\ ", "\\X\\ "},
      {"\\", "\\ \\r.txt", "\\ \\r.txt"},
      {"\\Y\\", "\\Y\\ \\s.txt", "\\Y\\ \\s.txt"},
      {"\\Y\\g", "\\Y\\g. \\f", "\\Y\\g. \\f"},
      {"\\Y\\g.", "\\Y\\g.\\f", "\\Y\\g.\\f"},
      {"\\L\\C", "\\L\\C \\f", "\\L\\C \\f"},
      // A drive that maps a directory further down: its root keeps the system's name.
      {"\\Dir", "\\x", "\\Dir\\x"},
      {"\\Dir\\", "\\ \\x", "\\Dir\\ \\x"},
      // The directory is another than the walk's path says (a link followed): nothing restored.
      {"\\L\\C", "\\L\\B\\f", "\\L\\C\\f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryHandleName(c.directory, c.relative), c.expected)
        << c.directory << " " << c.relative;
  }
}

TEST(WindowsPath, FileIndexKeeps48Bits) {
  EXPECT_EQ(FileIndexFromParts(0xFFFF1234, 0x89ABCDEF), 0x123489ABCDEFull);
  EXPECT_EQ(FileIndexFromParts(0x00000001, 0x42), FileIndexFromParts(0xFFFF0001, 0x42));
  EXPECT_EQ(FileIndexFromParts(0, 0xFFFFFFFF), 0xFFFFFFFFull);
}

}  // namespace
}  // namespace marrowby
