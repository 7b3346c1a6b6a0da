// A volume held in memory behind the platform seam: names point at nodes whose index and link
// count the test sets freely, listings come in the order the test builds them, and any call
// can be made to fail for one path. It keeps its own rules (case, roots, paths) rather than
// borrow the code it tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace marrowby::testing {

// OpenListing fails the first listing of a directory, which stays open for a Rewind; Open
// fails the opening itself; Read stops a listing after atCall entries, every time it is read.
enum class Call {
  FullPath,
  Attributes,
  Information,
  FirstName,
  NextName,
  Open,
  OpenListing,
  Read,
  Rewind
};

// Windows: "\\" between names, drive and UNC roots, case folded. POSIX: "/" between names and
// as the root, exact case.
enum class Shape { Windows, Posix };

// A path written in the Windows shape ("c:\\d\\t.txt"), in the given shape ("/d/t.txt"), so
// that one table of cases serves both.
std::string Shaped(Shape shape, std::string_view windowsPath);
// How a test's name shows the shape.
inline void PrintTo(Shape shape, std::ostream* os) {
  *os << (shape == Shape::Posix ? "POSIX" : "Windows");
}

class MemoryVolume : public FileSystem, public Console, public Texts {
 public:
  using NodeId = std::size_t;

  struct Node {
    std::uint64_t Index = 0;
    std::uint32_t Links = 1;
    bool Directory = false;
    std::uint64_t Device = 0;
    std::vector<std::string> QueryNames;  // what the name query returns, in order
  };

  explicit MemoryVolume(Shape shape = Shape::Windows);
  std::string Shaped(std::string_view windowsPath) const {
    return marrowby::testing::Shaped(separator_ == '/' ? Shape::Posix : Shape::Windows,
                                     windowsPath);
  }

  Platform System() { return {*this, *this, *this, PosixSwitches, ProgressOnTerminalOnly}; }

  NodeId AddNode(std::uint64_t index, std::uint32_t links);
  Node& NodeAt(NodeId id) { return nodes_[id]; }
  // Adds a name for a node, making missing parent directories on the way.
  void AddName(const std::string& path, NodeId node);
  NodeId AddFile(const std::string& path, std::uint64_t index, std::uint32_t links = 1);
  NodeId AddDirectory(const std::string& path);
  // An entry that is a link of the file system; a directory link lists what `target` lists,
  // and a path through it reaches what lies below the target.
  void AddLink(const std::string& path, bool directory, const std::string& target = "");
  // A second spelling of an entry that its directory does not list (as an 8.3 name).
  void AddShortName(const std::string& path, const std::string& shortName);
  // A directory whose entries are found by their exact names, as one marked case-sensitive;
  // SameName still ignores case, as the system's comparison knows nothing of it.
  void MakeCaseSensitive(const std::string& directory);
  // The volume whose root is `volume` ("v:") has no letter: it shows only in `folder`, which
  // reaches it as a directory link does and is where its files' final paths begin.
  void MountFolder(const std::string& folder, const std::string& volume);
  // A drive that shows a directory of another volume (as subst makes one).
  void Substitute(const std::string& drive, const std::string& directory);
  // A path that reaches a node without being one of its names, as an open file's once its
  // name was removed; no directory lists it.
  void AddNameless(const std::string& path, NodeId node) { nameless_[Key(path)] = node; }

  // Gives a file's name another: the file leaves its directory's listing and joins the other's.
  void Rename(const std::string& from, const std::string& to);
  // Its directory lists the name once more, last, as a listing read while the name was made
  // anew.
  void ListAgain(const std::string& path);
  // The directory's name leads to a new, empty directory (another index), as where the old one
  // was renamed away and one made in its place: what lay below is out of the volume's sight.
  void ReplaceDirectory(const std::string& path);

  // One entry as a directory lists it, for a directory source of the walk's own
  // (memory_source.h).
  struct ListedEntry {
    std::string Name;
    std::uint64_t Index = 0;
    std::uint32_t Links = 1;
    bool Directory = false;
    bool Link = false;
  };
  // What a directory lists, in order; false where the path is no directory.
  bool List(const std::string& path, std::vector<ListedEntry>& entries) const;
  // The entry a name in a directory leads to; false where there is none.
  bool LookUp(const std::string& directory, const std::string& name, ListedEntry& entry) const;

  void Fail(Call call, const std::string& path, std::uint32_t code, int atCall = 0);
  void SetMessage(std::uint32_t code, std::string text) { messages_[code] = std::move(text); }

  std::string CurrentDirectory = "C:\\Work";
  // Names whose identity in a walk says how many names of the count beside it are no links.
  std::map<std::string, std::uint32_t> NamesNotLinks;
  bool FoldCase = true;
  bool NameQuerySupported = true;
  // Whether the system tells a file's final path and its volume's mount path; without, the
  // target's own name is the shown path and names go under the argument's root.
  bool KnowsFinalPaths = true;
  bool PosixSwitches = false;
  bool ProgressOnTerminalOnly = false;
  // What a list opened by path ("-" too) holds; a path not here cannot be opened (code 2). A
  // read gives at most ListPiece bytes; where ListFailures has the path, the read after its
  // last byte fails with that code.
  std::map<std::string, std::string> Lists;
  std::size_t ListPiece = 64 * 1024;
  std::map<std::string, std::uint32_t> ListFailures;
  std::vector<std::size_t> ListReads;  // size of Out at each read of a list
  bool ListWaits = false;              // whether each read of a list would wait for its writer
  int WalksStarted = 0;
  // A query that may leave names out, as one confined to what a mount shows.
  bool NameQueryMayLeaveOut = false;
  // A query that leaves the walk to find what it could not give, as one that read a file
  // system changing under it.
  bool NameQueryWalksForRest = false;
  // Hints from the listing, as a listing that carries inode numbers gives them.
  bool ListingHints = false;
  StreamKind StdoutKindValue = StreamKind::Console;
  // What a walk has room for that the logic holds; past it, memory has run out.
  std::uint64_t MemoryForHolding = UINT64_MAX;
  std::uint64_t MostHeld = 0;  // the most the logic told a walk it holds
  // Whether what goes through WritePath is shown between "<" and ">", to tell paths apart.
  bool MarkPaths = false;
  VersionStrings Versions;
  // What the file system's metadata gives of every linked file under a directory, where it
  // answers; the directories it was asked for, as opened.
  bool MetadataAnswers = false;
  LinkedFiles Metadata;
  std::vector<std::string> MetadataAsked;
  // The files each read-ahead named, and how many identities had been asked for by then.
  std::vector<std::pair<std::vector<std::string>, std::size_t>> ReadAheads;

