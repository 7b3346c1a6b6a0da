// NTFS through ntfs-3g or lowntfs-3g: a file's record holds every name it has, each with its
// directory's record and its namespace. The count a mount gives holds each separate short
// (DOS) name too, which is no link; the names themselves come, where the process may read the
// mount's own device, from the record through libntfs-3g, loaded only when it is needed, so
// that the program runs without it.
//
// Headers of the library as installed: its own need these first.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <ntfs-3g/attrib.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "name_source.h"

namespace marrowby::posix {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// The soname of the library whose headers this is built with: their structures are its.
constexpr const char* kLibrary = "libntfs-3g.so.89";

// Deeper than any path a mount can show; past it the records go round in a circle.
constexpr int kMostLevels = 4096;

// The short names a directory's listing shows no name for: "/proc/self/fd/N/name", so that a
// path of any length reaches it.
std::string ThroughDescriptor(int directory, const char* name) {
  return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

// Whether a name could be a short name itself (the one name of the Win32+DOS namespace): at
// most eight characters, a dot and three, none of them lower case or one no short name has.
bool MayBeShortName(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::size_t base = dot == std::string_view::npos ? name.size() : dot;
  const std::size_t extension = dot == std::string_view::npos ? 0 : name.size() - dot - 1;
  if (base == 0 || base > 8 || extension > 3 ||
      (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos)) {
    return false;
  }
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || c == ' ' || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) {
      return false;
    }
  }
  return true;
}

// Whether any entry of the directory's listing answers `wanted`; a listing that cannot be read
// tells nothing, and is taken to, as the case that keeps the walk going.
template <typename Wanted>
bool ListsAny(int directory, Wanted wanted) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return true;
  }
  alignas(struct dirent64) char buffer[16384];
  bool found = false;
  for (;;) {
    const ssize_t got = getdents64(listing, buffer, sizeof buffer);
    if (got <= 0) {
      found = found || got < 0;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      found = found || wanted(*record);
      at += record->d_reclen;
    }
  }
  close(listing);
  return found;
}

// Whether the directory lists the node by a name that may be a short name itself.
bool ListsAsShortName(int directory, std::uint64_t inode) {
  return ListsAny(directory, [inode](const struct dirent64& record) {
    return record.d_ino == inode && MayBeShortName(record.d_name);
  });
}

// Whether the directory lists the name as it is.
bool Lists(int directory, const std::string& name) {
  return ListsAny(directory,
                  [&name](const struct dirent64& record) { return name == record.d_name; });
}

// What the program takes of the library, looked up once.
struct Library {
  bool Loaded = false;
  decltype(&ntfs_mount) Mount = nullptr;
  decltype(&ntfs_umount) Unmount = nullptr;
  decltype(&ntfs_volume_check_hiberfile) CheckHibernated = nullptr;
  decltype(&ntfs_inode_open) OpenRecord = nullptr;
  decltype(&ntfs_inode_close) CloseRecord = nullptr;
  decltype(&ntfs_attr_get_search_ctx) StartSearch = nullptr;
  decltype(&ntfs_attr_put_search_ctx) EndSearch = nullptr;
  decltype(&ntfs_attr_lookup) Find = nullptr;
  decltype(&ntfs_ucstombs) ToUtf8 = nullptr;
  decltype(&ntfs_attr_mst_pread) ReadRecords = nullptr;
};

template <typename Function>
bool Take(void* handle, const char* symbol, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, symbol));
  return function != nullptr;
}

