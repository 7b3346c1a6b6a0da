// A path as its directories list it. Where a directory matches names without regard to case
// (lowntfs-3g's ignore_case, an ext4 or f2fs casefold directory, FAT), "TARGET" opens the entry
// listed as "target", and only the listed spelling is one of the file's names.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdint>
#include <string>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

constexpr unsigned long kFuseSuperMagic = 0x65735546;
constexpr unsigned long kExfatSuperMagic = 0x2011BAB0;
constexpr unsigned long kNtfs3SuperMagic = 0x7366746e;
constexpr unsigned long kCifsSuperMagic = 0xFF534D42;
constexpr unsigned long kSmb2SuperMagic = 0xFE534D42;
constexpr unsigned long kHfsPlusSuperMagic = 0x482b;
constexpr unsigned long kCasefoldFlag = 0x40000000;  // FS_CASEFOLD_FL, in newer headers only

enum class CaseRule { Exact, MayIgnore, Ignores };

// What a directory's file system may do with case: ext4 and f2fs tell it for the directory;
// ntfs-3g, FAT and the like may (by an option) or do ignore it.
CaseRule RuleOf(int directory) {
  struct statfs volume;
  if (fstatfs(directory, &volume) != 0) {
    return CaseRule::Exact;
  }
  switch (static_cast<unsigned long>(volume.f_type)) {
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC: {
      const int opened = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      unsigned int flags = 0;
      const bool read = opened >= 0 && ioctl(opened, FS_IOC_GETFLAGS, &flags) == 0;
      if (opened >= 0) {
        close(opened);
      }
      return read && (flags & kCasefoldFlag) != 0 ? CaseRule::Ignores : CaseRule::Exact;
    }
    case kFuseSuperMagic:
      return OnNtfs3gMount("/proc/self/fd/" + std::to_string(directory) + "/.")
                 ? CaseRule::MayIgnore
                 : CaseRule::Exact;
    case MSDOS_SUPER_MAGIC:
    case kExfatSuperMagic:
    case kNtfs3SuperMagic:
    case kCifsSuperMagic:
    case kSmb2SuperMagic:
    case kHfsPlusSuperMagic:
      return CaseRule::MayIgnore;
    default:
      return CaseRule::Exact;
  }
}

bool SameNode(int directory, const char* a, const char* b) {
  struct stat first;
  struct stat second;
  return fstatat(directory, a, &first, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(directory, b, &second, AT_SYMLINK_NOFOLLOW) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the directory finds the name by its ASCII letters swapped in case: it ignores case.
bool IgnoresCaseOf(int directory, const std::string& name) {
  std::string swapped = name;
  bool letters = false;
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      letters = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      letters = true;
    }
  }
  return letters && SameNode(directory, name.c_str(), swapped.c_str());
}

// The name in upper case, character by character, as NTFS and the casefold tables compare
// names; bytes that are no UTF-8 stay as they are.
std::u32string Folded(const std::string& name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string folded;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const std::size_t length = byte < 0x80    ? 1
                               : byte >= 0xF0 ? 4
                               : byte >= 0xE0 ? 3
                               : byte >= 0xC0 ? 2
                                              : 0;
    char32_t character = 0;
    bool valid = length != 0 && i + length <= name.size();
    if (valid) {
      character = length == 1 ? byte : byte & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(name[i + k]);
        valid = valid && (next & 0xC0) == 0x80;
        character = (character << 6) | (next & 0x3F);
      }
    }
    if (!valid) {
      // Apart from every character.
      folded += static_cast<char32_t>(0x110000 + byte);
      ++i;
      continue;
    }
    folded += utf8 != static_cast<locale_t>(nullptr)
                  ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(character), utf8))
                  : (character >= 'a' && character <= 'z' ? character - 'a' + 'A' : character);
    i += length;
  }
  return folded;
}

// The entry of the directory that the name opens, as the directory lists it: the name itself
// where it is listed so, else the first listed that is the same in upper case and the same node.
std::string ListedName(int directory, const std::string& name) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return name;
  }
  const std::u32string folded = Folded(name);
  std::string found;
  bool exact = false;
  alignas(struct dirent64) char buffer[16384];
  for (ssize_t got; !exact && (got = getdents64(listing, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += record->d_reclen;
      if (name == record->d_name) {
        exact = true;
        break;
      }
      if (found.empty() && Folded(record->d_name) == folded &&
          SameNode(directory, name.c_str(), record->d_name)) {
        found = record->d_name;
      }
    }
  }
  close(listing);
  return exact || found.empty() ? name : found;
}

}  // namespace

std::string ListedSpelling(const std::string& realPath) {
  if (realPath.size() < 2 || realPath[0] != '/') {
    return realPath;
  }
  int directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string listed;
  std::size_t start = 1;
  while (start <= realPath.size()) {
    std::size_t end = realPath.find('/', start);
    if (end == std::string::npos) {
      end = realPath.size();
    }
    const std::string name = realPath.substr(start, end - start);
    start = end + 1;
    if (name.empty()) {
      continue;
    }
    std::string shown = name;
    if (directory >= 0) {
      const CaseRule rule = RuleOf(directory);
      if (rule == CaseRule::Ignores ||
          (rule == CaseRule::MayIgnore && IgnoresCaseOf(directory, name))) {
        shown = ListedName(directory, name);
      }
      const int next = end == realPath.size()
                           ? -1
                           : openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(directory);
      directory = next;
    }
    listed += '/';
    listed += shown;
  }
  if (directory >= 0) {
    close(directory);
  }
  if (realPath.back() == '/') {
    listed += '/';
  }
  return listed.empty() ? "/" : listed;
}

}  // namespace marrowby::posix
