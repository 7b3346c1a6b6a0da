// ext2/3/4 as a source of names: no back references, but every directory block of the file system
// read once from the mount's own device, in block order, gives every name of any inode asked.
// The device is opened read-only through libext2fs; what it shows of a live file system is
// confirmed name by name on the mount, and the walk looks for whatever the blocks did not show.
#include <endian.h>
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// What an inode is, as the inode tables give it.
constexpr unsigned char kUnknown = 0;  // not in use, or in no table the pass read
constexpr unsigned char kDirectory = 1;
constexpr unsigned char kFile = 2;

// One block of a directory, where the device holds it.
struct DirectoryBlock {
  blk64_t Block = 0;
  std::uint32_t Directory = 0;
};

// Blocks next to one another are read in one request, up to this many.
constexpr std::size_t kMostInOneRead = 256;
// Inode tables are read in requests of this many blocks.
constexpr int kInodeScanBlocks = 512;
// Reads in flight keep a disk busy; parsing keeps the CPUs busy.
constexpr unsigned kMostReaders = 16;
constexpr unsigned kBlockReaders = 64;
constexpr std::size_t kRunsPerReader = 16;

// A name found in a directory block, and where: the order the device gives.
struct Found {
  std::uint64_t Place = 0;  // the block's place in the sorted list, then the entry's offset
  std::size_t Inode = 0;    // which of the inodes asked
  NameRef Ref;
};

// What one reader found in the blocks it read.
struct ReaderResult {
  std::vector<Found> Names;
  std::vector<std::pair<std::uint32_t, DeviceDirectory>> Directories;
  bool Failed = false;
};

struct Pass {
  int Device = -1;
  unsigned BlockSize = 0;
  std::uint32_t InodeCount = 0;
  const std::vector<std::uint64_t>* Asked = nullptr;  // sorted
  // Every inode of more than one name is asked: the inode tables give them.
  bool Every = false;
  // What the tables hold of each inode: kUnknown, kDirectory or, where every linked file is
  // asked, kFile. Not vector<bool>: several threads write it.
  std::vector<unsigned char> Kinds;
  std::vector<DirectoryBlock> Blocks;  // sorted by block
  // Where each run of neighbouring blocks begins in Blocks, and one past the last.
  std::vector<std::size_t> Runs;
  std::atomic<std::size_t> NextRun{0};
};

// The inode the scan holds, for libext2fs to take rather than read its table again.
struct HeldInode {
  ext2_ino_t Number = 0;
  struct ext2_inode Inode = {};
};

errcode_t HandOverInode(ext2_filsys fs, ext2_ino_t ino, struct ext2_inode* inode) {
  const auto* held = static_cast<const HeldInode*>(fs->priv_data);
  if (held == nullptr || held->Number != ino) {
    return EXT2_ET_CALLBACK_NOTHANDLED;
  }
  *inode = held->Inode;
  return 0;
}

struct BlockList {
  std::vector<DirectoryBlock>* Blocks = nullptr;
  std::uint32_t Directory = 0;
  blk64_t First = 0;
  blk64_t End = 0;
  bool Outside = false;
};

int AddBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* context) {
  auto& list = *static_cast<BlockList*>(context);
  if (count < 0) {
    return 0;
  }
  if (*block < list.First || *block >= list.End) {
    list.Outside = true;
    return BLOCK_ABORT;
  }
  list.Blocks->push_back({*block, list.Directory});
  return 0;
}

bool IsAsked(const Pass& pass, std::uint32_t inode, std::size_t& which) {
  const auto at = std::lower_bound(pass.Asked->begin(), pass.Asked->end(), inode);
  if (at == pass.Asked->end() || *at != inode) {
    return false;
  }
  which = static_cast<std::size_t>(at - pass.Asked->begin());
  return true;
}