// The library, or null where it is not installed (or not whole).
const Library* LoadLibrary() {
  static Library library;
  static bool tried = false;
  if (tried) {
    return library.Loaded ? &library : nullptr;
  }
  tried = true;
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return nullptr;
  }
  decltype(&ntfs_log_set_handler) setHandler = nullptr;
  void* quiet = dlsym(handle, "ntfs_log_handler_null");
  library.Loaded = Take(handle, "ntfs_mount", library.Mount) &&
                   Take(handle, "ntfs_umount", library.Unmount) &&
                   Take(handle, "ntfs_volume_check_hiberfile", library.CheckHibernated) &&
                   Take(handle, "ntfs_inode_open", library.OpenRecord) &&
                   Take(handle, "ntfs_inode_close", library.CloseRecord) &&
                   Take(handle, "ntfs_attr_get_search_ctx", library.StartSearch) &&
                   Take(handle, "ntfs_attr_put_search_ctx", library.EndSearch) &&
                   Take(handle, "ntfs_attr_lookup", library.Find) &&
                   Take(handle, "ntfs_ucstombs", library.ToUtf8) &&
                   Take(handle, "ntfs_attr_mst_pread", library.ReadRecords) &&
                   Take(handle, "ntfs_log_set_handler", setHandler) && quiet != nullptr;
  if (!library.Loaded) {
    return nullptr;
  }
  // The library's complaints are its own; the program tells what it does instead.
  setHandler(reinterpret_cast<ntfs_log_handler*>(quiet));
  return &library;
}

// One $FILE_NAME of a record.
struct RecordName {
  MFT_REF Directory = 0;
  std::uint8_t Space = FILE_NAME_POSIX;
  // As ntfs-3g shows it; Shown is false where it cannot (no UTF-8 for it).
  std::string Name;
  bool Shown = false;
};

// A stored name as ntfs-3g shows it.
RecordName Converted(const Library& library, const StoredFileName& stored) {
  RecordName entry;
  entry.Directory = stored.Directory;
  entry.Space = stored.Space;
  std::vector<ntfschar> characters(stored.Characters.size());
  std::transform(stored.Characters.begin(), stored.Characters.end(), characters.begin(),
                 [](std::uint16_t character) { return cpu_to_le16(character); });
  char* text = nullptr;
  const int converted =
      library.ToUtf8(characters.data(), static_cast<int>(characters.size()), &text, 0);
  if (converted > 0 && text != nullptr) {
    entry.Name.assign(text, static_cast<std::size_t>(converted));
    entry.Shown =
        entry.Name != "." && entry.Name != ".." && entry.Name.find('/') == std::string::npos;
  }
  std::free(text);
  return entry;
}

// Every $FILE_NAME of an open record, in its order; false where the record does not hold
// together.
bool NamesOfRecord(const Library& library, ntfs_inode* record, std::vector<RecordName>& names) {
  ntfs_attr_search_ctx* search = library.StartSearch(record, nullptr);
  if (search == nullptr) {
    return false;
  }
  names.clear();
  bool whole = true;
  while (library.Find(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search) == 0) {
    StoredFileName stored;
    if (!ParseFileNameAttribute(reinterpret_cast<const unsigned char*>(search->attr),
                                le32_to_cpu(search->attr->length), stored)) {
      whole = false;
      break;
    }
    names.push_back(Converted(library, stored));
  }
  // The search ends where no name is left, and says so.
  whole = whole && errno == ENOENT;
  library.EndSearch(search);
  return whole;
}

// The paths of directories, relative to the volume's root, climbed to record by record.
class DirectoryPaths {
 public:
  DirectoryPaths(const Library& library, ntfs_volume* volume)
      : library_(library), volume_(volume) {}

  // The directory's path with a slash after it (none for the root); false where the records do
  // not hold together. shown is false where a name on the way has no UTF-8.
  bool PathOf(MFT_REF directory, std::string& path, bool& shown) {
    struct Step {
      std::uint64_t Record;
      std::string Name;
      bool Shown;
    };
    std::vector<Step> steps;
    path.clear();
    shown = true;
    MFT_REF at = directory;
    for (;;) {
      const std::uint64_t number = MREF(at);
      if (number == FILE_root) {
        break;
      }
      const auto known = known_.find(number);
      if (known != known_.end()) {
        path = known->second.Path;
        shown = known->second.Shown;
        break;
      }
      if (steps.size() == kMostLevels) {
        return false;
      }
      ntfs_inode* record = library_.OpenRecord(volume_, at);
      if (record == nullptr) {
        return false;
      }
      std::vector<RecordName> names;
      const bool read = NamesOfRecord(library_, record, names) &&
                        (record->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
      library_.CloseRecord(record);
      // A directory has one name, short names aside.
      const RecordName* own = nullptr;
      for (const RecordName& name : names) {
        if (name.Space != FILE_NAME_DOS) {
          if (own != nullptr) {
            return false;
          }
          own = &name;
        }
      }
      if (!read || own == nullptr) {
        return false;
      }
      steps.push_back({number, own->Name, own->Shown});
      at = own->Directory;
    }
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      path += step->Name;
      path += '/';
      shown = shown && step->Shown;
      known_[step->Record] = {path, shown};
    }
    return true;
  }

