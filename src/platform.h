// The seam between the program logic and the system it runs on. The logic sees UTF-8 paths and
// plain values only; src/win32/, src/posix/ and the tests' in-memory volume implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby {

struct FileIdentity {
  std::uint64_t FileIndex = 0;
  std::uint32_t LinkCount = 0;
  // The volume the index belongs to. Stays 0 where one walk never leaves one volume (Windows).
  std::uint64_t Device = 0;
  // The path given reaches the file without being one of its names (an open file whose name
  // was removed): every name the file has is another.
  bool GivenNameGone = false;
  // How many names the count holds beyond this entry's own that are no links (its separate
  // short name, which some file systems count).
  std::uint32_t NamesNotLinks = 0;
};

enum class IdentityOutcome { NotOpened, Read, NotRead };

enum class Stream { Out, Err };

enum class StreamKind { Console, Pipe, Disk, Unknown };

enum class NameStatus {
  Ok,           // a name was returned
  Unsupported,  // the system has no name query: the walk stands in
  Failed,       // the query failed; the error code says why (the normal end is a failure too)
};

struct DirEntry {
  // Held by the listing that gave the entry, until its next call.
  std::string_view Name;
  bool IsDirectory = false;
  // A link of the file system (reparse point, symbolic link): never a match, never entered.
  bool IsLink = false;
  // The entry's index as the listing gives it, where the listing can be trusted for that.
  bool HasIndexHint = false;
  std::uint64_t IndexHint = 0;
};

// One directory of a walk, read in the order the system lists it.
class Listing {
 public:
  virtual ~Listing() = default;
  // Gives the next entry; false at the end or when the directory cannot be read further.
  virtual bool Next(DirEntry& entry) = 0;
  // Starts the directory over for the directory pass: at least its subdirectories come again,
  // in the same order; false when it cannot be read again.
  virtual bool Rewind() = 0;
  // The system's code for the last read of the directory that failed; 0 when none did, or
  // where the platform does not tell.
  virtual std::uint32_t ReadError() const = 0;
  // Reads the identity of the entry Next gave last, whose full name is path; NotOpened or
  // NotRead when the entry cannot be identified as a name of the walk's volume.
  virtual IdentityOutcome Identify(const DirEntry& entry, const std::string& path,
                                   FileIdentity& identity) = 0;
  // Opens the subdirectory entry Next gave last, whose full name is path; null when it must not
  // be entered (another volume or mount) with error 0, or when it cannot be opened with the
  // system's code (0 where the platform does not tell).
  virtual std::unique_ptr<Listing> OpenChild(const DirEntry& entry, const std::string& path,
                                             std::uint32_t& error) = 0;
};

struct TargetPath;

// A list of files as it is read: its bytes, in order, a read at a time.
class ListReader {
 public:
  virtual ~ListReader() = default;
  // Reads the next bytes, at most size of them, into buffer; got is 0 at the list's end. False
  // with the system's code when the list cannot be read further.
  virtual bool Read(char* buffer, std::size_t size, std::size_t& got, std::uint32_t& error) = 0;
  // Whether the next read would wait for its writer (a pipe's writer that is slow to write).
  virtual bool WouldWait() { return false; }
};

// A name to look at once more, and the file it was met as.
struct NameLook {
  std::string_view Name;
  FileIdentity File;
};

// The walk of one target's volume, with whatever the platform must know for the whole walk.
class Walk {
 public:
  virtual ~Walk() = default;
  // The directory the walk starts in; every name it composes begins with it.
  virtual const std::string& Root() const = 0;
  // The target's own full name as the walk composes it; empty where the path given is none of
  // its names.
  virtual const std::string& TargetName() const = 0;
  // Whether TargetName is the file system's stored spelling, which then alone is the target's
  // own (a case-sensitive directory holds other files, or other names, in other cases);
  // otherwise names are compared with SameName.
  virtual bool TargetNameExact() const = 0;
  // The separator that goes between a directory and an entry's name.
  virtual char Separator() const = 0;
  // Opens the root for listing; null when it cannot be opened, with the system's code (0 where
  // the platform does not tell).
  virtual std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) = 0;
  // Takes another target on, where the walk its volume needs is this one (the same root, as the
  // volume compares roots): its own full name and exactness as TargetName and TargetNameExact
  // give them for the first, and the root its own walk would have (Root() as its path spells
  // it), which its names are printed under; false where it needs a walk of its own. Before
  // OpenRoot.
  virtual bool Join(const TargetPath& target, std::string& name, bool& exact,
                    std::string& shownRoot) = 0;
  // Every file will be identified, whatever its listed index: the walk may examine entries
  // ahead of the logic. Before OpenRoot.
  virtual void IdentifyEveryFile() {}
  // The logic now holds this many bytes for what the walk found (it may hold more as the walk
  // goes): where memory is limited, what the walk reads ahead gives way to them; false once
  // there is no room for them even with the walk reading alone.
  virtual bool Holding(std::uint64_t bytes) {
    static_cast<void>(bytes);
    return true;
  }
  // Whether a name the walk composed (or a name query gave) is still one of the file of that
  // identity on the walk's volume; false only where the system says it leads elsewhere or
  // nowhere.
  virtual bool StillLeadsTo(const std::string& name, const FileIdentity& identity) = 0;
  // StillLeadsTo of each name, its answer at its place in leads; the platform may ask them on
  // several threads at once.
  virtual void StillLeadTo(const std::vector<NameLook>& looks, std::vector<char>& leads);
  // Has the walk call ready(context) on the logic's thread before each thing it does there that
  // may wait (a read, a look at a name, a worker it waits for), so that the logic may hold
  // output back until then; false where the walk never calls it.
  virtual bool BeforeWaiting(void (*ready)(void*), void* context) {
    static_cast<void>(ready);
    static_cast<void>(context);
    return false;
  }
};