// Keeps an entry of directory `directory`: a name of an inode asked, or a directory's name.
bool Keep(const Pass& pass, std::uint32_t directory, std::uint64_t place, std::uint32_t inode,
          std::string_view name, ReaderResult& result) {
  if (inode > pass.InodeCount) {
    return false;
  }
  if (name == "." || name == "..") {
    return true;
  }
  std::size_t which = 0;
  if (IsAsked(pass, inode, which)) {
    result.Names.push_back({place, which, {directory, std::string(name)}});
  }
  // Every file is asked: an entry that names an inode the tables read do not hold in use is a
  // file system that does not hold together, or one changed under the pass.
  if (pass.Every && pass.Kinds[inode] == kUnknown) {
    return false;
  }
  if (pass.Kinds[inode] == kDirectory) {
    result.Directories.push_back({inode, {directory, std::string(name)}});
  }
  return true;
}

// Reads runs of blocks in the sorted order, as many readers as take them.
void ReadRuns(Pass& pass, ReaderResult& result) {
  std::vector<unsigned char> buffer(kMostInOneRead * pass.BlockSize);
  for (;;) {
    const std::size_t run = pass.NextRun.fetch_add(1);
    if (run + 1 >= pass.Runs.size() || result.Failed) {
      return;
    }
    const std::size_t from = pass.Runs[run];
    const std::size_t count = pass.Runs[run + 1] - from;
    const std::size_t bytes = count * pass.BlockSize;
    const off_t offset = static_cast<off_t>(pass.Blocks[from].Block * pass.BlockSize);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n =
          pread(pass.Device, buffer.data() + got, bytes - got, offset + static_cast<off_t>(got));
      if (n <= 0) {
        result.Failed = true;
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < count && !result.Failed; ++i) {
      const DirectoryBlock& block = pass.Blocks[from + i];
      result.Failed = !ParseDirectoryBlock(
          buffer.data() + i * pass.BlockSize, pass.BlockSize,
          [&](std::uint32_t inode, std::string_view name, std::size_t at) {
            return Keep(pass, block.Directory, (std::uint64_t{from + i} << 20) | at, inode, name,
                        result);
          });
    }
  }
}

struct InlineContext {
  const Pass* Scan = nullptr;
  ReaderResult* Result = nullptr;
  std::uint64_t Place = 0;
  bool Failed = false;
};

int KeepInline(ext2_ino_t directory, int, struct ext2_dir_entry* entry, int, int, char*,
               void* context) {
  auto& in = *static_cast<InlineContext*>(context);
  const std::string_view name(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry)));
  if (!Keep(*in.Scan, directory, in.Place++, entry->inode, name, *in.Result)) {
    in.Failed = true;
    return DIRENT_ABORT;
  }
  return 0;
}

// The groups whose inode tables may hold a directory. Where the group descriptors are checked
// by checksums, their count of directories is trusted as their count of unused inodes is: most
// groups of a large tree hold files only, and their tables are most of what the pass would read.
// A count that lags behind the file system only hides a directory made during the pass, as its
// table would: its names are confirmed or walked for like any the pass did not see.
// Where every file's link count is asked, every group that holds an inode is read.
std::vector<dgrp_t> GroupsWithDirectories(ext2_filsys fs, bool everyFile) {
  const bool counted = ext2fs_has_group_desc_csum(fs);
  std::vector<dgrp_t> groups;
  for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
    if (!counted || (!ext2fs_bg_flags_test(fs, group, EXT2_BG_INODE_UNINIT) &&
                     (everyFile || ext2fs_bg_used_dirs_count(fs, group) != 0))) {
      groups.push_back(group);
    }
  }
  return groups;
}

// Asks the kernel to read the used part of the tables listed ahead, so that the scan finds them
// read.
void ReadTablesAhead(ext2_filsys fs, int device, const std::vector<dgrp_t>& groups) {
  const bool counted = ext2fs_has_group_desc_csum(fs);
  const std::uint64_t perGroup = fs->super->s_inodes_per_group;
  const std::uint64_t inodeSize = EXT2_INODE_SIZE(fs->super);
  for (const dgrp_t group : groups) {
    const std::uint64_t used = counted ? perGroup - ext2fs_bg_itable_unused(fs, group) : perGroup;
    posix_fadvise(device, static_cast<off_t>(ext2fs_inode_table_loc(fs, group) * fs->blocksize),
                  static_cast<off_t>(used * inodeSize), POSIX_FADV_WILLNEED);
  }
}

