// The Win32 layer on its own: conversions, path forms, system calls it wraps, stream output.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "win32_layer.h"

namespace marrowby::win32 {
namespace {

std::string ReadAll(HANDLE handle) {
  std::string data;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(handle, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    data.append(chunk, got);
  }
  return data;
}

std::string CurrentDirectory() {
  std::wstring buffer(GetCurrentDirectoryW(0, nullptr), L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  buffer.resize(length);
  return Narrow(buffer);
}

// Restores the current directory after a test that moves it.
class CurrentDirectoryGuard {
 public:
  CurrentDirectoryGuard() : saved_(Widen(CurrentDirectory())) {}
  ~CurrentDirectoryGuard() { SetCurrentDirectoryW(saved_.c_str()); }
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  std::wstring saved_;
};

TEST(Conversion, WideAndNarrowRoundTrip) {
  struct Case {
    std::wstring wide;
    std::string narrow;
  };
  const Case cases[] = {
      {L"", ""},
      {L"c:\\plain.txt", "c:\\plain.txt"},
      {L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      // A character beyond the basic plane: one surrogate pair, four bytes.
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
      // Unpaired surrogates, as a file name may hold them, survive both ways.
      {std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xed\xa0\x80"
       "b"},
      {std::wstring{wchar_t(0xDC00)}, "\xed\xb0\x80"},
      {std::wstring{wchar_t(0xDBFF), wchar_t(0xD800)}, "\xed\xaf\xbf\xed\xa0\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(c.wide), c.narrow);
    EXPECT_EQ(Widen(c.narrow), c.wide) << c.narrow;
  }
}

TEST(Names, SameNameIgnoresCaseAsTheSystemMapsIt) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::string longer(40000, 'a');
  const Case cases[] = {
      {"c:\\Data\\A.txt", "C:\\data\\a.TXT", true},
      {"\xc3\x84.txt", "\xc3\xa4.txt", true},                          // Ä ä
      {"\xce\xa3\xce\xbf\xcf\x86", "\xcf\x83\xce\x9f\xce\xa6", true},  // Σοφ σΟΦ
      {"\xd0\xaf", "\xd1\x8f", true},                                  // Я я
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},  // no expansion of ß
      {"a.txt", "a.txt ", false},
      {"a", "b", false},
      // Past what one counted string holds.
      {longer + "X", std::string(40000, 'A') + "x", true},
      {longer + "x", longer + "y", false},
      // ASCII alone is folded without the system; with one other letter, by the system.
      {longer + "\xc3\x84", std::string(40000, 'A') + "\xc3\xa4", true},
      {longer + "\xc3\x84", longer + "\xc3\xa5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameNameIgnoringCase(c.a, c.b), c.same)
        << c.a.substr(0, 40) << " / " << c.b.substr(0, 40);
  }
}

TEST(ResolveFullPath, RelativeAgainstCurrentDirectory) {
  TempDir dir;
  CurrentDirectoryGuard guard;
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir.Path()).c_str()));
  const std::string cwd = CurrentDirectory();

  struct Case {
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"sub\\file.txt", cwd + "\\sub\\file.txt"},
      {".\\a\\..\\b", cwd + "\\b"},
      {"caf\xc3\xa9", cwd + "\\caf\xc3\xa9"},
      {"\\\\?\\c:\\x\\y", "c:\\x\\y"},
      // A verbatim path is taken as it is; the plain form loses what ends its last name.
      {"\\\\?\\c:\\x\\..\\y.", "c:\\x\\..\\y."},
      {"\\\\?\\UNC\\srv\\share\\a ", "\\\\srv\\share\\a "},
      {"c:\\x\\y. ", "c:\\x\\y"},
  };
  for (const Case& c : cases) {
    std::string full = "stale";
    std::uint32_t error = 0;
    EXPECT_TRUE(ResolveFullPath(c.argument, full, error)) << c.argument << " " << error;
    EXPECT_EQ(full, c.expected);
  }
}

