// Every linked file under a directory from its file system's metadata, for every source alike:
// the files with a name under the directory kept, each of their names mapped to the mount and
// confirmed there, and a fixed order. Anything short of whole is left to the walk, which has
// printed nothing yet.
#include <sys/stat.h>

#include <algorithm>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// Names confirmed at once: what their paths take stays bounded.
constexpr std::size_t kConfirmedAtOnce = 64 * 1024;

std::string_view NameAt(const LinkedFiles& files, std::size_t at) {
  const std::size_t from = at == 0 ? 0 : files.Ends[at - 1];
  return std::string_view(files.Text).substr(from, files.Ends[at] - from);
}

// Whether every name of the files from `from` on, up to what is confirmed at once, leads to its
// file on the mount now; `from` moves past them.
bool ConfirmSome(const LinkedFiles& files, std::size_t& from, const ResolvedTarget& directory,
                 const std::unordered_set<std::string>& below) {
  std::vector<std::string> paths;
  std::vector<Node> expected;
  for (; from < files.Files.size() && paths.size() < kConfirmedAtOnce; ++from) {
    const LinkedFiles::File& file = files.Files[from];
    Node node;
    node.Device = directory.Own.Device;
    node.Inode = file.Identity.FileIndex;
    node.Links = file.Identity.LinkCount + file.Identity.NamesNotLinks;
    node.HasMount = directory.Own.HasMount;
    node.Mount = directory.Own.Mount;
    for (std::uint32_t name = 0; name < file.Names; ++name) {
      paths.emplace_back(NameAt(files, file.FirstName + name));
      expected.push_back(node);
    }
  }
  const std::vector<char> confirmed = ConfirmEach(paths, below, std::move(expected));
  return std::all_of(confirmed.begin(), confirmed.end(), [](char yes) { return yes != 0; });
}

// The files of the answer with a name under the directory, their names as the mount shows
// them; false where one of them is not whole.
bool KeepUnder(const ResolvedTarget& directory, const EveryLinkedAnswer& answer,
               const std::unordered_set<std::string>& below, LinkedFiles& files) {
  // A file whose names all lie in directories not placed may have one under the directory.
  if (answer.Unplaced) {
    return false;
  }
  const std::string under = directory.RealPath == "/" ? "/" : directory.RealPath + "/";
  const auto shown = [&](std::uint64_t place) -> const std::string* {
    const auto at = answer.Directories.find(place);
    return at == answer.Directories.end() || at->second.empty() ? nullptr : &at->second;
  };
  const auto isUnder = [&](const std::string* prefix) {
    return prefix != nullptr && prefix->compare(0, under.size(), under) == 0;
  };
  std::vector<std::string> names;
  for (const EveryLinkedAnswer::File& file : answer.Files) {
    if (file.LinkCount < 2 || file.FirstName > answer.Names.size() ||
        file.Names > answer.Names.size() - file.FirstName) {
      return false;
    }
    const NameRef* refs = answer.Names.data() + file.FirstName;
    if (std::none_of(refs, refs + file.Names,
                     [&](const NameRef& ref) { return isUnder(shown(ref.Directory)); })) {
      continue;
    }
    // A count that does not add up: a name the metadata did not give, or one it gave twice.
    if (file.Names != file.LinkCount) {
      return false;
    }
    names.clear();
    for (std::uint32_t n = 0; n < file.Names; ++n) {
      const std::string* prefix = shown(refs[n].Directory);
      if (prefix == nullptr) {
        return false;
      }
      names.push_back(*prefix + refs[n].Name);
      if (UnderMountPoint(names.back(), below)) {
        return false;
      }
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return false;
    }
    // Headed by its first name under the directory.
    const auto head = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return name.compare(0, under.size(), under) == 0;
    });
    std::rotate(names.begin(), head, head + 1);
    FileIdentity identity;
    identity.FileIndex = file.Inode;
    identity.LinkCount = file.LinkCount;
    identity.NamesNotLinks = file.NotLinks;
    identity.Device = directory.Identity.Device;
    files.Files.push_back({identity, files.Ends.size(), file.Names});
    for (const std::string& name : names) {
      files.Text += name;
      files.Ends.push_back(files.Text.size());
    }
  }
  return true;
}

}  // namespace

bool NameSource::GatherEveryLinked(const ResolvedTarget&, EveryLinkedAnswer&) const {
  return false;
}

void TakeLinked(LinkedInode& file, EveryLinkedAnswer& answer) {
  answer.Files.push_back({file.Inode, file.Links, answer.Names.size(),
                          static_cast<std::uint32_t>(file.Names.size()), file.NotLinks});
  for (NameRef& name : file.Names) {
    answer.Names.push_back(std::move(name));
  }
}

void ShowDirectories(const SubvolumeView& view, const LinkedDirectories& directories,
                     EveryLinkedAnswer& answer) {
  const std::string top = view.Shown == "/" ? view.Shown : view.Shown + "/";
  const std::string prefix = view.Prefix.empty() ? view.Prefix : view.Prefix + "/";
  for (const auto& [directory, path] : directories) {
    // Each path ends in a slash (the root's is empty): what lies below the view's prefix shows.
    if (path.compare(0, prefix.size(), prefix) == 0) {
      answer.Directories[directory] = top + path.substr(prefix.size());
    }
  }
}

bool EveryLinkedFileUnder(const ResolvedTarget& directory, LinkedFiles& files) {
  return EveryLinkedFileUnder(directory, files, NameSources());
}

bool EveryLinkedFileUnder(const ResolvedTarget& directory, LinkedFiles& files,
                          const std::vector<const NameSource*>& sources) {
  // A file named as the directory is the walk's to report.
  if (!S_ISDIR(directory.Own.Mode)) {
    return false;
  }
  for (const NameSource* source : sources) {
    EveryLinkedAnswer answer;
    if (!source->ServesEveryLinked(directory) || !source->GatherEveryLinked(directory, answer)) {
      continue;
    }
    const std::unordered_set<std::string> below =
        MountPointsBelow(directory.Mounts, directory.Mount);
    LinkedFiles kept;
    if (!KeepUnder(directory, answer, below, kept)) {
      return false;
    }
    answer = {};
    for (std::size_t from = 0; from < kept.Files.size();) {
      if (!ConfirmSome(kept, from, directory, below)) {
        return false;
      }
    }
    std::sort(kept.Files.begin(), kept.Files.end(),
              [&](const LinkedFiles::File& a, const LinkedFiles::File& b) {
                return NameAt(kept, a.FirstName) < NameAt(kept, b.FirstName);
              });
    files = std::move(kept);
    return true;
  }
  return false;
}

}  // namespace marrowby::posix