// One reader's share of the inode tables: the directories it found, each handle its own.
struct Lister {
  ext2_filsys Fs = nullptr;
  std::vector<DirectoryBlock> Blocks;
  std::vector<ext2_ino_t> Inlined;
  // The files of more than one name met, with their link counts, where every one is asked.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Linked;
  bool Whole = true;
};

// The groups listed, handed out a few at a time in order.
struct Groups {
  std::vector<dgrp_t> Listed;
  std::atomic<std::size_t> Next{0};
  std::size_t Chunk = 1;
};

// What the scan's callback says where the groups taken are done: not an error.
constexpr errcode_t kGroupsDone = EXT2_ET_CALLBACK_NOTHANDLED;

errcode_t EndOfGroups(ext2_filsys, ext2_inode_scan, dgrp_t group, void* end) {
  return group + 1 >= *static_cast<const dgrp_t*>(end) ? kGroupsDone : 0;
}

// Takes one directory the scan holds: where its blocks lie, or that its entries are inline.
bool TakeDirectory(Lister& lister, BlockList& list, HeldInode& held, ext2_ino_t number,
                   Pass& pass) {
  const struct ext2_inode& inode = held.Inode;
  if (inode.i_links_count == 0 || inode.i_dtime != 0) {
    return true;
  }
  if (!LINUX_S_ISDIR(inode.i_mode)) {
    // The file system's own inodes below the first one are nobody's names.
    if (!pass.Every || number < EXT2_FIRST_INODE(lister.Fs->super) || number > pass.InodeCount) {
      return true;
    }
    pass.Kinds[number] = kFile;
    if (inode.i_links_count >= 2 && !LINUX_S_ISLNK(inode.i_mode) &&
        (inode.i_mode & LINUX_S_IFMT) != 0) {
      lister.Linked.emplace_back(number, inode.i_links_count);
    }
    return true;
  }
  // Encrypted names cannot be read here.
  if (number > pass.InodeCount || (inode.i_flags & EXT4_ENCRYPT_FL) != 0) {
    return false;
  }
  pass.Kinds[number] = kDirectory;
  if ((inode.i_flags & EXT4_INLINE_DATA_FL) != 0) {
    lister.Inlined.push_back(number);
    return true;
  }
  held.Number = number;
  list.Directory = number;
  const errcode_t listed = ext2fs_block_iterate3(
      lister.Fs, number, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr, &AddBlock, &list);
  held.Number = 0;
  return listed == 0 && !list.Outside;
}

// Asks the kernel to read ahead the blocks of the directories just listed, while the listing
// reads on: they are read in order only once every directory is known.
void ReadBlocksAhead(const Pass& pass, const std::vector<DirectoryBlock>& blocks,
                     std::size_t from) {
  std::vector<blk64_t> sorted;
  sorted.reserve(blocks.size() - from);
  for (std::size_t i = from; i < blocks.size(); ++i) {
    sorted.push_back(blocks[i].Block);
  }
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t end = i + 1;
    while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1) {
      ++end;
    }
    posix_fadvise(pass.Device, static_cast<off_t>(sorted[i] * pass.BlockSize),
                  static_cast<off_t>((end - i) * pass.BlockSize), POSIX_FADV_WILLNEED);
    i = end;
  }
}