// The names of one file as the system's name query gives them.
class NameQuery {
 public:
  virtual ~NameQuery() = default;
  // Gives the next name as a full path; Failed with the code at the end (normally
  // end-of-file) or when the query breaks off.
  virtual NameStatus Next(std::string& name, std::uint32_t& error) = 0;
  // Whether the query may leave names of the file out (names this mount does not show): the
  // listing then says so when it printed fewer than the link count promises. A query that
  // gives every name the system has (Windows) is never checked against the count.
  virtual bool MayLeaveNamesOut() const { return false; }
  // Whether a walk may find names the query could not give (the file system changed while it
  // was read): asked after the last name, where fewer were printed than the link count.
  virtual bool WalkMayFindRest() const { return false; }
};

// The file a run reports on, by two spellings of its full path.
struct TargetPath {
  // As the argument spelt it: what is opened.
  std::string Opened;
  // As the report prints it: where the file system ignores case, with the argument's A-Z
  // lowered. Printed names begin with its root where the file's volume is the argument's.
  std::string Shown;
};

// Every file of more than one name under a directory, as its file system's metadata gave them:
// each file's identity and its names as full paths, the name its report is headed by first.
struct LinkedFiles {
  struct File {
    FileIdentity Identity;
    std::size_t FirstName = 0;  // its first name's place in Ends
    std::uint32_t Names = 0;
  };
  std::vector<File> Files;
  std::string Text;               // every name, one after another
  std::vector<std::size_t> Ends;  // where each name ends in Text
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether the file system ignores letter case; arguments are then shown with A-Z lowered.
  virtual bool IgnoresCase() const = 0;
  // Whether two names or paths are one under the file system's case rule.
  virtual bool SameName(std::string_view a, std::string_view b) const = 0;
  // Resolves an argument to a full path; false with the system's code when it cannot.
  virtual bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) = 0;
  // Opens the target and reads its identity; NotOpened or NotRead come with the system's code.
  virtual IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                            std::uint32_t& error) = 0;
  // The target's full name as the file system spells it, in the form that the name query's
  // names take, with exact set (see Walk::TargetNameExact); the shown path where the system
  // cannot tell.
  virtual std::string OwnName(const TargetPath& target, bool& exact) = 0;
  // Starts the name query for the target whose identity was read, and gives the first name as
  // a full path, under the mount path of the volume that holds the file; Unsupported where the
  // system has none, Failed with the system's code when the query fails.
  virtual NameStatus FirstFileName(const TargetPath& target, const FileIdentity& identity,
                                   std::unique_ptr<NameQuery>& query, std::string& name,
                                   std::uint32_t& error) = 0;
  // Starts the walk of the volume that holds the target; null when it has no root a walk could
  // start from.
  virtual std::unique_ptr<Walk> StartWalk(const TargetPath& target) = 0;
  // The files about to be reported, in order, by the paths they will be opened by: what their
  // reports will ask of the system may be read now, for all at once.
  virtual void ReadAhead(const std::vector<std::string>& paths) { static_cast<void>(paths); }
  // Every file of more than one name with a name under the directory whose identity was read,
  // with every name, from the file system's own metadata in one pass, in the order they are
  // reported; false where no metadata gives them whole (the walk stands in).
  virtual bool LinkedFilesUnder(const TargetPath& directory, const FileIdentity& identity,
                                LinkedFiles& files) {
    static_cast<void>(directory);
    static_cast<void>(identity);
    static_cast<void>(files);
    return false;
  }
  // Opens a list of files, standard input for "-", to be read as it is used; null with the
  // system's code (0 where the platform reads no lists).
  virtual std::unique_ptr<ListReader> OpenList(const std::string& path, std::uint32_t& error) {
    static_cast<void>(path);
    error = 0;
    return nullptr;
  }
};

class Console {
 public:
  virtual ~Console() = default;
  // Queues text for a stream, after everything written to it before. A write the system
  // refuses ends the program with a message on standard error and exit code 1.
  virtual void Write(Stream stream, std::string_view text) = 0;
  // Queues a path or an argument as Write does; where the stream is a terminal, its control
  // characters are shown as visible escapes, so that a name cannot steer the terminal.
  virtual void WritePath(Stream stream, std::string_view path) = 0;
  // Hands what is queued for the stream to the system now.
  virtual void Flush(Stream stream) = 0;
  // What standard output is connected to.
  virtual StreamKind StdoutKind() = 0;
};

struct VersionStrings {
  std::string InternalName;
  std::string FileVersion;
  std::string FileDescription;
  std::string LegalCopyright;
  std::string CompanyName;
};

class Texts {
 public:
  virtual ~Texts() = default;
  // The system's own text for an error code, untrimmed; empty when it has none.
  virtual std::string SystemMessage(std::uint32_t code) = 0;
  // The program's version strings; empty where the program carries none.
  virtual VersionStrings ReadVersionStrings() = 0;
};

// What the logic is given of the system for one run.
struct Platform {
  FileSystem& Files;
  Console& Output;
  Texts& Messages;
  // Whether "--help", "--version" and "--" mean what they mean to every POSIX tool, with the
  // POSIX spellings of the other switches.
  bool PosixSwitches = false;
  // Whether progress is written only where standard output is a terminal (Console).
  bool ProgressOnTerminalOnly = false;
};

}  // namespace marrowby
