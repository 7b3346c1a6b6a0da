// The POSIX platform: what its files share, and what its own tests drive directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform.h"

namespace marrowby::posix {

// --- paths.cpp

// The absolute form of a path with "." and ".." taken away by the text alone, as on Windows.
// A trailing slash stays, so that a file named with one is not opened as the file.
std::string LexicalFullPath(const std::string& path, const std::string& currentDirectory);
// The argument's full path against the current directory; false with errno when there is none.
bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error);
// The target's real path: directories resolved; a last component that is a symbolic link
// resolved too, since the target is the file it leads to. Empty when it cannot be resolved.
std::string RealTargetPath(const std::string& fullPath);
// A real path with each component as its directory lists it, where the directory may find
// names without regard to case (listed_spelling.cpp).
std::string ListedSpelling(const std::string& realPath);
// The working directory's full path, however long; false with errno.
bool CurrentDirectory(std::string& path);
// A descriptor (O_PATH) of the directory that holds a full path's last component, reached a
// piece at a time so that no call meets more than the system's path limit; leaf is the last
// component with any slash that ends the path, empty for "/". -1 with errno.
int OpenHolder(const std::string& path, std::string& leaf);
// A descriptor (O_PATH) of what a real path names, opened a component at a time without
// following a symbolic link on the way or at its end; -1 with errno.
int OpenRealPath(const std::string& realPath);
// What an O_PATH descriptor holds, opened again with flags: the node checked is the node opened.
// -1 with errno.
int ReopenHeld(int held, int flags);
// The full path of an open directory, climbed to by descriptors, however long; false with errno.
bool DirectoryPath(int directory, std::string& path);
std::string ParentOf(const std::string& path);
std::string LeafOf(const std::string& path);
std::string Join(const std::string& directory, const std::string& name);
// The highest directory of the device of the real path's directory, from there up to the
// mount point at most; the mount point where the directory cannot be read, empty without one.
// A directory at the top of its own device (the mount point too) is its own.
std::string DeviceRootOf(const std::string& realPath, const std::string& mountPoint);

// --- identity.cpp

// What the walk needs to know of one node. The mount is known only where statx reports it.
struct Node {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint32_t Links = 0;
  mode_t Mode = 0;
  bool HasMount = false;
  std::uint64_t Mount = 0;
};

// lstat of name in directory, or of the descriptor itself when name is empty; through a last
// symbolic link where follow is set; where cached is set, what the system knows of it already
// is enough (a network file system is not asked again). false with errno.
bool StatAt(int directory, const char* name, Node& node, bool follow = false, bool cached = false);
// StatAt of a full path of any length (paths.cpp).
bool StatPath(const std::string& path, Node& node, bool follow);
FileIdentity IdentityOf(const Node& node);
// stat of the target, through a symbolic link as Windows opens it. A node of the kernel's own
// file systems (a pipe, a socket) reached through /proc has no name: a link count of 0.
// Where realPath is given, the target's real path it took (RealTargetPath).
IdentityOutcome QueryTargetIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error, std::string* realPath = nullptr);
// What was read of the file a run reports on now, so that it is read once: the path it was
// asked by, its real path and its identity as stat gives it.
struct KnownTarget {
  std::string Path;
  std::string RealPath;
  FileIdentity Identity;
};

// --- mount_table.cpp

struct MountPoint {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Path;
  std::uint64_t Device = 0;
  std::string Type = {};
  std::string Source = {};   // what it was made from, as the table shows it
  std::string Options = {};  // the file system's own, as the table shows them
  // The directory of its file system that the mount shows ("/": the file system's root).
  std::string Root = {};
};

std::vector<MountPoint> ReadMountTable(const std::string& mountInfoPath);
// The mount that holds a real path, found from "/" down its components along the table's
// parents; where several are mounted at one point the last one listed holds. Null without "/".
const MountPoint* MountOf(const std::vector<MountPoint>& mounts, const std::string& realPath);
// The points of the mounts made inside root's tree, at any depth. A mount that a later one
// hides is not reached from it.
std::unordered_set<std::string> MountPointsBelow(const std::vector<MountPoint>& mounts,
                                                 const MountPoint& root);

// The block device a mount was made from, open read-only, where its number is device: checked
// before it is opened. -1 where it is another node or cannot be opened.
int OpenMountSource(const MountPoint& mount, std::uint64_t device);

// Whether a listing's d_ino on the mount can be the inode lstat gives: overlayfs gives a
// copied-up file the lower layer's inode but lists the upper one's, except where its layers
// share one file system or it maps inodes itself (xino=on).
bool ListedInodesMayHold(const MountPoint& mount);