TEST(ResolveFullPath, ResultsPastMaxPathComeBackWhole) {
  TempDir dir;
  CurrentDirectoryGuard guard;
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(dir.Path()).c_str()));
  const std::string cwd = CurrentDirectory();

  // Full lengths on both sides of the first buffer's size, and far past it.
  for (const std::size_t total : {259u, 260u, 261u, 262u, 300u, 1000u, 5000u}) {
    ASSERT_GT(total, cwd.size() + 2);
    // Components of about fifty characters, ending exactly at the wanted full length.
    std::string relative;
    std::size_t left = total - cwd.size() - 1;
    while (left > 51) {
      relative += std::string(50, static_cast<char>('a' + relative.size() % 26)) + "\\";
      left -= 51;
    }
    relative += std::string(left, 'z');
    const std::string expected = cwd + "\\" + relative;
    std::string full;
    std::uint32_t error = 0;
    ASSERT_TRUE(ResolveFullPath(relative, full, error)) << total << " " << error;
    EXPECT_EQ(full.size(), expected.size()) << total;
    EXPECT_EQ(full, expected) << total;
  }
}

TEST(ResolveFullPath, FailureGivesAnErrorCode) {
  std::string full = "unchanged";
  std::uint32_t error = ERROR_SUCCESS;
  // Some systems fail an empty name without a code of their own: it still gets one.
  EXPECT_FALSE(ResolveFullPath("", full, error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_INVALID_NAME));
}

TEST(SystemMessage, MatchesFormatMessage) {
  for (const DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED)}) {
    wchar_t buffer[1024];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    ASSERT_GT(length, 0u) << code;
    EXPECT_EQ(FormatSystemMessage(code), Narrow(std::wstring_view(buffer, length))) << code;
  }
  EXPECT_EQ(FormatSystemMessage(0x2000FFFF), "");
}

// The bytes a writer puts into a pipe, read after the write end is closed.
std::string ThroughPipe(const std::vector<std::string_view>& pieces) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 16));
  {
    StreamWriter writer(write);
    EXPECT_FALSE(writer.IsConsole());
    for (const std::string_view piece : pieces) {
      writer.Write(piece);
    }
    writer.Flush();
  }
  CloseHandle(write);
  std::string data = ReadAll(read);
  CloseHandle(read);
  return data;
}

TEST(StreamWriter, PipeGetsUtf8WithCrLf) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {{"a\nb\r c"}, "a\r\nb\r c"},
      {{"\n\n"}, "\r\n\r\n"},
      // A line end already preceded by "\r" still gets one of its own.
      {{"x\r\n"}, "x\r\r\n"},
      {{"caf\xc3\xa9 \xe2\x82\xac\n"}, "caf\xc3\xa9 \xe2\x82\xac\r\n"},
      {{"one", "\n", "two\n"}, "one\r\ntwo\r\n"},
      // UTF-8 proper: an unpaired surrogate becomes U+FFFD.
      {{"a\xed\xa0\x80", "\n"}, "a\xef\xbf\xbd\r\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThroughPipe(c.pieces), c.expected);
  }
}

TEST(StreamWriter, LargeOutputToFileArrivesWhole) {
  TempDir dir;
  const std::wstring path = Widen(dir.Path() + "\\out.txt");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  std::string expected;
  {
    StreamWriter writer(file);
    EXPECT_FALSE(writer.IsConsole());
    // Far more than the writer holds back before it writes on its own.
    for (int i = 0; i < 50000; ++i) {
      const std::string line = std::to_string(i) + "\xc3\xa9\n";
      writer.Write(line);
      expected += std::to_string(i) + "\xc3\xa9\r\n";
    }
    writer.Flush();
  }
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  const std::string data = ReadAll(file);
  CloseHandle(file);
  EXPECT_EQ(data.size(), expected.size());
  EXPECT_TRUE(data == expected);
}

TEST(StreamWriter, NulDeviceIsNoConsole) {
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE) << GetLastError();
  {
    // A character device, but not a console: it gets bytes, not console writes.
    StreamWriter writer(nul);
    EXPECT_FALSE(writer.IsConsole());
    writer.Write("text\n");
    writer.Flush();
  }
  CloseHandle(nul);
}