 private:
  struct Known {
    std::string Path;
    bool Shown;
  };
  const Library& library_;
  ntfs_volume* volume_;
  std::unordered_map<std::uint64_t, Known> known_;
};

// The target's names relative to the volume's root (empty where this mount cannot show one),
// how many are names at all, and where this mount's root lies in the volume.
struct RecordAnswer {
  std::vector<std::string> Paths;
  std::string MountRoot;
  std::uint32_t RealNames = 0;
};

// false where the volume or its records cannot be taken at their word.
bool AskRecord(const Library& library, ntfs_volume* volume, std::uint64_t file, std::uint32_t links,
               std::uint64_t mountRoot, RecordAnswer& answer) {
  // A volume Windows left dirty or hibernated holds what its journal or its memory will change.
  if ((volume->flags & VOLUME_IS_DIRTY) != 0 || library.CheckHibernated(volume, 0) != 0) {
    return false;
  }
  ntfs_inode* record = library.OpenRecord(volume, file);
  if (record == nullptr) {
    return false;
  }
  std::vector<RecordName> names;
  const bool read =
      NamesOfRecord(library, record, names) && (record->mrec->flags & MFT_RECORD_IS_DIRECTORY) == 0;
  library.CloseRecord(record);
  if (!read) {
    return false;
  }
  DirectoryPaths directories(library, volume);
  bool shown = false;
  for (const RecordName& name : names) {
    if (name.Space == FILE_NAME_DOS) {
      continue;
    }
    ++answer.RealNames;
    std::string path;
    if (!directories.PathOf(name.Directory, path, shown)) {
      return false;
    }
    answer.Paths.push_back(shown && name.Shown ? path + name.Name : std::string());
  }
  // The mount counts every record of a name as a link (or, told to, every name): else the
  // record is not the file the mount showed.
  if (links != names.size() && links != answer.RealNames) {
    return false;
  }
  // A bind mount of a directory inside the volume shows what lies below it.
  if (!directories.PathOf(mountRoot, answer.MountRoot, shown) || !shown) {
    return false;
  }
  if (!answer.MountRoot.empty()) {
    answer.MountRoot.pop_back();
  }
  return true;
}

// Records read from the MFT at a time: 1 MiB of them at the usual 1 KiB.
constexpr std::int64_t kRecordsAtATime = 1024;

// A directory's one name as the pass over the MFT met it.
struct PassDirectory {
  MFT_REF Parent = 0;
  std::uint16_t Sequence = 0;
  std::string Name;
  bool Named = false;  // one name, short names aside
  bool Shown = false;
};

// A file of several names, held until every directory is known.
struct PassFile {
  std::uint64_t Record = 0;
  std::vector<RecordName> Names;
  std::uint32_t ShortNames = 0;
  bool MayBeLink = false;
};

// Every directory's path, from the records the pass met.
class PassPaths {
 public:
  explicit PassPaths(const std::unordered_map<std::uint64_t, PassDirectory>& directories)
      : directories_(directories) {}

