// The version resource and manifest as built, and the lookup of its strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "win32_layer.h"

namespace marrowby::win32 {
namespace {

// On failure the size is 0, so the block comes back empty with the failure already recorded.
// Checks here are EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value. Callers therefore assert that the block is not empty before they query it.
std::vector<unsigned char> ReadVersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  EXPECT_GT(size, 0u) << Narrow(path) << " " << GetLastError();
  std::vector<unsigned char> block(size);
  if (size > 0) {
    EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << GetLastError();
  }
  return block;
}

// A null module handle means the running executable, so this is the path of the test program
// itself. The returned length leaves out the terminator, hence the string built from pointer and
// count.
std::wstring OwnPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_GT(length, 0u);
  return std::wstring(self, length);
}

// A file named by the test's environment, relative to the build directory.
std::wstring FromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  EXPECT_NE(value, nullptr) << variable << " is not set";
  // An unset variable has already failed the test by now; the empty string only avoids converting
  // a null pointer.
  return value == nullptr ? std::wstring() : Widen(value);
}

// A string can't be built from a null pointer, so a missing value becomes a visible "(null)" that
// fails the comparison readably.
std::string Text(const wchar_t* value) {
  return value == nullptr ? std::string("(null)") : Narrow(value);
}

// Exactly the keys of the program's string table, in the one language it has.
const std::vector<std::pair<const wchar_t*, std::string>>& ExpectedStrings() {
  // Static, since the function hands out a reference that must outlive the call.
  static const std::vector<std::pair<const wchar_t*, std::string>> strings = {
      {L"InternalName", "Marrowby"},
      {L"FileVersion", "1.1"},
      {L"FileDescription", "Locate file hard links"},
      {L"LegalCopyright", MARROWBY_EXPECTED_COPYRIGHT},
      {L"CompanyName", MARROWBY_EXPECTED_COMPANY},
      {L"ProductName", "Marrowby"},
      {L"ProductVersion", "1.1"},
      {L"OriginalFilename", "marrowby.exe"},
  };
  return strings;
}

// The block comes from the test executable, so that program has to carry the same strings as the
// real one, "marrowby.exe" as OriginalFilename included.
TEST(GetVersionString, ReadsTheProgramsOwnResource) {
  const std::vector<unsigned char> block = ReadVersionBlock(OwnPath());
  ASSERT_FALSE(block.empty());
  for (const auto& [key, expected] : ExpectedStrings()) {
    EXPECT_EQ(Text(GetVersionString(block.data(), key)), expected) << Narrow(key);
  }
  // With an empty macro, an empty resource string would pass the comparison above.
  EXPECT_FALSE(std::string(MARROWBY_EXPECTED_COPYRIGHT).empty());
  EXPECT_FALSE(std::string(MARROWBY_EXPECTED_COMPANY).empty());
}

TEST(GetVersionString, MissingKeyOrBlockIsNull) {
  const std::vector<unsigned char> block = ReadVersionBlock(OwnPath());
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(GetVersionString(block.data(), L"Comments"), nullptr);
  // A key too long for the lookup's own buffer.
  EXPECT_EQ(GetVersionString(block.data(), (std::wstring(300, L' ') + L"InternalName").c_str()),
            nullptr);
  EXPECT_EQ(GetVersionString(nullptr, L"InternalName"), nullptr);
}

TEST(GetVersionString, BlockWithoutTranslationGivesNullForEveryKey) {
  const std::wstring dll = FromEnvironment("NO_TRANSLATION_DLL");
  const std::vector<unsigned char> block = ReadVersionBlock(dll);
  ASSERT_FALSE(block.empty());
  // The strings are there under the usual language; only the entry that names it is missing.
  void* value = nullptr;
  UINT size = 0;
  // Shows that the DLL is a valid fixture: the string can be reached when the language is spelled
  // out, so the nulls below come from the lookup and not from absent strings.
  ASSERT_TRUE(
      VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\InternalName", &value, &size));
  // Passes if the query fails or yields less than one language and code page pair, 4 bytes. The
  // size is looked at only after a successful query.
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &size) &&
               size >= 2 * sizeof(WORD));
  for (const auto& [key, expected] : ExpectedStrings()) {
    // Null here means that the lookup does not fall back to 040904B0 by itself.
    EXPECT_EQ(GetVersionString(block.data(), key), nullptr) << Narrow(key);
  }
}

TEST(VersionStrings, PlatformReadsTheRunningProgram) {
  const std::unique_ptr<Texts> texts = MakeTexts();
  const VersionStrings strings = texts->ReadVersionStrings();
  EXPECT_EQ(strings.InternalName, "Marrowby");
  EXPECT_EQ(strings.FileVersion, "1.1");
  EXPECT_EQ(strings.FileDescription, "Locate file hard links");
  EXPECT_EQ(strings.LegalCopyright, MARROWBY_EXPECTED_COPYRIGHT);
  EXPECT_EQ(strings.CompanyName, MARROWBY_EXPECTED_COMPANY);
}

