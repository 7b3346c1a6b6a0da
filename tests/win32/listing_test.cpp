// The walk's listings on a real Wine drive: what they list, the ids they give, and when the
// walk may stand on those ids instead of opening every file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "marrowby.h"
#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {
namespace {

struct Listed {
  std::string Name;
  bool IsDirectory;
  bool IsLink;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& entry) {
  return out << entry.Name << (entry.IsDirectory ? " dir" : "") << (entry.IsLink ? " link" : "");
}

std::vector<Listed> ListAll(Listing& listing) {
  std::vector<Listed> entries;
  DirEntry entry;
  while (listing.Next(entry)) {
    entries.push_back({std::string(entry.Name), entry.IsDirectory, entry.IsLink});
  }
  return entries;
}

// The same directory as FindFirstFileW lists it, "." and ".." left out.
std::vector<Listed> FoundByName(const std::string& directory) {
  std::vector<Listed> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Widen(VerbatimForm(directory + "\\*")).c_str(), &data);
  EXPECT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  if (find == INVALID_HANDLE_VALUE) {
    return entries;
  }
  do {
    const std::string name = Narrow(data.cFileName);
    if (name != "." && name != "..") {
      entries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries;
}

std::vector<Listed> WithoutDots(std::vector<Listed> entries) {
  std::erase_if(entries, [](const Listed& e) { return e.Name == "." || e.Name == ".."; });
  return entries;
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  std::uint32_t error = 0;
  EXPECT_EQ(QueryIdentity(path, identity, error), IdentityOutcome::Read) << path << " " << error;
  return identity;
}

// A file with three names in two directories, beside files and a directory of their own.
class HardLinkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirectories(dir_.Path(), {"sub"}, sub_);
    target_ = dir_.Path() + "\\target.txt";
    MakeFile(target_);
    MakeFile(dir_.Path() + "\\alone.txt");
    for (const std::string& other : {dir_.Path() + "\\b.txt", sub_ + "\\c.txt"}) {
      ASSERT_TRUE(CreateHardLinkW(Widen(other).c_str(), Widen(target_).c_str(), nullptr))
          << GetLastError();
    }
  }

  std::unique_ptr<Walk> StartWalk(IndexTrust trust) {
    return StartWin32Walk({target_, target_}, trust);
  }

  TempDir dir_;
  std::string sub_;
  std::string target_;
};

TEST_F(HardLinkTree, ListedIdsAreTheIndexesOfTheFilesHandles) {
  const std::unique_ptr<Walk> walk = StartWalk(IndexTrust::Always);
  ASSERT_NE(walk, nullptr);
  const std::uint64_t targetIndex = IdentityOf(target_).FileIndex;
  int sameAsTarget = 0;
  for (const std::string& directory : {dir_.Path(), sub_}) {
    const std::unique_ptr<Listing> listing = OpenDirectory(*walk, directory);
    ASSERT_NE(listing, nullptr) << directory;
    DirEntry entry;
    int seen = 0;
    while (listing->Next(entry)) {
      if (entry.Name == "." || entry.Name == "..") {
        continue;
      }
      ++seen;
      const std::string path = directory + "\\" + std::string(entry.Name);
      ASSERT_TRUE(entry.HasIndexHint) << path;
      EXPECT_EQ(entry.IndexHint, IdentityOf(path).FileIndex) << path;
      sameAsTarget += entry.IndexHint == targetIndex;
    }
    EXPECT_EQ(seen, directory == sub_ ? 1 : 4) << directory;
  }
  EXPECT_EQ(sameAsTarget, 3);
}

TEST_F(HardLinkTree, IdsAreTrustedWhereTheTargetsEntryShowsItsIndex) {
  // Wine's ids are its inode numbers, the file index too.
  EXPECT_TRUE(ListedIdsTrusted(target_));
  EXPECT_FALSE(ListedIdsTrusted(dir_.Path() + "\\missing.txt"));

  struct Case {
    std::uint64_t listed;
    std::uint64_t opened;
    bool trusted;
  };
  const Case cases[] = {
      {0x1234, 0x1234, true},
      {0x0005000000001234, 0x0005000000001234, true},
      // The listing gives another number than the index: not an index.
      {0x1234, 0x1235, false},
      {0x0005000000001234, 0x1234, false},
      // No id to stand on, even where the handle agrees.
      {0, 0, false},
      {~std::uint64_t{0}, ~std::uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedIdsAreIndexes(c.listed, c.opened), c.trusted) << c.listed << " " << c.opened;
  }
  EXPECT_FALSE(IsRealFileId(0));
  EXPECT_FALSE(IsRealFileId(~std::uint64_t{0}));
  EXPECT_TRUE(IsRealFileId(1));
}