  // The directory's path with a slash after it (none for the root); false where the records do
  // not lead to the root (a directory unknown or of several names, a record used again since
  // the name was made, a circle). shown is false where a name on the way has no UTF-8.
  bool PathOf(MFT_REF reference, std::string& path, bool& shown) {
    std::vector<std::uint64_t> steps;
    path.clear();
    shown = true;
    for (MFT_REF at = reference;;) {
      const std::uint64_t number = MREF(at);
      if (number == FILE_root) {
        break;
      }
      const auto known = known_.find(number);
      if (known != known_.end()) {
        path = known->second.Path;
        shown = known->second.Shown;
        break;
      }
      const auto directory = directories_.find(number);
      if (steps.size() == kMostLevels || directory == directories_.end() ||
          !directory->second.Named ||
          (MSEQNO(at) != 0 && MSEQNO(at) != directory->second.Sequence)) {
        return false;
      }
      steps.push_back(number);
      at = directory->second.Parent;
    }
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      const PassDirectory& directory = directories_.at(*step);
      path += directory.Name;
      path += '/';
      shown = shown && directory.Shown;
      known_[*step] = {path, shown};
    }
    return true;
  }

 private:
  struct Known {
    std::string Path;
    bool Shown;
  };
  const std::unordered_map<std::uint64_t, PassDirectory>& directories_;
  std::unordered_map<std::uint64_t, Known> known_;
};

// The names of a record whose attributes lie in other records too, through the library.
bool NamesThroughLibrary(const Library& library, ntfs_volume* volume, std::uint64_t number,
                         StoredRecord& record, std::vector<RecordName>& names) {
  ntfs_inode* opened = library.OpenRecord(volume, number);
  if (opened == nullptr) {
    return false;
  }
  const bool read = NamesOfRecord(library, opened, names);
  record.Links = le16_to_cpu(opened->mrec->link_count);
  record.Directory = (opened->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
  library.CloseRecord(opened);
  return read;
}

// Every record of the MFT once, in its order: each directory's one name, and each file of
// several names, short names aside; then each such file with its names, in record order, and
// the path of each directory that holds them (none where the mount cannot show it). false where the
// volume or a record cannot be taken at its word.
bool PassOverRecords(const Library& library, ntfs_volume* volume, std::uint64_t mountRoot,
                     const std::function<void(LinkedInode&)>& file, LinkedDirectories& shownPaths,
                     std::string& rootPath) {
  if ((volume->flags & VOLUME_IS_DIRTY) != 0 || library.CheckHibernated(volume, 0) != 0) {
    return false;
  }
  const std::uint32_t size = volume->mft_record_size;
  const std::int64_t records = volume->mft_na->initialized_size >> volume->mft_record_size_bits;
  std::vector<std::uint64_t> buffer(kRecordsAtATime * size / sizeof(std::uint64_t));
  std::unordered_map<std::uint64_t, PassDirectory> directories;
  std::vector<PassFile> files;
  StoredRecord record;
  std::vector<RecordName> names;
  for (std::int64_t first = 0; first < records; first += kRecordsAtATime) {
    const std::int64_t count = std::min(kRecordsAtATime, records - first);
    if (library.ReadRecords(volume->mft_na, first * size, count, size, buffer.data()) != count) {
      return false;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const std::uint64_t number = static_cast<std::uint64_t>(first + i);
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data()) + i * size;
      if (!ParseMftRecord(bytes, size, record)) {
        return false;
      }
      // The system's own files have one name each, in the root, and the root its own.
      if (!record.InUse || record.Base != 0 || (number < FILE_first_user && number != FILE_root)) {
        continue;
      }
      names.clear();
      if (record.AttributeList) {
        if (!NamesThroughLibrary(library, volume, number, record, names)) {
          return false;
        }
      } else {
        for (const StoredFileName& stored : record.Names) {
          names.push_back(Converted(library, stored));
        }
      }
      // The header counts every name of the record, a separate short name too.
      if (record.Links != names.size()) {
        return false;
      }
      std::size_t real = 0;
      const RecordName* own = nullptr;
      for (const RecordName& name : names) {
        if (name.Space != FILE_NAME_DOS) {
          ++real;
          own = &name;
        }
      }
      if (record.Directory) {
        PassDirectory& directory = directories[number];
        directory.Sequence = record.Sequence;
        directory.Named = real == 1;
        if (own != nullptr) {
          directory.Parent = own->Directory;
          directory.Name = own->Name;
          directory.Shown = own->Shown;
        }
      } else if (real >= 2) {
        PassFile& linked = files.emplace_back();
        linked.Record = number;
        linked.ShortNames = static_cast<std::uint32_t>(names.size() - real);
        // ntfs-3g's symbolic links are reparse points, or system files (Interix's).
        linked.MayBeLink =
            (record.Attributes & le32_to_cpu(FILE_ATTR_REPARSE_POINT | FILE_ATTR_SYSTEM)) != 0;
        for (RecordName& name : names) {
          if (name.Space != FILE_NAME_DOS) {
            linked.Names.push_back(std::move(name));
          }
        }
      }
    }
  }
  PassPaths paths(directories);
  bool shown = false;
  // A bind mount of a directory inside the volume shows what lies below it.
  if (!paths.PathOf(mountRoot, rootPath, shown) || !shown) {
    return false;
  }
  if (!rootPath.empty()) {
    rootPath.pop_back();
  }
  LinkedInode linked;
  for (const PassFile& held : files) {
    linked.Inode = held.Record;
    linked.Links = static_cast<std::uint32_t>(held.Names.size());
    linked.NotLinks = held.ShortNames;
    linked.MayBeLink = held.MayBeLink;
    linked.Names.clear();
    for (const RecordName& name : held.Names) {
      std::string path;
      if (!paths.PathOf(name.Directory, path, shown)) {
        return false;
      }
      if (shown) {
        shownPaths.emplace(MREF(name.Directory), std::move(path));
      }
      linked.Names.push_back({MREF(name.Directory), name.Shown ? name.Name : std::string()});
    }
    file(linked);
  }
  return true;
}