// Queries the built executable through the system calls directly, so a fault in GetVersionString
// can't hide one in the resource.
TEST(BuiltProgram, VersionResource) {
  const std::vector<unsigned char> block = ReadVersionBlock(FromEnvironment("MARROWBY_EXE"));
  ASSERT_FALSE(block.empty());

  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &size));
  // Exactly one pair; a second language would make it 8 bytes.
  ASSERT_EQ(size, 2 * sizeof(WORD));
  const WORD* translation = static_cast<const WORD*>(value);
  // US English and code page 1200, Unicode. Written in hex one after the other they give the
  // 040904B0 of the string paths below.
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);

  for (const auto& [key, expected] : ExpectedStrings()) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    value = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), &value, &size)) << Narrow(key);
    // The value points into the block, which must stay alive while it is read.
    EXPECT_EQ(Text(static_cast<const wchar_t*>(value)), expected) << Narrow(key);
  }

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &size));
  ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
  const VS_FIXEDFILEINFO& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // The high word is the major number and the low word the minor: 0x00010001 is 1.1, and with the
  // zero low half the version is 1.1.0.0.
  EXPECT_EQ(fixed.dwFileVersionMS, static_cast<DWORD>(MAKELONG(1, 1)));
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, static_cast<DWORD>(MAKELONG(1, 1)));
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  // Only the bits set in the mask are valid, so the others are left out of the check.
  EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u);
}

// The enumeration hands its context back as an integer.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  // An integer ID is stored as it is. A string name is stored as 0, which can't match the ID the
  // test expects.
  reinterpret_cast<std::vector<ULONG_PTR>*>(names)->push_back(  // NOLINT(performance-no-int-to-ptr)
      IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : 0);
  // TRUE keeps the enumeration going; stopping early would hide further manifests.
  return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
  reinterpret_cast<std::vector<WORD>*>(languages)->push_back(  // NOLINT(performance-no-int-to-ptr)
      language);
  return TRUE;
}

// The names of the elements of an XML text, without their namespace prefixes.
std::multiset<std::string> ElementNames(const std::string& xml) {
  // A multiset, so that an element occurring twice is counted twice and breaks the comparison.
  std::multiset<std::string> names;
  for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    // Skips closing tags, the XML declaration and comments. The length test comes first because it
    // guards the indexing after it.
    if (at + 1 >= xml.size() || xml[at + 1] == '/' || xml[at + 1] == '?' || xml[at + 1] == '!') {
      continue;
    }
    // The name ends at white space, "/" or ">". For "<a:security>" this cuts out "a:security", and
    // the prefix is dropped below. If no end is found, substr stops at the end of the text.
    const std::size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
    std::string name = xml.substr(at + 1, end - at - 1);
    const std::size_t colon = name.find(':');
    names.insert(colon == std::string::npos ? name : name.substr(colon + 1));
  }
  return names;
}

TEST(BuiltProgram, ManifestAsksForTheInvokersRightsAndNothingElse) {
  const std::wstring exe = FromEnvironment("MARROWBY_EXE");
  // Mapped as data only: none of the program's code runs, and the handle serves for resource
  // calls.
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();

  // One manifest, the one the program defines.
  std::vector<ULONG_PTR> names;
  EnumResourceNamesW(module, RT_MANIFEST, CollectName, reinterpret_cast<LONG_PTR>(&names));
  EXPECT_EQ(names, std::vector<ULONG_PTR>{1});
  std::vector<WORD> languages;
  EnumResourceLanguagesW(module, RT_MANIFEST, MAKEINTRESOURCEW(1), CollectLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  // With a single language, FindResourceW below has no choice to make between variants.
  EXPECT_EQ(languages.size(), 1u);

  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr) << GetLastError();
  HGLOBAL loaded = LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  const char* data = static_cast<const char*>(LockResource(loaded));
  ASSERT_NE(data, nullptr);
  // Copied before FreeLibrary, as the data lies inside the mapped module. The size is passed
  // because resource data need not end in a null.
  const std::string xml(data, SizeofResource(module, found));
  FreeLibrary(module);

  // A plain text search: attribute order, spacing and quotes must match exactly.
  EXPECT_NE(xml.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\""),
            std::string::npos)
      << xml;
  const std::multiset<std::string> expected = {"assembly", "trustInfo", "security",
                                               "requestedPrivileges", "requestedExecutionLevel"};
  // Any additional element, or a repeated one, fails here.
  EXPECT_EQ(ElementNames(xml), expected) << xml;
}

}  // namespace
}  // namespace marrowby::win32