// Every directory's inode and where its blocks lie, in the groups this reader takes.
void ListDirectories(Pass& pass, Groups& groups, Lister& lister) {
  ext2_filsys fs = lister.Fs;
  ext2_inode_scan scan = nullptr;
  if (ext2fs_open_inode_scan(fs, kInodeScanBlocks, &scan) != 0) {
    lister.Whole = false;
    return;
  }
  HeldInode held;
  fs->priv_data = &held;
  fs->read_inode = &HandOverInode;
  BlockList list;
  list.Blocks = &lister.Blocks;
  list.First = fs->super->s_first_data_block;
  list.End = ext2fs_blocks_count(fs->super);
  // One past the group the scan is in.
  dgrp_t end = 0;
  ext2fs_set_inode_callback(scan, &EndOfGroups, &end);
  while (lister.Whole) {
    const std::size_t taken = groups.Next.fetch_add(groups.Chunk);
    if (taken >= groups.Listed.size()) {
      break;
    }
    const std::size_t last = std::min(taken + groups.Chunk, groups.Listed.size());
    const std::size_t known = lister.Blocks.size();
    for (std::size_t at = taken; at < last && lister.Whole; ++at) {
      end = groups.Listed[at] + 1;
      if (ext2fs_inode_scan_goto_blockgroup(scan, groups.Listed[at]) != 0) {
        lister.Whole = false;
        break;
      }
      for (;;) {
        ext2_ino_t number = 0;
        const errcode_t read = ext2fs_get_next_inode(scan, &number, &held.Inode);
        if (read == kGroupsDone || (read == 0 && number == 0)) {
          break;
        }
        if (read != 0 || !TakeDirectory(lister, list, held, number, pass)) {
          lister.Whole = false;
          break;
        }
      }
    }
    ReadBlocksAhead(pass, lister.Blocks, known);
  }
  fs->read_inode = nullptr;
  fs->priv_data = nullptr;
  ext2fs_close_inode_scan(scan);
}

// Runs work(0) here and work(1) up to work(count - 1) on threads of their own, and returns when
// all are done. A thread the system refuses is only slower: the work is shared as it is taken.
void RunShared(unsigned count, const std::function<void(unsigned)>& work) {
  struct Start {
    const std::function<void(unsigned)>* Work = nullptr;
    unsigned Number = 0;
  };
  std::vector<Start> starts(count);
  std::vector<pthread_t> threads;
  for (unsigned n = 1; n < count; ++n) {
    starts[n] = {&work, n};
    pthread_t thread;
    const auto run = [](void* start) -> void* {
      const auto& [what, number] = *static_cast<const Start*>(start);
      (*what)(number);
      return nullptr;
    };
    if (pthread_create(&thread, nullptr, run, &starts[n]) != 0) {
      break;
    }
    threads.push_back(thread);
  }
  work(0);
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

// How many list the inode tables at once: parsing keeps the CPUs busy.
unsigned ReaderCount() {
  cpu_set_t cpus;
  unsigned usable = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    usable = static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  return std::max(4u, std::min(kMostReaders, 2 * usable));
}

bool OpenFileSystem(const std::string& device, ext2_filsys& fs) {
  return ext2fs_open(device.c_str(),
                     EXT2_FLAG_64BITS | EXT2_FLAG_IGNORE_CSUM_ERRORS | EXT2_FLAG_SKIP_MMP, 0, 0,
                     unix_io_manager, &fs) == 0;
}

// Lists the directories with several readers, each with a handle of its own (a handle is not
// to be shared); the first one is the caller's.
bool ListAllDirectories(const std::string& device, ext2_filsys fs, Pass& pass,
                        std::vector<ext2_ino_t>& inlined,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& linked) {
  Groups groups;
  groups.Listed = GroupsWithDirectories(fs, pass.Every);
  // No more readers than groups to share.
  const unsigned readers = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(ReaderCount(), groups.Listed.size())));
  std::vector<Lister> listers(readers);
  listers[0].Fs = fs;
  bool opened = true;
  for (unsigned n = 1; n < readers && opened; ++n) {
    opened = OpenFileSystem(device, listers[n].Fs);
  }
  groups.Chunk = std::max<std::size_t>(1, groups.Listed.size() / (4 * readers));
  if (opened) {
    // The kernel reads the tables ahead while the listing parses what it has; asked once every
    // handle is open, whose own few reads would otherwise wait behind it.
    RunShared(readers + 1, [&](unsigned n) {
      if (n == readers) {
        ReadTablesAhead(fs, pass.Device, groups.Listed);
      } else {
        ListDirectories(pass, groups, listers[n]);
      }
    });
  }
  bool whole = opened;
  for (unsigned n = 0; n < readers; ++n) {
    whole = whole && listers[n].Whole;
    pass.Blocks.insert(pass.Blocks.end(), listers[n].Blocks.begin(), listers[n].Blocks.end());
    inlined.insert(inlined.end(), listers[n].Inlined.begin(), listers[n].Inlined.end());
    linked.insert(linked.end(), listers[n].Linked.begin(), listers[n].Linked.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(listers[n].Linked);
    if (n > 0 && listers[n].Fs != nullptr) {
      ext2fs_close_free(&listers[n].Fs);
    }
  }
  std::sort(inlined.begin(), inlined.end());
  std::sort(linked.begin(), linked.end());
  return whole;
}