// The device the mount was made from, open; -1 where it is not that device or cannot be read.
int OpenSource(const MountPoint& mount, std::uint64_t device) {
  // Only a mount of a block device is tied to it by the kernel: its nodes carry its number.
  if (mount.Type != "fuseblk" && mount.Type.rfind("fuseblk.", 0) != 0) {
    return -1;
  }
  return OpenMountSource(mount, device);
}

// Takes out of the answer each file of those given that the mount shows as a symbolic link by
// its first name: never a name of its own, as the walk takes it.
void DropLinks(const std::vector<std::size_t>& mayBe, EveryLinkedAnswer& answer) {
  std::vector<char> dropped(answer.Files.size(), 0);
  for (const std::size_t file : mayBe) {
    const NameRef& name = answer.Names[answer.Files[file].FirstName];
    const auto directory = answer.Directories.find(name.Directory);
    Node node;
    dropped[file] = directory != answer.Directories.end() &&
                            StatPath(directory->second + name.Name, node, false) &&
                            S_ISLNK(node.Mode)
                        ? 1
                        : 0;
  }
  std::size_t kept = 0;
  for (std::size_t file = 0; file < answer.Files.size(); ++file) {
    if (dropped[file] == 0) {
      answer.Files[kept++] = answer.Files[file];
    }
  }
  answer.Files.resize(kept);
}

// Whether the mount lists the answer's first name with an upper-case letter otherwise: it
// lists names in lower case (lowntfs-3g's ignore_case), whatever the records hold.
bool ListsInAnotherCase(const EveryLinkedAnswer& answer) {
  for (const NameRef& name : answer.Names) {
    const auto directory = answer.Directories.find(name.Directory);
    if (directory == answer.Directories.end() ||
        std::none_of(name.Name.begin(), name.Name.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; })) {
      continue;
    }
    const int held = OpenRealPath(directory->second);
    if (held < 0) {
      return true;
    }
    const bool listed = Lists(held, name.Name);
    close(held);
    return !listed;
  }
  return false;
}

class NtfsSource : public NameSource {
 public:
  bool Reads(long fileSystemType) const override { return fileSystemType == kFuseSuperMagic; }

  bool Serves(const ResolvedTarget& target) const override {
    return Reads(target.FileSystemType) && !S_ISDIR(target.Own.Mode) &&
           target.Identity.LinkCount >= 2 && OnNtfs3gMount(target.RealPath);
  }

  // The mount counts short names as links: the record, read with the identity, tells the names.
  bool AskedWithIdentity() const override { return true; }