TEST_F(HardLinkTree, UntrustedIdsAreNoHints) {
  const std::unique_ptr<Walk> walk = StartWalk(IndexTrust::Never);
  ASSERT_NE(walk, nullptr);
  const std::unique_ptr<Listing> listing = OpenDirectory(*walk, dir_.Path());
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  int seen = 0;
  while (listing->Next(entry)) {
    EXPECT_FALSE(entry.HasIndexHint) << entry.Name;
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

class CapturedConsole : public Console {
 public:
  void Write(Stream stream, std::string_view text) override {
    (stream == Stream::Out ? Out : Err).append(text);
  }
  void WritePath(Stream stream, std::string_view path) override { Write(stream, path); }
  void Flush(Stream) override {}
  StreamKind StdoutKind() override { return StreamKind::Pipe; }

  std::string Out;
  std::string Err;
};

std::string RunProgram(const std::string& path, IndexTrust trust) {
  const std::unique_ptr<FileSystem> files = MakeFileSystem(trust);
  const std::unique_ptr<Texts> texts = MakeTexts();
  CapturedConsole console;
  std::vector<std::string> args{"marrowby", "-nobanner", path};
  const int code = Run({*files, console, *texts}, args);
  return std::to_string(code) + ":" + console.Out + console.Err;
}

TEST_F(HardLinkTree, WalkOpeningEveryFileFindsWhatTheIdsFind) {
  // The whole drive is walked; the walk ends at the second name.
  const std::string trusted = RunProgram(target_, IndexTrust::Decide);
  // Printed on the argument's drive letter, lowered as the argument is.
  std::string top = dir_.Path();
  top[0] = static_cast<char>(top[0] | 0x20);
  const std::string names =
      "\r          \r" + top + "\\b.txt\n\r          \r" + top + "\\sub\\c.txt\n";
  ASSERT_GE(trusted.size(), names.size());
  EXPECT_EQ(trusted.substr(trusted.size() - names.size()), names) << trusted;
  EXPECT_EQ(RunProgram(target_, IndexTrust::Never), trusted);
}

TEST(Listing, DirectoryLargerThanOneBufferIsListedWholeAndAfreshInEachPass) {
  TempDir dir;
  MakeFile(dir.Path() + "\\target.txt");
  // Long names fill the listing's buffer several times over.
  for (int n = 0; n < 1500; ++n) {
    MakeFile(dir.Path() + "\\" + std::string(80, 'n') + std::to_string(n));
  }
  const std::unique_ptr<Walk> walk =
      StartWin32Walk({dir.Path() + "\\target.txt", dir.Path() + "\\target.txt"});
  ASSERT_NE(walk, nullptr);
  const std::unique_ptr<Listing> listing = OpenDirectory(*walk, dir.Path());
  ASSERT_NE(listing, nullptr);
  const std::vector<Listed> first = WithoutDots(ListAll(*listing));
  EXPECT_EQ(first.size(), 1501u);
  EXPECT_EQ(first, FoundByName(dir.Path()));

  // The second pass sees the directory as it is then, not as the first saw it.
  MakeFile(dir.Path() + "\\added.txt");
  ASSERT_TRUE(listing->Rewind());
  const std::vector<Listed> second = WithoutDots(ListAll(*listing));
  EXPECT_EQ(second.size(), 1502u);
  EXPECT_EQ(second, FoundByName(dir.Path()));
}

TEST(Listing, DriveRootListsAsFindFirstFileDoesBesideItsDotEntries) {
  // Wine lists "." and ".." at a drive's root too; the walk passes over them as
  // directories by their names, so they must come as directories.
  TempDir dir;
  MakeFile(dir.Path() + "\\target.txt");
  const std::unique_ptr<Walk> walk =
      StartWin32Walk({dir.Path() + "\\target.txt", dir.Path() + "\\target.txt"});
  ASSERT_NE(walk, nullptr);
  std::uint32_t error = 0;
  const std::unique_ptr<Listing> root = walk->OpenRoot(error);
  ASSERT_NE(root, nullptr);
  const std::vector<Listed> listed = ListAll(*root);
  for (const Listed& entry : listed) {
    if (entry.Name == "." || entry.Name == "..") {
      EXPECT_TRUE(entry.IsDirectory) << entry;
    }
  }
  EXPECT_EQ(WithoutDots(listed), FoundByName(walk->Root()));
  ASSERT_TRUE(root->Rewind());
  EXPECT_EQ(ListAll(*root), listed);
}

}  // namespace
}  // namespace marrowby::win32