TEST(KindOfHandle, PipeDiskAndCharacterDevice) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  EXPECT_EQ(KindOfHandle(write), StreamKind::Pipe);
  EXPECT_EQ(KindOfHandle(read), StreamKind::Pipe);
  CloseHandle(read);
  CloseHandle(write);

  TempDir dir;
  HANDLE file = CreateFileW(Widen(dir.Path() + "\\kind.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(KindOfHandle(file), StreamKind::Disk);
  CloseHandle(file);

  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(KindOfHandle(nul), StreamKind::Console);
  CloseHandle(nul);

  // A process started without a standard output has a null handle there.
  EXPECT_EQ(KindOfHandle(nullptr), StreamKind::Unknown);
  EXPECT_EQ(KindOfHandle(INVALID_HANDLE_VALUE), StreamKind::Unknown);
}

TEST(StreamWriter, PipeWithoutReaderIsGivenUp) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  CloseHandle(read);
  // Every write fails: the writer says so and drops what follows instead of trying again.
  StreamWriter writer(write);
  EXPECT_FALSE(writer.Broken());
  writer.Write(std::string(200000, 'x'));
  writer.Flush();
  EXPECT_TRUE(writer.Broken());
  writer.Write("more\n");
  writer.Flush();
  EXPECT_TRUE(writer.Broken());
  CloseHandle(write);

  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 16));
  {
    StreamWriter working(write);
    working.Write("fine\n");
    working.Flush();
    EXPECT_FALSE(working.Broken());
  }
  CloseHandle(write);
  EXPECT_EQ(ReadAll(read), "fine\r\n");
  CloseHandle(read);
}

// A file whose plain full path passes MAX_PATH, and a second name of it.
class LongPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirectories(dir_.Path(), {std::string(120, 'a'), std::string(120, 'b'), "caf\xc3\xa9"},
                    deep_);
    ASSERT_GT(deep_.size(), static_cast<std::size_t>(MAX_PATH));
    file_ = deep_ + "\\target.txt";
    other_ = deep_ + "\\other.txt";
    MakeFile(file_, "content");
    ASSERT_TRUE(CreateHardLinkW((L"\\\\?\\" + Widen(other_)).c_str(),
                                (L"\\\\?\\" + Widen(file_)).c_str(), nullptr))
        << GetLastError();
    single_ = dir_.Path() + "\\single.txt";
    MakeFile(single_);
  }

  TempDir dir_;
  std::string deep_;
  std::string file_;
  std::string other_;
  std::string single_;
  std::unique_ptr<FileSystem> files_ = MakeFileSystem();
};