  bool Gather(const ResolvedTarget& target, SourceAnswer& answer) const override {
    Node root;
    if (!StatPath(target.Mount.Path, root, false) || root.Device != target.Own.Device) {
      return false;
    }
    const int source = OpenSource(target.Mount, target.Own.Device);
    if (source < 0) {
      return false;
    }
    const Library* library = LoadLibrary();
    // Read through the descriptor: the device checked is the one read.
    ntfs_volume* volume =
        library == nullptr
            ? nullptr
            : library->Mount(("/proc/self/fd/" + std::to_string(source)).c_str(), NTFS_MNT_RDONLY);
    RecordAnswer record;
    const bool answered = volume != nullptr && AskRecord(*library, volume, target.Own.Inode,
                                                         target.Own.Links, root.Inode, record);
    if (volume != nullptr) {
      library->Unmount(volume, FALSE);
    }
    close(source);
    if (!answered) {
      return false;
    }
    const SubvolumeView view{target.Mount.Path, record.MountRoot};
    answer.Given = record.Paths.size();
    answer.Links = record.RealNames;
    answer.Shown.resize(record.Paths.size());
    for (std::size_t i = 0; i < record.Paths.size(); ++i) {
      answer.Shown[i] = ShownPath(view, record.Paths[i]);
    }
    return true;
  }

  bool ServesEveryLinked(const ResolvedTarget& directory) const override {
    return Reads(directory.FileSystemType) && OnNtfs3gMount(directory.RealPath);
  }

  bool GatherEveryLinked(const ResolvedTarget& directory,
                         EveryLinkedAnswer& answer) const override {
    Node root;
    if (!StatPath(directory.Mount.Path, root, false) || root.Device != directory.Own.Device) {
      return false;
    }
    LinkedDirectories paths;
    std::string rootPath;
    // Told posix_nlink, the mount counts names alone.
    const bool shortNamesCounted = CountsShortNamesAsLinks(directory.RealPath + "/.");
    std::vector<std::size_t> mayBeLinks;
    if (!EveryNtfsLinked(
            directory.Mount, directory.Own.Device, root.Inode,
            [&](LinkedInode& file) {
              if (!shortNamesCounted) {
                file.NotLinks = 0;
              }
              if (file.MayBeLink) {
                mayBeLinks.push_back(answer.Files.size());
              }
              TakeLinked(file, answer);
            },
            paths, rootPath)) {
      return false;
    }
    ShowDirectories({directory.Mount.Path, rootPath}, paths, answer);
    DropLinks(mayBeLinks, answer);
    // The walk prints what the mount lists.
    return !ListsInAnotherCase(answer);
  }

  // The record's count of names, short names aside; without it, the target's own separate
  // short name is taken off at least.
  void CorrectCount(const ResolvedTarget& target, const SourceAnswer* answer,
                    FileIdentity& identity) const override {
    if (answer != nullptr) {
      identity.LinkCount = answer->Links;
      return;
    }
    std::string leaf;
    const int holder =
        CountsShortNamesAsLinks(target.RealPath) ? OpenHolder(target.RealPath, leaf) : -1;
    if (holder >= 0) {
      if (SeparateShortName(holder, leaf.c_str(), identity.FileIndex)) {
        --identity.LinkCount;
      }
      close(holder);
    }
  }

  // lowntfs-3g's ignore_case lists names in lower case, whatever the record holds.
  bool MayListInAnotherCase() const override { return true; }

  // The record's names are every name the mount counts.
  bool WalkMayFindRest(const ResolvedTarget&, const SourceAnswer&) const override { return false; }
};

}  // namespace