bool ReadDirectories(ext2_filsys fs, Pass& pass, const std::vector<ext2_ino_t>& inlined,
                     DeviceScan& result) {
  std::sort(pass.Blocks.begin(), pass.Blocks.end(),
            [](const DirectoryBlock& a, const DirectoryBlock& b) { return a.Block < b.Block; });
  for (std::size_t i = 0; i < pass.Blocks.size(); ++i) {
    if (i > 0 && pass.Blocks[i].Block == pass.Blocks[i - 1].Block) {
      return false;  // two directories claim one block
    }
    if (i == 0 || pass.Blocks[i].Block != pass.Blocks[i - 1].Block + 1 ||
        i - pass.Runs.back() == kMostInOneRead) {
      pass.Runs.push_back(i);
    }
  }
  pass.Runs.push_back(pass.Blocks.size());

  // Blocks here and there: more reads in flight than CPUs keep a disk busy; a few runs of
  // blocks are not worth a thread each.
  const unsigned readers = static_cast<unsigned>(std::min<std::size_t>(
      std::max(ReaderCount(), kBlockReaders), 1 + pass.Runs.size() / kRunsPerReader));
  std::vector<ReaderResult> results(readers + 1);
  RunShared(readers, [&](unsigned n) { ReadRuns(pass, results[n]); });

  // Inline directories come after every block, in the order of their inodes.
  ReaderResult& inlineResult = results[readers];
  InlineContext context{&pass, &inlineResult, std::uint64_t{pass.Blocks.size()} << 20, false};
  for (const ext2_ino_t directory : inlined) {
    if (ext2fs_dir_iterate2(fs, directory, 0, nullptr, &KeepInline, &context) != 0 ||
        context.Failed) {
      return false;
    }
    context.Place = ((context.Place >> 20) + 1) << 20;
  }

  std::vector<Found> found;
  for (ReaderResult& reader : results) {
    if (reader.Failed) {
      return false;
    }
    found.insert(found.end(), std::make_move_iterator(reader.Names.begin()),
                 std::make_move_iterator(reader.Names.end()));
    for (auto& [inode, name] : reader.Directories) {
      // A directory has one name: a second one is a scan that raced with a rename.
      if (!result.Directories.try_emplace(inode, std::move(name)).second) {
        result.Directories[inode].Parent = 0;
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.Place < b.Place; });
  for (Found& name : found) {
    result.Names[name.Inode].push_back(std::move(name.Ref));
  }
  return true;
}

// The names the scan found of the inode it was asked for in place `which`, as the mount shows
// them: none where the directory's parents do not lead to the root.
void AnswerOf(const DeviceScan& scan, std::size_t which, const MountPoint& mount,
              SourceAnswer& answer) {
  const std::vector<NameRef>& refs = scan.Names[which];
  answer.Given = refs.size();
  answer.Shown.reserve(refs.size());
  // Each directory's path, asked once.
  std::unordered_map<std::uint64_t, std::pair<bool, std::string>> paths;
  for (const NameRef& ref : refs) {
    auto [place, added] = paths.try_emplace(ref.Directory);
    auto& [known, path] = place->second;
    if (added) {
      known = DevicePath(scan, ref.Directory, path);
    }
    if (known) {
      answer.Shown.push_back(Join(mount.Path, path + ref.Name));
    }
  }
}

// The scan reads the whole file system: it pays where the walk would cover it, a mount of its
// root. The device must be the one mounted: another way to its storage (the image file behind a
// loop device) shows blocks the kernel has not written yet.
class Ext4Source : public NameSource {
 public:
  bool Reads(long fileSystemType) const override { return fileSystemType == EXT4_SUPER_MAGIC; }

  bool Serves(const ResolvedTarget& target) const override {
    return Reads(target.FileSystemType) && target.Mount.Device == target.Identity.Device &&
           target.Mount.Root == "/";
  }

  bool Gather(const ResolvedTarget& target, SourceAnswer& answer) const override {
    if (target.Gathered == this) {
      answer = target.GatheredAnswer;
      return target.GatheredWhole;
    }
    const int device = OpenMountSource(target.Mount, target.Identity.Device);
    if (device < 0) {
      return false;
    }
    DeviceScan scan;
    scan.Inodes = {target.Identity.FileIndex};
    const bool scanned = ScanDevice(device, scan);
    close(device);
    if (!scanned) {
      return false;
    }
    if (DeviceScanPause != nullptr) {
      DeviceScanPause(1);
    }
    AnswerOf(scan, 0, target.Mount, answer);
    return true;
  }

  // The targets of one device share one pass: it reads every directory whatever is asked.
  void GatherMany(const std::vector<ResolvedTarget*>& targets) const override {
    std::unordered_map<std::uint64_t, std::vector<ResolvedTarget*>> devices;
    for (ResolvedTarget* target : targets) {
      if (target->Gathered == nullptr && Serves(*target)) {
        devices[target->Mount.Device].push_back(target);
      }
    }
    for (const auto& [number, served] : devices) {
      // One alone is asked as ever.
      const int device =
          served.size() < 2 ? -1 : OpenMountSource(served[0]->Mount, served[0]->Identity.Device);
      if (device < 0) {
        continue;
      }
      DeviceScan scan;
      for (const ResolvedTarget* target : served) {
        scan.Inodes.push_back(target->Identity.FileIndex);
      }
      const bool scanned = ScanDevice(device, scan);
      close(device);
      if (scanned && DeviceScanPause != nullptr) {
        DeviceScanPause(1);
      }
      for (std::size_t i = 0; i < served.size(); ++i) {
        served[i]->Gathered = this;
        served[i]->GatheredWhole = scanned;
        if (scanned) {
          AnswerOf(scan, i, served[i]->Mount, served[i]->GatheredAnswer);
        }
      }
    }
  }

  // A live file system changes under the pass: its names are what the blocks showed.
  bool StandsWithoutOwnName() const override { return true; }

  bool GatherEveryLinked(const ResolvedTarget& directory,
                         EveryLinkedAnswer& answer) const override {
    const int device = OpenMountSource(directory.Mount, directory.Identity.Device);
    if (device < 0) {
      return false;
    }
    DeviceScan scan;
    scan.EveryLinked = true;
    const bool scanned = ScanDevice(device, scan);
    close(device);
    if (!scanned) {
      return false;
    }
    if (DeviceScanPause != nullptr) {
      DeviceScanPause(1);
    }
    const std::string& mount = directory.Mount.Path;
    const std::string top = mount == "/" ? mount : mount + "/";
    answer.Files.reserve(scan.Inodes.size());
    for (std::size_t i = 0; i < scan.Inodes.size(); ++i) {
      std::vector<NameRef>& refs = scan.Names[i];
      answer.Files.push_back({scan.Inodes[i], scan.LinkCounts[i], answer.Names.size(),
                              static_cast<std::uint32_t>(refs.size())});
      for (NameRef& ref : refs) {
        auto [place, added] = answer.Directories.try_emplace(ref.Directory);
        std::string path;
        if (added) {
          if (DevicePath(scan, ref.Directory, path)) {
            place->second = top + path;
          } else {
            answer.Unplaced = true;
          }
        }
        answer.Names.push_back(std::move(ref));
      }
      std::vector<NameRef>().swap(refs);
    }
    return true;
  }

  // Fewer names than the count, or one whose directory the blocks did not lead to from the root:
  // the file system changed under the scan.
  bool WalkMayFindRest(const ResolvedTarget& target, const SourceAnswer& answer) const override {
    return answer.Given < target.Identity.LinkCount || answer.Shown.size() < answer.Given;
  }
};

}  // namespace

