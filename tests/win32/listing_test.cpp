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

// "C:" and "c:" are one drive: a target under either joins the walk the other started, its own
// name as that walk composes it, its names printed under its own root.
TEST_F(HardLinkTree, OneDriveInEitherCaseIsOneWalk) {
  const std::unique_ptr<Walk> walk = StartWalk(IndexTrust::Always);
  ASSERT_NE(walk, nullptr);
  ASSERT_TRUE(walk->Root().size() == 2 && walk->Root()[0] >= 'A' && walk->Root()[0] <= 'Z')
      << walk->Root();
  std::string lowered = target_;
  lowered[0] = static_cast<char>(lowered[0] - 'A' + 'a');
  std::string name;
  bool exact = false;
  std::string shown;
  ASSERT_TRUE(walk->Join({lowered, lowered}, name, exact, shown));
  EXPECT_EQ(name, walk->TargetName());
  EXPECT_EQ(exact, walk->TargetNameExact());
  EXPECT_EQ(shown, lowered.substr(0, 2));
  // Another drive is another walk, though Z: shows the same files.
  EXPECT_FALSE(walk->Join({"Z:\\tmp", "z:\\tmp"}, name, exact, shown));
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

std::string RunProgram(const std::string& path, IndexTrust trust, int workers = -1,
                       const std::vector<std::string>& before = {}) {
  const std::unique_ptr<FileSystem> files = MakeFileSystem(trust, workers);
  const std::unique_ptr<Texts> texts = MakeTexts();
  CapturedConsole console;
  std::vector<std::string> args{"marrowby", "-nobanner"};
  args.insert(args.end(), before.begin(), before.end());
  args.push_back(path);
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

// The subdirectories of a listing, in its order: what the directory pass gives again.
std::vector<Listed> SubdirectoriesOf(const std::vector<Listed>& entries) {
  std::vector<Listed> subdirectories;
  for (const Listed& entry : entries) {
    if (entry.IsDirectory && !entry.IsLink && entry.Name != "." && entry.Name != "..") {
      subdirectories.push_back(entry);
    }
  }
  return subdirectories;
}

// The directory pass takes the subdirectories from the one listing the file pass read: what was
// made in the directory since is not walked, as it is not when made after the directory pass.
TEST(Listing, DirectoryLargerThanOneBufferIsListedWholeAndItsDirectoryPassIsThatListing) {
  TempDir dir;
  MakeFile(dir.Path() + "\\target.txt");
  // Long names fill the listing's buffer several times over, directories among them.
  for (int n = 0; n < 1500; ++n) {
    const std::string name = std::string(80, 'n') + std::to_string(n);
    if (n % 100 == 7) {
      std::string made;
      MakeDirectories(dir.Path(), {name}, made);
    } else {
      MakeFile(dir.Path() + "\\" + name);
    }
  }
  for (const int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    const std::unique_ptr<Walk> walk = StartWin32Walk(
        {dir.Path() + "\\target.txt", dir.Path() + "\\target.txt"}, IndexTrust::Decide, workers);
    ASSERT_NE(walk, nullptr);
    const std::unique_ptr<Listing> listing = OpenDirectory(*walk, dir.Path());
    ASSERT_NE(listing, nullptr);
    const std::vector<Listed> first = WithoutDots(ListAll(*listing));
    EXPECT_EQ(first.size(), 1501u);
    EXPECT_EQ(first, FoundByName(dir.Path()));

    std::string added;
    MakeDirectories(dir.Path(), {"added" + std::to_string(workers)}, added);
    ASSERT_TRUE(listing->Rewind());
    const std::vector<Listed> second = ListAll(*listing);
    EXPECT_EQ(second.size(), 15u);
    EXPECT_EQ(second, SubdirectoriesOf(first));
    EXPECT_TRUE(RemoveDirectoryW(Widen(added).c_str())) << GetLastError();
  }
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
  EXPECT_EQ(ListAll(*root), SubdirectoriesOf(listed));
}

// Names made only of spaces and dots, which Wine spells back as nothing at the end of a path: the
// target's own name keeps them, and a file in a directory of such a name is identified.
TEST(Listing, NamesOfOnlySpacesAndDots) {
  TempDir dir;
  std::string made;
  MakeDirectories(dir.Path(), {" "}, made);
  MakeDirectories(dir.Path(), {"X"}, made);
  const std::string inside = dir.Path() + "\\ \\f.txt";
  MakeFile(inside);
  for (const char* name : {" ", ". .", ".. "}) {
    const std::string path = dir.Path() + "\\X\\" + name;
    MakeFile(path);
    bool exact = false;
    EXPECT_EQ(FinalName({path, path}, exact), path);
    EXPECT_TRUE(exact) << name;
  }
  const std::unique_ptr<Walk> walk = StartWin32Walk({inside, inside}, IndexTrust::Never);
  ASSERT_NE(walk, nullptr);
  const std::unique_ptr<Listing> listing = OpenDirectory(*walk, dir.Path() + "\\ ");
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  while (listing->Next(entry) && entry.Name != "f.txt") {
  }
  ASSERT_EQ(entry.Name, "f.txt");
  FileIdentity identity;
  ASSERT_EQ(listing->Identify(entry, inside, identity), IdentityOutcome::Read);
  EXPECT_EQ(identity.FileIndex, IdentityOf(inside).FileIndex);
}

// The Unix side of Wine, which makes the links Wine makes none of (CreateSymbolicLinkW does
// nothing there), as a user's shell would while the walk runs.
class UnixSide {
 public:
  // The Unix path of a Windows one; empty where the system is no Wine.
  static std::string PathOf(const std::string& path) {
    using Function = char*(CDECL*)(LPCWSTR);
    static const Function function = LookUp<Function>(L"kernel32.dll", "wine_get_unix_file_name");
    if (function == nullptr) {
      return std::string();
    }
    char* unix = function(Widen(path).c_str());
    if (unix == nullptr) {
      return std::string();
    }
    std::string result = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
  }

  // Runs a Unix program, which Wine starts apart from itself; true once done says it is done.
  template <typename Done>
  static bool Run(const std::vector<std::string>& words, Done done) {
    std::wstring line;
    for (const std::string& word : words) {
      line += (line.empty() ? L"\"" : L" \"") + Widen(word) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return false;
    }
    // Wine starts a Unix program without filling what it gives back: only handles that are what
    // they say are closed, lest another of the process's own be.
    if (process.dwThreadId != 0 && GetThreadId(process.hThread) == process.dwThreadId) {
      CloseHandle(process.hThread);
    }
    if (process.dwProcessId != 0 && GetProcessId(process.hProcess) == process.dwProcessId) {
      CloseHandle(process.hProcess);
    }
    for (int tries = 0; tries < 500; ++tries) {
      if (done()) {
        return true;
      }
      Sleep(20);
    }
    return false;
  }
};

DWORD AttributesOf(const std::string& path) {
  return GetFileAttributesW(Widen(VerbatimForm(path)).c_str());
}

// A directory the listing showed as one, which became a link before the walk opened it, or after
// a worker read it ahead and before the walk took it: what the open reaches (Wine follows the
// link) is not entered, wherever the link leads. Each case on a tree of its own.
TEST(Listing, ADirectoryThatBecameALinkAfterItWasListedIsNotEntered) {
  struct Case {
    const char* why;
    std::string leadsTo;  // "/" for the walk's root
  };
  const Case cases[] = {
      {"none", ""},         {"a sibling", "C"},       {"the directory being listed", "."},
      {"its parent", ".."}, {"the walk's root", "/"},
  };
  // Workers read B once the directory pass begins: there, with a link made after it began, the
  // walk takes B after a worker read it (where the worker was first).
  struct Moment {
    int workers;
    bool passBegun;
  };
  for (const Moment moment : {Moment{0, false}, Moment{4, false}, Moment{4, true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + ", workers " + std::to_string(moment.workers) +
                   (moment.passBegun ? ", linked in the directory pass" : ""));
      TempDir dir;
      const std::string target = dir.Path() + "\\t.txt";
      MakeFile(target);
      std::string made;
      MakeDirectories(dir.Path(), {"B"}, made);
      MakeDirectories(dir.Path(), {"C"}, made);
      MakeFile(dir.Path() + "\\B\\f.txt");
      const std::string b = dir.Path() + "\\B";
      const std::string unixB = UnixSide::PathOf(b);
      if (unixB.empty()) {
        GTEST_SKIP() << "no Unix side to make a link with";
      }
      const std::unique_ptr<Walk> walk =
          StartWin32Walk({target, target}, IndexTrust::Always, moment.workers);
      ASSERT_NE(walk, nullptr);
      const std::unique_ptr<Listing> listing = OpenDirectory(*walk, dir.Path());
      ASSERT_NE(listing, nullptr);
      DirEntry entry;
      while (listing->Next(entry) && entry.Name != "B") {
      }
      ASSERT_EQ(entry.Name, "B");
      ASSERT_TRUE(entry.IsDirectory && !entry.IsLink);
      if (moment.passBegun) {
        ASSERT_TRUE(listing->Rewind());
        Sleep(100);  // a worker reads B meanwhile, and the walk will look at it again
      }
      const bool link = !c.leadsTo.empty();
      if (link) {
        const std::string leadsTo =
            c.leadsTo == "/" ? UnixSide::PathOf(walk->Root() + "\\") : c.leadsTo;
        ASSERT_TRUE(MoveFileExW(Widen(b).c_str(), Widen(b + ".old").c_str(), 0)) << GetLastError();
        ASSERT_TRUE(UnixSide::Run({"Z:\\bin\\ln", "-s", leadsTo, unixB}, [&] {
          const DWORD attributes = AttributesOf(b);
          return attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }));
      }
      if (!moment.passBegun) {
        ASSERT_TRUE(listing->Rewind());
      }
      while (listing->Next(entry) && entry.Name != "B") {
      }
      ASSERT_EQ(entry.Name, "B");
      std::uint32_t error = 1;
      std::unique_ptr<Listing> child = listing->OpenChild(entry, b, error);
      EXPECT_EQ(child == nullptr, link);
      EXPECT_EQ(error, 0u);
      child.reset();
      if (link) {
        ASSERT_TRUE(UnixSide::Run({"Z:\\bin\\rm", unixB},
                                  [&] { return AttributesOf(b) == INVALID_FILE_ATTRIBUTES; }));
        ASSERT_TRUE(MoveFileExW(Widen(b + ".old").c_str(), Widen(b).c_str(), 0)) << GetLastError();
      }
    }
  }
}

// Whatever its workers, the walk prints what the walk alone prints, byte for byte, progress dots
// too: where ids are trusted and where every file is opened (the workers' looks then stand in
// for the walk's), for one file and for every linked file. Wine's file symbolic links, listed as
// plain files, are no names however they are looked at, and a directory named only by a space
// (which Wine leaves out of the names it gives) holds a name.
TEST(Listing, TheWalkPrintsWhatTheWalkAlonePrintsWhateverItsWorkers) {
  TempDir dir;
  const std::string& top = dir.Path();
  const std::string target = top + "\\t.txt";
  MakeFile(target);
  std::string made;
  for (int d = 0; d < 30; ++d) {
    MakeDirectories(top, {std::string("d").append(std::to_string(d))}, made);
    for (int f = 0; f < 90; ++f) {
      MakeFile(std::string(made).append("\\f").append(std::to_string(f)));
    }
  }
  MakeDirectories(top, {" "}, made);
  MakeDirectories(top, {"q"}, made);
  MakeDirectories(top, {"z", "deep"}, made);
  for (const std::string& other :
       {top + "\\d3\\x.txt", top + "\\ \\y.txt", top + "\\z\\deep\\w.txt"}) {
    ASSERT_TRUE(CreateHardLinkW(Widen(other).c_str(), Widen(target).c_str(), nullptr))
        << GetLastError();
  }
  MakeFile(top + "\\u.txt");
  ASSERT_TRUE(CreateHardLinkW(Widen(top + "\\d7\\u2.txt").c_str(), Widen(top + "\\u.txt").c_str(),
                              nullptr));
  const std::string unixTop = UnixSide::PathOf(top);
  if (unixTop.empty()) {
    GTEST_SKIP() << "no Unix side to make a link with";
  }
  ASSERT_TRUE(UnixSide::Run({"Z:\\bin\\ln", "-s", "t.txt", unixTop + "/b.txt"}, [&] {
    return AttributesOf(top + "\\b.txt") != INVALID_FILE_ATTRIBUTES;
  }));
  ASSERT_TRUE(UnixSide::Run({"Z:\\bin\\ln", "-s", "../t.txt", unixTop + "/q/t.txt"}, [&] {
    return AttributesOf(top + "\\q\\t.txt") != INVALID_FILE_ATTRIBUTES;
  }));

  std::string shown = top;
  shown[0] = static_cast<char>(shown[0] | 0x20);
  const std::string alone = RunProgram(target, IndexTrust::Never, 0);
  // Wine lists by name, case ignored: " " first, d3 after d0, d1, d10 to d19, d2 and d20 to
  // d29, whose 1,980 files and more make two dots.
  std::string names = "\nLinking files:\nScanning";
  for (const char* name : {"\\ \\y.txt", "..", "\\d3\\x.txt", "\\z\\deep\\w.txt"}) {
    if (name[0] == '.') {
      names.append(name);
      continue;
    }
    names.append("\r          \r").append(shown).append(name).append("\n");
  }
  ASSERT_GE(alone.size(), names.size());
  EXPECT_EQ(alone.substr(alone.size() - names.size()), names) << alone;
  const std::string all = RunProgram(top, IndexTrust::Never, 0, {"-all"});
  EXPECT_NE(all.find(shown + "\\d7\\u2.txt"), std::string::npos) << all;
  EXPECT_EQ(all.find("b.txt"), std::string::npos) << all;
  for (const IndexTrust trust : {IndexTrust::Decide, IndexTrust::Never}) {
    for (const int workers : {0, 8}) {
      if (trust == IndexTrust::Never && workers == 0) {
        continue;  // the walk alone, as above
      }
      SCOPED_TRACE(std::string(trust == IndexTrust::Never ? "every file opened" : "ids trusted")
                       .append(", workers ")
                       .append(std::to_string(workers)));
      EXPECT_EQ(RunProgram(target, trust, workers), alone);
      EXPECT_EQ(RunProgram(top, trust, workers, {"-all"}), all);
    }
  }
  for (const char* link : {"\\b.txt", "\\q\\t.txt"}) {
    const std::string path = std::string(top).append(link);
    ASSERT_TRUE(UnixSide::Run({"Z:\\bin\\rm", UnixSide::PathOf(path)},
                              [&] { return AttributesOf(path) == INVALID_FILE_ATTRIBUTES; }));
  }
}

}  // namespace
}  // namespace marrowby::win32