bool ParseFileNameAttribute(const unsigned char* attribute, std::size_t size,
                            StoredFileName& name) {
  // The header of a resident attribute, then its value.
  constexpr std::size_t kResidentHeader = offsetof(ATTR_RECORD, resident_end);
  if (size < kResidentHeader) {
    return false;
  }
  ATTR_RECORD header;
  std::memcpy(&header, attribute, kResidentHeader);
  const std::uint32_t length = le32_to_cpu(header.length);
  const std::uint32_t valueSize = le32_to_cpu(header.value_length);
  const std::uint16_t offset = le16_to_cpu(header.value_offset);
  constexpr std::size_t kFixed = offsetof(FILE_NAME_ATTR, file_name);
  if (header.non_resident != 0 || length < kResidentHeader || length > size || offset > length ||
      valueSize > length - offset || valueSize < kFixed) {
    return false;
  }
  const unsigned char* value = attribute + offset;
  const std::size_t characters = value[offsetof(FILE_NAME_ATTR, file_name_length)];
  if (valueSize < kFixed + characters * sizeof(ntfschar)) {
    return false;
  }
  std::uint64_t directory;
  std::memcpy(&directory, value + offsetof(FILE_NAME_ATTR, parent_directory), sizeof directory);
  name.Directory = le64_to_cpu(directory);
  name.Space = value[offsetof(FILE_NAME_ATTR, file_name_type)];
  // Copied out of the packed record to where its characters are aligned.
  name.Characters.resize(characters);
  std::memcpy(name.Characters.data(), value + kFixed, characters * sizeof(ntfschar));
  for (std::uint16_t& character : name.Characters) {
    character = le16_to_cpu(character);
  }
  return true;
}

// The file attributes of a resident $STANDARD_INFORMATION.
bool AttributesOf(const unsigned char* attribute, std::size_t size, std::uint32_t& attributes) {
  constexpr std::size_t kResidentHeader = offsetof(ATTR_RECORD, resident_end);
  ATTR_RECORD header;
  std::memcpy(&header, attribute, kResidentHeader);
  const std::uint32_t valueSize = le32_to_cpu(header.value_length);
  const std::uint16_t offset = le16_to_cpu(header.value_offset);
  constexpr std::size_t kAt = offsetof(STANDARD_INFORMATION, file_attributes);
  if (header.non_resident != 0 || offset > size || valueSize > size - offset ||
      valueSize < kAt + sizeof attributes) {
    return false;
  }
  std::memcpy(&attributes, attribute + offset + kAt, sizeof attributes);
  attributes = le32_to_cpu(attributes);
  return true;
}

bool ParseMftRecord(const unsigned char* bytes, std::size_t size, StoredRecord& record) {
  record = StoredRecord();
  constexpr std::size_t kHeader = offsetof(MFT_RECORD, next_attr_instance);
  std::uint32_t magic;
  if (size < kHeader) {
    return false;
  }
  std::memcpy(&magic, bytes, sizeof magic);
  // A record never written is zeros; a record whose fixups failed says so ("BAAD").
  if (magic == 0) {
    return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
  }
  if (magic != le32_to_cpu(magic_FILE)) {
    return false;
  }
  MFT_RECORD header;
  std::memcpy(&header, bytes, kHeader);
  const std::uint16_t flags = le16_to_cpu(header.flags);
  if ((flags & le16_to_cpu(MFT_RECORD_IN_USE)) == 0) {
    return true;
  }
  const std::uint32_t used = le32_to_cpu(header.bytes_in_use);
  const std::uint16_t first = le16_to_cpu(header.attrs_offset);
  if (le32_to_cpu(header.bytes_allocated) != size || used > size || first < kHeader ||
      first > used) {
    return false;
  }
  record.InUse = true;
  record.Directory = (flags & le16_to_cpu(MFT_RECORD_IS_DIRECTORY)) != 0;
  record.Base = le64_to_cpu(header.base_mft_record);
  record.Sequence = le16_to_cpu(header.sequence_number);
  record.Links = le16_to_cpu(header.link_count);
  for (std::size_t at = first;;) {
    std::uint32_t type;
    std::uint32_t length;
    if (used - at < sizeof type) {
      return false;
    }
    std::memcpy(&type, bytes + at, sizeof type);
    if (type == le32_to_cpu(AT_END)) {
      return true;
    }
    constexpr std::size_t kLeast = offsetof(ATTR_RECORD, resident_end);
    if (used - at < kLeast) {
      return false;
    }
    std::memcpy(&length, bytes + at + offsetof(ATTR_RECORD, length), sizeof length);
    length = le32_to_cpu(length);
    if (length < kLeast || length % 8 != 0 || length > used - at) {
      return false;
    }
    if (type == le32_to_cpu(AT_ATTRIBUTE_LIST)) {
      record.AttributeList = true;
    } else if (type == le32_to_cpu(AT_STANDARD_INFORMATION)) {
      if (!AttributesOf(bytes + at, length, record.Attributes)) {
        return false;
      }
    } else if (type == le32_to_cpu(AT_FILE_NAME)) {
      StoredFileName& name = record.Names.emplace_back();
      if (!ParseFileNameAttribute(bytes + at, length, name)) {
        return false;
      }
    }
    at += length;
  }
}

