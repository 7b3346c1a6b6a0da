// A file's names from its file system's own metadata: the target resolved once, a table of the
// sources that read it, and one confirmation on the target's mount of what they give.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "posix_layer.h"

namespace marrowby::posix {

// --- pipeline.cpp

class NameSource;

// A source's names, confirmed on the mount: what the listing prints.
struct ConfirmedNames {
  std::vector<std::string> Names;
  bool WalkForRest = false;
};

// What a source gives of the target's names.
struct SourceAnswer {
  // Each name as the path the target's mount shows it under; empty where the mount shows none.
  std::vector<std::string> Shown;
  // How many names the metadata gave, Shown or not (one it could not place is not in Shown).
  std::size_t Given = 0;
  // How many of them are links (a short name is none), where the source counts them.
  std::uint32_t Links = 0;
};

// The target as every source is handed it, resolved once per file.
struct ResolvedTarget {
  ResolvedTarget() = default;
  ResolvedTarget(const ResolvedTarget&) = delete;
  ResolvedTarget& operator=(const ResolvedTarget&) = delete;
  ~ResolvedTarget();

  std::string RealPath;
  FileIdentity Identity;
  // The node the real path names, held (O_PATH) as reached a component at a time without a
  // symbolic link on the way: what a source opens is reopened from it.
  int Held = -1;
  Node Own;
  long FileSystemType = 0;  // fstatfs of the node held
  std::vector<MountPoint> Mounts;
  MountPoint Mount;  // the one the real path lies on
  // A source asked with the identity, and its names.
  const NameSource* Answered = nullptr;
  ConfirmedNames Pending;
  // A source's answer gathered in one pass with other targets', for its Gather to give (none
  // where that pass gave no whole answer).
  const NameSource* Gathered = nullptr;
  bool GatheredWhole = false;
  SourceAnswer GatheredAnswer;
};

// One name of an inode as its file system's metadata gives it: its directory's inode and the name.
struct NameRef {
  std::uint64_t Directory = 0;
  std::string Name;
};

// A directory's one name: the directory that holds it, and the name.
struct DeviceDirectory {
  std::uint64_t Parent = 0;  // 0 where the metadata gave two names of it
  std::string Name;
};

// What a source gives of every file of more than one name on a file system.
struct EveryLinkedAnswer {
  struct File {
    std::uint64_t Inode = 0;
    std::uint32_t LinkCount = 0;
    std::size_t FirstName = 0;  // its first name's place in Names
    std::uint32_t Names = 0;
    // Names the mount's count holds that are no links (separate short names).
    std::uint32_t NotLinks = 0;
  };
  std::vector<File> Files;
  std::vector<NameRef> Names;
  // Where each directory that holds one of the names shows on the mount, with a slash after it;
  // empty (or missing) where the mount shows none.
  std::unordered_map<std::uint64_t, std::string> Directories;
  // A directory that holds a name, whose path the metadata did not lead to from the root (one
  // renamed during the pass): whether its names lie under the directory asked is not known.
  bool Unplaced = false;
};
// A file of more than one link as one pass over its file system's metadata gives it: its
// inode, its count of links and each of its names (empty where the mount cannot show it).
struct LinkedInode {
  std::uint64_t Inode = 0;
  std::uint32_t Links = 0;
  std::vector<NameRef> Names;
  // Names its record counts that are no links (separate short names).
  std::uint32_t NotLinks = 0;
  // Whether its attributes say it may be a symbolic link (a reparse point, a system file).
  bool MayBeLink = false;
};
// What such a pass knows of the directories that hold the names: each one's path from the file
// system's root with a slash after it (empty for the root); missing where the mount cannot show
// it.
using LinkedDirectories = std::unordered_map<std::uint64_t, std::string>;

// One file system's metadata as a source of a file's names.
class NameSource {
 public:
  virtual ~NameSource() = default;
  // Whether the source reads file systems of this type (statfs's f_type) at all.
  virtual bool Reads(long fileSystemType) const = 0;
  // Whether the target lies where this source may answer, from what was resolved of it alone.
  virtual bool Serves(const ResolvedTarget& target) const = 0;
  // Whether it is asked with the identity, before the summary, and never after: its answer
  // corrects the count.
  virtual bool AskedWithIdentity() const { return false; }
  // The target's names, mapped to its mount; false where it gives no whole answer (refused, an
  // answer that does not hold together): the next source, or the walk.
  virtual bool Gather(const ResolvedTarget& target, SourceAnswer& answer) const = 0;
  // Gathers at once, where one pass answers several, the answers of the targets it serves, each
  // kept with its target for Gather.
  virtual void GatherMany(const std::vector<ResolvedTarget*>& targets) const;
  // Corrects the count the summary shows where the file system counts names that are no links,
  // from the answer where one was gathered (null where none was).
  virtual void CorrectCount(const ResolvedTarget& target, const SourceAnswer* answer,
                            FileIdentity& identity) const;
  // Whether the answer stands where the target's own real path is none of the names confirmed;
  // otherwise the mapping is taken to be another mount's.
  virtual bool StandsWithoutOwnName() const { return false; }
  // Whether the mount may list names otherwise than the metadata stores them (in another case):
  // they are then spelt as listed where the real path is none of them.
  virtual bool MayListInAnotherCase() const { return false; }
  // Whether a walk may find names of the target that the answer lacks (fewer than the link
  // count, one it could not place), whatever the confirmation finds.
  virtual bool WalkMayFindRest(const ResolvedTarget& target, const SourceAnswer& answer) const = 0;
  // Whether the directory lies where this source may give every linked file, from what was
  // resolved of it alone.
  virtual bool ServesEveryLinked(const ResolvedTarget& directory) const {
    return Serves(directory);
  }
  // Every file of more than one name (no directory, no symbolic link) on the file system the
  // directory shows, with its link count and every name, in one pass; false where it gives no
  // whole answer (refused, a read that fails, an answer that does not hold together): the walk.
  virtual bool GatherEveryLinked(const ResolvedTarget& directory, EveryLinkedAnswer& answer) const;
};

// The sources in the order they are asked.
const std::vector<const NameSource*>& NameSources();
// Whether a source reads the file system the real path lies on, asked by its path alone: where
// none does, the target is not resolved at all (the walk stands in). Taken to where the path
// cannot be asked so.
bool SourcesMayRead(const std::string& realPath);
// The target whose identity was read, resolved: null where its real path cannot be taken or no
// longer leads to that node (the walk stands in).
std::unique_ptr<ResolvedTarget> ResolveTarget(const std::string& fullPath,
                                              const FileIdentity& identity);
// The same from its real path, as the identity took it, and the mount table.
std::unique_ptr<ResolvedTarget> ResolveTarget(const std::string& realPath,
                                              const FileIdentity& identity,
                                              const std::vector<MountPoint>& mounts);
// Asks the source that is asked with the identity, where one serves, and corrects the count.
void AskWithIdentity(ResolvedTarget& target, FileIdentity& identity);
// Has each source gather, where it can, the answers of all the targets it serves at once.
void GatherMany(const std::vector<ResolvedTarget*>& targets);
// The name query over the names of the first source that answers, confirmed, with the first
// one; null where none answers: the walk stands in.
std::unique_ptr<NameQuery> QueryNames(ResolvedTarget& target, std::string& first);
// Both over a table of a test's own.
void AskWithIdentity(ResolvedTarget& target, FileIdentity& identity,
                     const std::vector<const NameSource*>& sources);
std::unique_ptr<NameQuery> QueryNames(ResolvedTarget& target, std::string& first,
                                      const std::vector<const NameSource*>& sources);

// --- every_linked.cpp

// Every file of more than one name with a name under the resolved directory, with every name,
// from the first source that answers, each name confirmed on the mount; in the order of each
// file's first name under the directory, its other names after it in byte order. False where
// none answers, or where a name of such a file is not shown, lies under another mount, fails
// its confirmation or leaves its count short: the walk, which finds what the mount shows.
bool EveryLinkedFileUnder(const ResolvedTarget& directory, LinkedFiles& files);
bool EveryLinkedFileUnder(const ResolvedTarget& directory, LinkedFiles& files,
                          const std::vector<const NameSource*>& sources);
struct SubvolumeView;
// A pass's file put in the answer, its names moved there.
void TakeLinked(LinkedInode& file, EveryLinkedAnswer& answer);
// Where the view shows each directory a pass placed (its path from the file system's root), put
// in the answer; none where it shows none.
void ShowDirectories(const SubvolumeView& view, const LinkedDirectories& directories,
                     EveryLinkedAnswer& answer);

// --- listed_names.cpp

// The name query over names a file system's metadata gave, which may leave names of this mount
// out, with the first one; where walkForRest, a walk may find what they miss. Null where there
// are none, not even the target's own: the walk stands in.
std::unique_ptr<NameQuery> ListedNameQuery(std::vector<std::string> names, std::string& first,
                                           bool walkForRest = false);

// --- confirm.cpp

// Where a mount shows part of a file system: the directory Shown holds what lies below the
// path Prefix, relative to the root the names count from (that root itself where it is empty).
struct SubvolumeView {
  std::string Shown;
  std::string Prefix;
};
// The path under which the view shows a relative name; empty where it shows none.
std::string ShownPath(const SubvolumeView& view, const std::string& relative);
// Whether the path is one of the points, or lies below one.
bool UnderMountPoint(const std::string& path, const std::unordered_set<std::string>& points);
// Which of the paths (empty: not shown) lead to own on this mount, outside the mount points
// below it: a run of one directory's names is looked up in it, opened once, by up to eight
// threads; a path past the system's limit is reached through its directories.
std::vector<char> ConfirmNames(std::vector<std::string>& paths,
                               const std::unordered_set<std::string>& below, const Node& own);
// As ConfirmNames, each path of its own node: its device, inode, mount and link count, and
// neither a directory nor a symbolic link.
std::vector<char> ConfirmEach(std::vector<std::string>& paths,
                              const std::unordered_set<std::string>& below,
                              std::vector<Node> expected);
// The target's names among paths mapped to this mount (empty: not shown), each confirmed by
// ConfirmNames, in their order. WalkForRest where one this mount shows, outside the mount points
// below it, fails: it no longer leads to the target, which may have a name the walk can find.
struct MountNames {
  std::vector<std::string> Names;
  bool OwnFound = false;  // the real path among them
  bool WalkForRest = false;
};
MountNames KeepConfirmed(std::vector<std::string> shown,
                         const std::unordered_set<std::string>& below, const Node& own,
                         const std::string& realPath);
// Work in numbered items, done in chunks that threads take in turn: each system call costs
// microseconds, and thousands of them add up to more than a walk of a small volume.
struct SharedWork {
  std::size_t Count = 0;
  std::size_t Chunk = 1;
  void (*Do)(void* context, std::size_t from, std::size_t to) = nullptr;
  void* Context = nullptr;
  std::atomic<std::size_t> Next{0};
};
// Does the work with up to eight threads where the process may use several CPUs.
void Share(SharedWork& work);

// --- btrfs_source.cpp

const NameSource& BtrfsNames();
// The names of an inode-paths answer of size bytes, relative to the subvolume's root; false
// where the answer misses names or does not hold together.
bool ParseInodePaths(const unsigned char* answer, std::size_t size,
                     std::vector<std::string>& paths);
// The place of an item in a subvolume's tree, past the inode it belongs to.
struct SearchKey {
  std::uint32_t Type = 0;
  std::uint64_t Offset = 0;
};
// The names in count tree-search results (size bytes) of the inode's name references, added to
// refs in their order, and the last item's key; false where the results do not hold together.
bool ParseNameRefs(const unsigned char* items, std::size_t size, std::uint32_t count,
                   std::uint64_t inode, std::vector<NameRef>& refs, SearchKey& last);

// What the items of a subvolume's tree, searched in key order, give of its linked files: each
// file of more than one name (its names by directory), each directory's one name (Parent 0
// where it has several); and the inode whose items come now.
struct SubvolumeItems {
  EveryLinkedAnswer Every;
  std::unordered_map<std::uint64_t, DeviceDirectory> Directories;
  std::uint64_t Inode = 0;
  std::uint32_t Links = 0;
  std::uint32_t Mode = 0;
  bool Linked = false;
};
// Adds count tree-search results (size bytes) to what is known, and gives the last item's key;
// false where they do not hold together.
bool ParseSubvolumeItems(const unsigned char* items, std::size_t size, std::uint32_t count,
                         SubvolumeItems& known, std::uint64_t& lastInode, SearchKey& last);

// --- ntfs_source.cpp

const NameSource& NtfsNames();
// One $FILE_NAME of a record as it is stored: its directory's record, its namespace and its
// name in UTF-16 code units.
struct StoredFileName {
  std::uint64_t Directory = 0;
  std::uint8_t Space = 0;
  std::vector<std::uint16_t> Characters;
};
// The $FILE_NAME attribute of an MFT record of size bytes (its header, then its value); false
// where it is not resident or does not hold together.
bool ParseFileNameAttribute(const unsigned char* attribute, std::size_t size, StoredFileName& name);
// What one MFT record holds of its file's names, as it is stored.
struct StoredRecord {
  bool InUse = false;
  bool Directory = false;
  std::uint64_t Base = 0;  // the base record's reference; 0 in a base record
  std::uint16_t Sequence = 0;
  std::uint16_t Links = 0;       // the header's count of names, a separate short name too
  bool AttributeList = false;    // some of its attributes lie in other records
  std::uint32_t Attributes = 0;  // its file attributes ($STANDARD_INFORMATION)
  std::vector<StoredFileName> Names;
};
// An MFT record of size bytes, its fixups applied, with every $FILE_NAME it holds; InUse is
// false for a record not in use (zeros, or the flag clear). false where it is neither (a fixup
// that failed) or does not hold together.
bool ParseMftRecord(const unsigned char* bytes, std::size_t size, StoredRecord& record);
// Calls file with each file of more than one name (short names aside) of the ntfs-3g mount's
// volume, read from its device in one pass over the MFT, in record order, and gives the path of
// every directory that holds one of their names and of the mount's root record within the
// volume; false where the device cannot be read as the mount's own, the
// library is missing, the volume is dirty or hibernated, or a record does not hold together:
// what it gave before then stands for nothing.
bool EveryNtfsLinked(const MountPoint& mount, std::uint64_t device, std::uint64_t mountRoot,
                     const std::function<void(LinkedInode&)>& file, LinkedDirectories& directories,
                     std::string& rootPath);

// --- ext4_source.cpp

const NameSource& Ext4Names();
// Calls entry with each entry of one ext2/3/4 directory block (size bytes) that names an
// inode: its inode, its name and its offset, "." and ".." too; false where the block does not
// hold together or entry says to stop.
bool ParseDirectoryBlock(
    const unsigned char* block, std::size_t size,
    const std::function<bool(std::uint32_t, std::string_view, std::size_t)>& entry);
// One pass over every directory of an ext2/3/4 file system for the names of the inodes asked.
struct DeviceScan {
  // Every inode of more than one name (no directory, no symbolic link) is asked, whatever
  // Inodes holds: the scan gives them, sorted, with their link counts.
  bool EveryLinked = false;
  std::vector<std::uint64_t> Inodes;
  std::vector<std::uint32_t> LinkCounts;
  // For each inode asked, in the order the device holds them.
  std::vector<std::vector<NameRef>> Names;
  std::unordered_map<std::uint32_t, DeviceDirectory> Directories;
};
// Reads the directories of the file system on the open device once, in block order; false
// where a read fails, the names are encrypted, or what was read does not hold together.
bool ScanDevice(int device, DeviceScan& scan);
// A directory's path from the file system's root, with a slash after it (none for the root);
// false where its parents do not lead there.
bool DevicePath(const DeviceScan& scan, std::uint64_t directory, std::string& path);
// Where a test changes the file system under a scan: once its directories are listed (stage
// 0), once their blocks are read (stage 1). Unset in the program.
extern void (*DeviceScanPause)(int stage);

// --- xfs_source.cpp

const NameSource& XfsNames();
// Calls record with each parent record of a parent-pointer answer (size bytes): its parent's
// handle (24 bytes) and the name; false where the answer does not hold together.
bool ParseParentRecords(const unsigned char* answer, std::size_t size,
                        const std::function<void(const unsigned char*, std::string_view)>& record);
// What a bulkstat record tells of an inode.
struct BulkstatInode {
  std::uint64_t Inode = 0;
  std::uint32_t Generation = 0;
  std::uint32_t Links = 0;
  std::uint16_t Mode = 0;
};
// Calls inode with each of count bulkstat records (size bytes) of a batch asked from inode
// `from` on; false where they do not hold together (a version not asked for, an inode before
// `from` or not past the one before it, more records than size holds).
bool ParseBulkstat(const unsigned char* records, std::size_t size, std::uint32_t count,
                   std::uint64_t from, const std::function<void(const BulkstatInode&)>& inode);
// Calls file with each file of more than one link on the XFS file system of the open directory
// (neither a directory nor a symbolic link), in inode order, its names in the order its parent
// pointers give them, and gives the path of every directory that holds one; false where the system
// refuses (CAP_SYS_ADMIN, no parent pointers) or a count does not add up (a link without its parent
// pointer): what it gave before then stands for nothing.
bool EveryXfsLinked(int directory, const std::function<void(LinkedInode&)>& file,
                    LinkedDirectories& directories);

}  // namespace marrowby::posix