// Where a walk for a target starts, found from the target itself.
struct WalkStart {
  std::string Root;
  // The target's real path, as the walk composes names; empty where its given name is gone.
  std::string TargetName;
  MountPoint Mount;
  bool HasMount = false;
};
// The target's mount is the one statx names (else the one its real path lies on, else the
// first with its device); the root is the highest directory of the target's device within it.
// A target whose given name is gone gives the mount point itself, where that is on the target's
// device or the mount is an overlay. false where there is no root on the target's own mount.
// Where known is the target's, its real path and identity are taken from it, not read again.
bool FindWalkStart(const std::string& fullPath, const std::vector<MountPoint>& mounts,
                   WalkStart& start, const KnownTarget* known = nullptr);

// --- listing.cpp

// Whether a listing's d_ino may stand in for lstat: the walk decides, or a test forces it.
enum class IndexTrust { Decide, Always, Never };

// The listing's d_ino may stand in for lstat only where it is the inode lstat would give:
// the target's own entry in its directory shows it so.
bool ListingIndexesTrusted(const std::string& root, const std::string& directory,
                           const std::string& leaf);
// How many workers read ahead of the walk: decided by the CPUs the process may use, unless a
// test sets a count (0: the walk reads alone).
inline constexpr int kWorkersByCpus = -1;
// known, where it is the target's or a joining one's, and mounts, where given, are not read
// again.
std::unique_ptr<Walk> StartPosixWalk(const std::string& fullPath, IndexTrust trust, int workers,
                                     std::shared_ptr<const KnownTarget> known = nullptr,
                                     const std::vector<MountPoint>* mounts = nullptr);

// --- names/ntfs_source.cpp: what the walk too must know of ntfs-3g's mounts

// Whether the path lies on a mount of ntfs-3g or lowntfs-3g: a FUSE mount whose nodes answer
// ntfs-3g's own attribute, system.ntfs_attrib (their NTFS file attributes, four bytes).
bool OnNtfs3gMount(const std::string& path);
// ntfs-3g's streams_interface=windows shows a file's stream as "NAME:STREAM", the file itself
// but none of its names: the path of the file it belongs to where the real path is one such,
// which its directory does not list; else empty.
std::string StreamOwner(const std::string& realPath);
// Whether the mount counts a file's separate short names as links: ntfs-3g's own count, unless
// told posix_nlink.
bool CountsShortNamesAsLinks(const std::string& realPath);
// Whether the directory holds a separate short name of the file that its entry name is, which
// ntfs-3g counts as a link: a short name that is not the entry's own name.
bool SeparateShortName(int directory, const char* name, std::uint64_t inode);

// --- console.cpp

// Bytes for one standard stream, held back until flushed or plenty.
class StreamWriter {
 public:
  explicit StreamWriter(int descriptor);
  void Write(std::string_view text);
  // As Write; on a terminal with the path's control characters shown as escapes.
  void WritePath(std::string_view path);
  // Hands everything over, waiting for room where the stream is non-blocking.
  void Flush();
  // The errno of the write the system refused; 0 while none was. What follows it is dropped.
  std::uint32_t Error() const { return error_; }
  // Another stream on the same terminal ended the line this one left open.
  void LineEndedElsewhere();

 private:
  int descriptor_;
  bool terminal_;
  // Standard output on a terminal: the line it leaves open is one for a signal to end.
  bool tracksLine_;
  std::uint32_t error_ = 0;
  std::string pending_;
};

// Where standard output is a terminal, SIGINT, SIGTERM and SIGHUP end the line it left open
// (the progress line) before the program dies by that signal. A signal ignored stays ignored.
void EndOpenLineOnSignals();
// Once nothing more is written, standard output and standard error go to /dev/null, so that
// their readers see the end at once: a worker stuck in a server that never answers holds the
// process, not them.
void LetGoOfStreams();

// --- file_system.cpp, console.cpp, texts.cpp

std::unique_ptr<FileSystem> MakeFileSystem(IndexTrust trust = IndexTrust::Decide,
                                           int walkWorkers = kWorkersByCpus);
// Ends the program when standard output refuses a write, with the message from texts.
std::unique_ptr<Console> MakeConsole(Texts& texts);
std::unique_ptr<Texts> MakeTexts();

// --- main.cpp

// The program; a test's entry point may set the walk's workers.
int PlatformMain(int argc, char** argv, int walkWorkers);

}  // namespace marrowby::posix