void (*DeviceScanPause)(int stage) = nullptr;

bool ParseDirectoryBlock(
    const unsigned char* block, std::size_t size,
    const std::function<bool(std::uint32_t, std::string_view, std::size_t)>& entry) {
  for (std::size_t at = 0; at < size;) {
    if (size - at < 8) {
      return false;
    }
    std::uint32_t inode;
    std::uint16_t stored;
    std::memcpy(&inode, block + at, sizeof inode);
    std::memcpy(&stored, block + at + 4, sizeof stored);
    inode = le32toh(inode);
    stored = le16toh(stored);
    // Blocks of 64 KiB keep their length in the two low bits as well.
    std::size_t length = stored;
    if (size >= 65536) {
      length = stored == 65535 || stored == 0 ? 65536 : (stored & 65532u) | ((stored & 3u) << 16);
    }
    const std::size_t nameLength = block[at + 6];
    if (length < 8 || length % 4 != 0 || length > size - at || nameLength + 8 > length) {
      return false;
    }
    // Inode 0: a free stretch, an index node of a hashed directory, a checksum's place.
    if (inode != 0) {
      const std::string_view name(reinterpret_cast<const char*>(block + at + 8), nameLength);
      if (name.empty() || std::memchr(name.data(), '/', name.size()) != nullptr ||
          std::memchr(name.data(), '\0', name.size()) != nullptr || !entry(inode, name, at)) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

bool ScanDevice(int device, DeviceScan& scan) {
  ext2_filsys fs = nullptr;
  // The device opened and checked, not its name again.
  const std::string name = "/proc/self/fd/" + std::to_string(device);
  if (!OpenFileSystem(name, fs)) {
    return false;
  }
  Pass pass;
  pass.Device = device;
  pass.BlockSize = fs->blocksize;
  pass.InodeCount = fs->super->s_inodes_count;
  pass.Every = scan.EveryLinked;
  std::vector<std::uint64_t> asked = scan.Inodes;
  std::sort(asked.begin(), asked.end());
  pass.Asked = &asked;
  pass.Kinds.assign(std::size_t{pass.InodeCount} + 1, kUnknown);
  std::vector<ext2_ino_t> inlined;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> linked;
  bool whole = !ext2fs_has_feature_encrypt(fs->super);
  if (whole) {
    whole = ListAllDirectories(name, fs, pass, inlined, linked);
  }
  if (pass.Every) {
    asked.clear();
    asked.reserve(linked.size());
    scan.LinkCounts.clear();
    scan.LinkCounts.reserve(linked.size());
    for (const auto& [inode, links] : linked) {
      asked.push_back(inode);
      scan.LinkCounts.push_back(links);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(linked);
    scan.Inodes = asked;
  }
  if (DeviceScanPause != nullptr) {
    DeviceScanPause(0);
  }
  DeviceScan found;
  found.Inodes = asked;
  found.Names.resize(asked.size());
  whole = whole && ReadDirectories(fs, pass, inlined, found);
  ext2fs_close_free(&fs);
  if (!whole) {
    return false;
  }
  if (scan.EveryLinked) {
    scan.Names = std::move(found.Names);
    scan.Directories = std::move(found.Directories);
    return true;
  }
  // In the order asked.
  scan.Names.assign(scan.Inodes.size(), {});
  for (std::size_t i = 0; i < scan.Inodes.size(); ++i) {
    const auto at = std::lower_bound(asked.begin(), asked.end(), scan.Inodes[i]);
    scan.Names[i] = found.Names[static_cast<std::size_t>(at - asked.begin())];
  }
  scan.Directories = std::move(found.Directories);
  return true;
}

bool DevicePath(const DeviceScan& scan, std::uint64_t directory, std::string& path) {
  path.clear();
  std::vector<const std::string*> names;
  for (std::size_t steps = 0; directory != EXT2_ROOT_INO; ++steps) {
    const auto at = scan.Directories.find(static_cast<std::uint32_t>(directory));
    if (at == scan.Directories.end() || at->second.Parent == 0 || steps > scan.Directories.size()) {
      return false;
    }
    names.push_back(&at->second.Name);
    directory = at->second.Parent;
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += **name;
    path += '/';
  }
  return true;
}

const NameSource& Ext4Names() {
  static const Ext4Source source;
  return source;
}

}  // namespace marrowby::posix