  std::string Out;
  std::string Err;
  std::vector<std::size_t> OutFlushes;  // size of Out at each flush of standard output
  std::vector<std::size_t> ErrFlushes;
  std::vector<std::string> Listed;   // every directory whose listing was opened, in order
  std::vector<std::string> Queried;  // every path whose identity was asked for
  // Every name a walk looked at again, to know that it still leads to its file.
  std::vector<std::string> LookedAgain;
  // What happens to the volume as a walk opens a directory's listing, once, before it is read:
  // by the directory's path.
  std::map<std::string, std::function<void(MemoryVolume&)>> OnListing;
  // Whether a walk says, before it opens a directory's listing, that it may wait there (the
  // POSIX walk's way; the Windows walk never says); the size of Out each time it says so.
  bool WalkSaysBeforeWaiting = false;
  std::vector<std::size_t> WalkWaits;
  // Where a walk that says so is told to say it: set while the walk lasts.
  std::function<void()> BeforeWalkWaits;

  // FileSystem
  bool IgnoresCase() const override { return FoldCase; }
  bool SameName(std::string_view a, std::string_view b) const override;
  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override;
  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override;
  std::string OwnName(const TargetPath& target, bool& exact) override;
  NameStatus FirstFileName(const TargetPath& target, const FileIdentity& identity,
                           std::unique_ptr<NameQuery>& query, std::string& name,
                           std::uint32_t& error) override;
  std::unique_ptr<Walk> StartWalk(const TargetPath& target) override;
  std::unique_ptr<ListReader> OpenList(const std::string& path, std::uint32_t& error) override;
  bool LinkedFilesUnder(const TargetPath& directory, const FileIdentity& identity,
                        LinkedFiles& files) override;
  void ReadAhead(const std::vector<std::string>& paths) override;
  // Console
  void Write(Stream stream, std::string_view text) override;
  void WritePath(Stream stream, std::string_view path) override;
  void Flush(Stream stream) override;
  StreamKind StdoutKind() override { return StdoutKindValue; }
  // Texts
  std::string SystemMessage(std::uint32_t code) override;
  VersionStrings ReadVersionStrings() override { return Versions; }

 private:
  struct Child {
    std::string Name;
    std::string ShortName;
    NodeId Node = 0;
    bool Directory = false;
    bool Link = false;
    std::string LinkTarget;
  };
  struct Failure {
    std::uint32_t Code = 0;
    int AtCall = 0;
  };
  friend class MemoryListing;

  // Where the system places a file: its final path (through links, substituted drives and
  // folder mounts), the mount path of its volume, the volume's own root, and whether a
  // directory link (a folder mount too) lies on the way.
  struct Located {
    std::string Final;
    std::string Mount;
    std::string Volume;
    bool ThroughLink = false;
  };

  std::string Key(std::string_view path) const;
  bool StillLeadsTo(const std::string& path, const FileIdentity& identity);
  // Where a target's walk starts (empty without a root), its own name as the walk composes
  // it, and the directory really listed for the root.
  std::string PlaceTarget(const TargetPath& target, std::string& name, bool& exact,
                          std::string& listed) const;
  // The path as the volume spells it: each component as listed, through short names and
  // directory links. Empty when it names nothing.
  std::string Resolve(const std::string& path, bool* throughLink = nullptr) const;
  bool Locate(const std::string& path, Located& located) const;
  // A mount path as printed names begin: as the shown path spells it where the argument's
  // path begins with it, otherwise with A-Z lowered.
  std::string ShownMount(const TargetPath& target, const std::string& mount) const;
  const Child* Find(const std::string& path) const;
  const std::vector<Child>* ChildrenOf(const std::string& path) const;
  const Failure* FailureFor(Call call, const std::string& path) const;
  void EnsureDirectory(const std::string& path);
  void AddChild(const std::string& path, Child child);
  // listedAs: the directory really listed, for a walk's root that is a folder mount.
  std::unique_ptr<Listing> OpenListing(const std::string& path, std::uint32_t& error,
                                       const std::string& listedAs = "");

  std::vector<Node> nodes_;
  std::map<std::string, Child> names_;                  // key of full path -> entry
  std::map<std::string, std::vector<Child>> children_;  // key of directory -> entries
  std::map<std::string, NodeId> nameless_;
  std::map<std::pair<Call, std::string>, Failure> failures_;
  std::map<std::uint32_t, std::string> messages_;
  std::uint64_t nextDirectoryIndex_ = 0x7000;
  char separator_;
  std::set<std::string> caseSensitive_;             // keys of directories
  std::map<std::string, std::string> mountedIn_;    // key of a volume's root -> its folder
  std::map<std::string, std::string> substitutes_;  // key of a drive -> the directory shown
};

}  // namespace marrowby::testing