bool EveryNtfsLinked(const MountPoint& mount, std::uint64_t device, std::uint64_t mountRoot,
                     const std::function<void(LinkedInode&)>& file, LinkedDirectories& directories,
                     std::string& rootPath) {
  const int source = OpenSource(mount, device);
  if (source < 0) {
    return false;
  }
  const Library* library = LoadLibrary();
  // Read through the descriptor: the device checked is the one read.
  ntfs_volume* volume =
      library == nullptr
          ? nullptr
          : library->Mount(("/proc/self/fd/" + std::to_string(source)).c_str(), NTFS_MNT_RDONLY);
  const bool answered = volume != nullptr &&
                        PassOverRecords(*library, volume, mountRoot, file, directories, rootPath);
  if (volume != nullptr) {
    library->Unmount(volume, FALSE);
  }
  close(source);
  return answered;
}

bool OnNtfs3gMount(const std::string& path) {
  struct statfs volume;
  char attributes[4];
  // ntfs-3g's own attribute of every node: the NTFS file attributes, four bytes.
  return statfs(path.c_str(), &volume) == 0 &&
         static_cast<long>(volume.f_type) == kFuseSuperMagic &&
         lgetxattr(path.c_str(), "system.ntfs_attrib", attributes, sizeof attributes) ==
             static_cast<ssize_t>(sizeof attributes);
}

bool CountsShortNamesAsLinks(const std::string& realPath) {
  // Told posix_nlink, ntfs-3g counts names alone, and a directory's subdirectories as POSIX
  // does; by default every directory has one link.
  Node directory;
  return OnNtfs3gMount(realPath) && StatPath(ParentOf(realPath), directory, false) &&
         directory.Links == 1;
}

bool SeparateShortName(int directory, const char* name, std::uint64_t inode) {
  char shortName[64];
  const std::string path = ThroughDescriptor(directory, name);
  const ssize_t size = lgetxattr(path.c_str(), "system.ntfs_dos_name", shortName, sizeof shortName);
  if (size >= 0) {
    // The file's one long name: the short name is another record of it, unless it is the same.
    return std::string_view(shortName, static_cast<std::size_t>(size)) != name;
  }
  // A file of several names does not tell its short name; the directory holds one (a record
  // of its own, or the Win32+DOS name of one of them, which the listing shows as it is).
  return errno == EMLINK && !ListsAsShortName(directory, inode);
}

std::string StreamOwner(const std::string& realPath) {
  std::string leaf;
  const std::size_t colon = LeafOf(realPath).find(':');
  if (colon == std::string::npos || colon == 0 || !OnNtfs3gMount(ParentOf(realPath))) {
    return std::string();
  }
  const int holder = OpenHolder(realPath, leaf);
  if (holder < 0) {
    return std::string();
  }
  const std::string file = leaf.substr(0, colon);
  Node stream;
  Node owner;
  const bool streamOf = !Lists(holder, leaf) && StatAt(holder, leaf.c_str(), stream) &&
                        StatAt(holder, file.c_str(), owner) && owner.Inode == stream.Inode &&
                        owner.Device == stream.Device;
  close(holder);
  return streamOf ? Join(ParentOf(realPath), file) : std::string();
}

const NameSource& NtfsNames() {
  static const NtfsSource source;
  return source;
}

}  // namespace marrowby::posix