TEST_F(LongPathTest, IdentityOfLongPathsAndDirectories) {
  FileIdentity target;
  FileIdentity other;
  std::uint32_t error = 0;
  ASSERT_GT(file_.size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_EQ(files_->QueryFileIdentity(file_, target, error), IdentityOutcome::Read) << error;
  ASSERT_EQ(files_->QueryFileIdentity(other_, other, error), IdentityOutcome::Read) << error;
  EXPECT_EQ(target.LinkCount, 2u);
  EXPECT_EQ(other.LinkCount, 2u);
  EXPECT_EQ(target.FileIndex, other.FileIndex);
  EXPECT_EQ(target.FileIndex >> 48, 0u);

  FileIdentity single;
  ASSERT_EQ(files_->QueryFileIdentity(single_, single, error), IdentityOutcome::Read);
  EXPECT_EQ(single.LinkCount, 1u);
  EXPECT_NE(single.FileIndex, target.FileIndex);

  // Directories open too, long or not.
  FileIdentity directory;
  EXPECT_EQ(files_->QueryFileIdentity(deep_, directory, error), IdentityOutcome::Read);
  EXPECT_EQ(files_->QueryFileIdentity(dir_.Path(), directory, error), IdentityOutcome::Read);
  EXPECT_NE(directory.FileIndex, single.FileIndex);
}

TEST_F(LongPathTest, MissingFileIsNotOpenedWithTheSystemsCode) {
  FileIdentity identity;
  std::uint32_t error = 0;
  EXPECT_EQ(files_->QueryFileIdentity(deep_ + "\\missing.txt", identity, error),
            IdentityOutcome::NotOpened);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  error = 0;
  EXPECT_EQ(files_->QueryFileIdentity(dir_.Path() + "\\missing.txt", identity, error),
            IdentityOutcome::NotOpened);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(LongPathTest, ListingOfALongDirectory) {
  FileIdentity target;
  std::uint32_t error = 0;
  ASSERT_EQ(files_->QueryFileIdentity(file_, target, error), IdentityOutcome::Read) << error;
  const std::unique_ptr<Walk> walk = files_->StartWalk({file_, file_});
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(walk->Root(), file_.substr(0, 2));
  EXPECT_EQ(walk->TargetName(), file_);
  EXPECT_EQ(walk->Separator(), '\\');
  std::unique_ptr<Listing> listing = OpenDirectory(*walk, deep_);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> files;
  int directories = 0;
  DirEntry entry;
  FileIdentity identity;
  IdentityOutcome identified = IdentityOutcome::NotOpened;
  while (listing->Next(entry)) {
    if (entry.IsDirectory) {
      ++directories;
      continue;
    }
    files.emplace_back(entry.Name);
    if (entry.Name == "other.txt") {
      identified = listing->Identify(entry, other_, identity);
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"other.txt", "target.txt"}));
  EXPECT_EQ(directories, 2);  // "." and ".."
  ASSERT_EQ(identified, IdentityOutcome::Read);
  EXPECT_EQ(identity.FileIndex, target.FileIndex);
  // No subdirectory to come again.
  ASSERT_TRUE(listing->Rewind());
  EXPECT_FALSE(listing->Next(entry));
}

// The target's own name, as the file system spells it, whatever spelling reached it.
TEST(OwnName, FollowsTheFileSystemsSpelling) {
  TempDir dir;
  std::string longDir;
  MakeDirectories(dir.Path(), {"longdirectoryname"}, longDir);
  const std::string file = longDir + "\\Tt\xc3\x84.txt";
  MakeFile(file);
  wchar_t shortForm[MAX_PATH];
  const DWORD length = GetShortPathNameW(Widen(longDir).c_str(), shortForm, MAX_PATH);
  ASSERT_GT(length, 0u) << GetLastError();
  const std::string shortDir = Narrow(std::wstring_view(shortForm, length));
  ASSERT_NE(shortDir, longDir);

  const std::unique_ptr<FileSystem> files = MakeFileSystem();
  std::string lowered = file;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& spelling :
       {file, lowered, shortDir + "\\tt\xc3\xa4.txt", longDir + "\\TT\xc3\x84.TXT"}) {
    // The drive keeps the argument's letter, as printed names do; below it, the system's.
    const std::string expected = spelling.substr(0, 2) + file.substr(2);
    bool exact = false;
    EXPECT_EQ(files->OwnName({spelling, spelling}, exact), expected) << spelling;
    EXPECT_TRUE(exact) << spelling;
    EXPECT_EQ(ListedName(spelling), expected) << spelling;
  }
  // What names nothing stays as given.
  bool exact = true;
  EXPECT_EQ(files->OwnName({longDir + "\\missing", longDir + "\\missing"}, exact),
            longDir + "\\missing");
  EXPECT_FALSE(exact);
}

// Printed names begin with the mount path as the report's path spells it where the argument
// reached the file by it, otherwise with its A-Z lowered, as the argument is shown.
TEST(ShownMount, SpelledAsTheReportedPathOrLowered) {
  const struct {
    const char* opened;
    const char* shown;
    const char* mount;
    const char* expected;
  } cases[] = {
      {"C:\\Data\\x", "c:\\data\\x", "C:", "c:"},
      {"P:\\Sub\\x", "P:\\Sub\\x", "P:", "P:"},  // a relative argument: the working directory's
      {"C:\\Mnt\\Vol\\x", "c:\\mnt\\vol\\x", "C:\\mnt\\vol", "c:\\mnt\\vol"},
      {"M:\\dl\\x", "m:\\dl\\x", "N:", "n:"},
      {"P:\\Sub2\\x", "P:\\Sub2\\x", "P:\\Sub", "p:\\sub"},  // a component, not a prefix
      {"\\\\Srv\\Share\\x", "\\\\srv\\share\\x", "\\\\SRV\\Share", "\\\\srv\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownMount({c.opened, c.shown}, c.mount), c.expected) << c.opened;
  }
}

TEST_F(LongPathTest, FullPathOfALongArgument) {
  std::string full;
  std::uint32_t error = 0;
  ASSERT_TRUE(files_->FullPath(file_, full, error)) << error;
  EXPECT_EQ(full, file_);
  ASSERT_TRUE(files_->FullPath("\\\\?\\" + file_, full, error)) << error;
  EXPECT_EQ(full, file_);
}

}  // namespace
}  // namespace marrowby::win32
