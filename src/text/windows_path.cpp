/*
 * Takes backslash-separated path text apart and puts it together again, working on the characters
 * alone and never asking the system. The root is cut off first and has no trailing backslash, so
 * what follows it starts with one or is empty. Two functions convert to and from the "\\?\" form.
 * The last ones mend names spelled back without the dots and spaces at their ends: they trim the
 * known spelling, compare it with the name given, and put the known one in only where the two then
 * agree.
 */
#include "windows_path.h"

#include <algorithm>
#include <vector>

namespace marrowby {

namespace {

// The prefixes are ASCII; Windows matches their letters in either case.
bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    char p = prefix[i];
    if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
    if (c != p) {
      return false;
    }
  }
  return true;
}

bool IsDrivePath(std::string_view path) {
  // The size test must come first, since it guards path[2]. "C:" and "C:name" are refused: only a
  // backslash after the colon makes a full drive path.
  return path.size() > 2 && path[1] == ':' && path[2] == '\\';
}

bool IsUncPath(std::string_view path) {
  // Excluding '?' and '.' keeps "\\?\" and "\\.\" paths out, so VerbatimForm never prefixes one
  // twice.
  return path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.';
}

// The names after a root, each without its backslash.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < path.size()) {
    // Runs of backslashes give no empty names, so a trailing one leaves no trace in the result.
    if (path[start] == '\\') {
      ++start;
      continue;
    }
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    names.emplace_back(path.substr(start, end - start));
    start = end;
  }
  return names;
}

}  // namespace

std::string VolumeRoot(std::string_view fullPath) {
  if (fullPath.size() >= 2 && fullPath[1] == ':') {
    return std::string(fullPath.substr(0, 2));
  }
  if (fullPath.size() > 2 && fullPath[0] == '\\' && fullPath[1] == '\\') {
    const std::size_t serverEnd = fullPath.find('\\', 2);
    if (serverEnd == std::string_view::npos) {
      return std::string(fullPath);
    }
    // For "\\server\share\a" serverEnd is 8 and shareEnd 14, which leaves "\\server\share".
    const std::size_t shareEnd = fullPath.find('\\', serverEnd + 1);
    return std::string(shareEnd == std::string_view::npos ? fullPath
                                                          : fullPath.substr(0, shareEnd));
  }
  return std::string();
}

std::string_view LeafOf(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string VerbatimForm(std::string_view path) {
  if (IsUncPath(path)) {
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  if (IsDrivePath(path)) {
    return "\\\\?\\" + std::string(path);
  }
  return std::string(path);
}

std::string WithoutVerbatimPrefix(std::string_view path) {
  if (StartsWithFolded(path, "\\\\?\\UNC\\")) {
    return "\\\\" + std::string(path.substr(8));
  }
  // The colon test leaves other "\\?\" names, such as volume GUID paths, as they are, because they
  // have no plain form by cutting alone.
  if (StartsWithFolded(path, "\\\\?\\") && path.size() >= 6 && path[5] == ':') {
    return std::string(path.substr(4));
  }
  return std::string(path);
}

std::string WithoutTrailingDotsAndSpaces(std::string_view path) {
  std::string trimmed;
  trimmed.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::size_t keep = end;
    // Stopping at start keeps the trimming inside one component. A component of dots alone becomes
    // empty while its backslash stays: "a\..\b" gives "a\\b".
    while (keep > start && (path[keep - 1] == '.' || path[keep - 1] == ' ')) {
      --keep;
    }
    trimmed.append(path.substr(start, keep - start));
    if (end == path.size()) {
      return trimmed;
    }
    trimmed += '\\';
    start = end + 1;
  }
}

std::string WithTrimmedEndsRestored(std::string_view final, std::string_view listed) {
  const std::string root = VolumeRoot(final);
  std::vector<std::string> finalNames = Components(final.substr(root.size()));
  // A last name made only of dots and spaces comes back empty: "x:\\X\\" for "x:\\X\\ ".
  if (final.size() > root.size() && final.back() == '\\') {
    finalNames.emplace_back();
  }
  const std::vector<std::string> listedNames = Components(listed.substr(VolumeRoot(listed).size()));
  bool restoredAny = false;
  auto f = finalNames.rbegin();
  // Goes from the file upward, as the two paths may have different roots and depths. Final
  // "C:\a\b" with listed "D:\x\a.\b " becomes "C:\a.\b ".
  for (auto l = listedNames.rbegin(); f != finalNames.rend() && l != listedNames.rend(); ++f, ++l) {
    if (*f == *l) {
      continue;
    }
    if (WithoutTrailingDotsAndSpaces(*l) != *f) {
      // Above the first real difference the paths no longer name the same directories, so nothing
      // further up may be copied.
      break;
    }
    *f = *l;
    restoredAny = true;
  }
  if (!restoredAny) {
    // Returned untouched, since rebuilding from the components would lose a trailing backslash.
    return std::string(final);
  }
  std::string restored = root;
  for (const std::string& name : finalNames) {
    restored += '\\' + name;
  }
  return restored;
}

std::string EntryHandleName(std::string_view directoryName, std::string_view relative) {
  const std::string_view leaf = LeafOf(relative);
  std::string name(directoryName);
  // The length of the parent's path, without underflow: "a\b.txt" gives 7 - 6 = 1, while "b.txt"
  // gives 5 - 5 = 0, an entry directly in the root.
  const std::size_t parentEnd = relative.size() - std::min(relative.size(), leaf.size() + 1);
  // The walk's root is no name of the walk's: the system's name for it stays as it is.
  if (parentEnd > 0) {
    const std::string_view parentLeaf = LeafOf(relative.substr(0, parentEnd));
    const std::size_t slash = name.rfind('\\');
    const std::string_view spelled = slash == std::string::npos
                                         ? std::string_view(name)
                                         : std::string_view(name).substr(slash + 1);
    if (spelled != parentLeaf && WithoutTrailingDotsAndSpaces(parentLeaf) == spelled) {
      name.replace(slash == std::string::npos ? 0 : slash + 1, std::string::npos, parentLeaf);
    }
  }
  if (name.empty() || name.back() != '\\') {
    name += '\\';
  }
  return name.append(leaf);
}

std::uint64_t FileIndexFromParts(std::uint32_t high, std::uint32_t low) {
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 0x00050001
  // with low 2 gives 0x000100000002.
  return ((static_cast<std::uint64_t>(high) << 32) | low) & 0xFFFFFFFFFFFFull;
}

}  // namespace marrowby
