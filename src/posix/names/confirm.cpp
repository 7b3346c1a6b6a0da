// One confirmation for every source: a name the metadata gave is printed only where the
// target's mount shows it and it leads to the target now.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "name_source.h"

namespace marrowby::posix {

namespace {

constexpr int kMaxThreads = 8;

void* TakeChunks(void* argument) {
  SharedWork& work = *static_cast<SharedWork*>(argument);
  for (;;) {
    const std::size_t from = work.Next.fetch_add(work.Chunk);
    if (from >= work.Count) {
      return nullptr;
    }
    work.Do(work.Context, from, std::min(from + work.Chunk, work.Count));
  }
}

// A name through which the target itself is reached.
bool IsTarget(const Node& node, const Node& own) {
  return node.Device == own.Device && node.Inode == own.Inode &&
         (!node.HasMount || !own.HasMount || node.Mount == own.Mount);
}

// A name of one linked file among many: its node as the metadata counted it, a file still.
bool IsLinkedFile(const Node& node, const Node& expected) {
  return IsTarget(node, expected) && node.Links == expected.Links && !S_ISDIR(node.Mode) &&
         !S_ISLNK(node.Mode);
}

// The names to confirm (empty: not shown by this mount), and which are confirmed.
struct Confirmation {
  std::unordered_set<std::string> Below;
  Node Own;
  std::vector<Node> Each;  // where each name has a node of its own
  std::vector<std::string> Shown;
  std::vector<char> Confirmed;  // not vector<bool>: several threads write it
};

std::size_t DirectoryLength(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? 1 : slash;
}

bool InDirectory(const std::string& path, const std::string& directory) {
  return !path.empty() && DirectoryLength(path) == directory.size() &&
         path.compare(0, directory.size(), directory) == 0;
}

// Outside what this mount shows, under another mount, or gone meanwhile: not a name here. A
// directory of several names is opened once and they are looked up in it, rather than each
// from the root; a directory of one is not worth the open.
void Confirm(void* context, std::size_t from, std::size_t to) {
  auto& check = *static_cast<Confirmation*>(context);
  int opened = -1;
  bool shown = false;
  std::string directory;
  for (std::size_t i = from; i < to; ++i) {
    const std::string& path = check.Shown[i];
    if (path.empty()) {
      continue;
    }
    if (!InDirectory(path, directory)) {
      if (opened >= 0) {
        close(opened);
        opened = -1;
      }
      directory.assign(path, 0, DirectoryLength(path));
      shown = !UnderMountPoint(directory, check.Below);
      if (shown && i + 1 < to && InDirectory(check.Shown[i + 1], directory)) {
        // A piece at a time: the directory may lie deeper than the system's path limit.
        std::string leaf;
        opened = OpenHolder(path, leaf);
      }
    }
    const std::size_t leaf = directory.size() + (directory.size() == 1 ? 0 : 1);
    Node node;
    check.Confirmed[i] =
        shown && check.Below.count(path) == 0 &&
        (opened >= 0 ? StatAt(opened, path.c_str() + leaf, node) : StatPath(path, node, false)) &&
        (check.Each.empty() ? IsTarget(node, check.Own) : IsLinkedFile(node, check.Each[i]));
  }
  if (opened >= 0) {
    close(opened);
  }
}

}  // namespace

void Share(SharedWork& work) {
  cpu_set_t cpus;
  int usable = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    usable = CPU_COUNT(&cpus);
  }
  const std::size_t chunks = (work.Count + work.Chunk - 1) / work.Chunk;
  const int helpers =
      static_cast<int>(std::min<std::size_t>(std::min(usable, kMaxThreads), chunks)) - 1;
  std::vector<pthread_t> threads;
  for (int n = 0; n < helpers; ++n) {
    pthread_t thread;
    // One thread fewer is only slower.
    if (pthread_create(&thread, nullptr, &TakeChunks, &work) != 0) {
      break;
    }
    threads.push_back(thread);
  }
  TakeChunks(&work);
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
}

std::string ShownPath(const SubvolumeView& view, const std::string& relative) {
  if (relative.empty() || relative[0] == '/') {
    return std::string();
  }
  if (view.Prefix.empty()) {
    return Join(view.Shown, relative);
  }
  if (relative.size() <= view.Prefix.size() + 1 ||
      relative.compare(0, view.Prefix.size(), view.Prefix) != 0 ||
      relative[view.Prefix.size()] != '/') {
    return std::string();
  }
  return Join(view.Shown, relative.substr(view.Prefix.size() + 1));
}

bool UnderMountPoint(const std::string& path, const std::unordered_set<std::string>& points) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    if (points.count(path.substr(0, end)) != 0) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
  }
}

std::vector<char> ConfirmNames(std::vector<std::string>& paths,
                               const std::unordered_set<std::string>& below, const Node& own) {
  Confirmation check;
  check.Below = below;
  check.Own = own;
  check.Shown = std::move(paths);
  check.Confirmed.assign(check.Shown.size(), 0);
  // A directory's names mostly come together (btrfs keeps plain references by directory), and
  // each run of them is confirmed inside the directory, opened once; a directory split between
  // two chunks costs one more open.
  SharedWork work;
  work.Count = check.Shown.size();
  work.Chunk = 128;
  work.Do = &Confirm;
  work.Context = &check;
  Share(work);
  paths = std::move(check.Shown);
  return std::move(check.Confirmed);
}

std::vector<char> ConfirmEach(std::vector<std::string>& paths,
                              const std::unordered_set<std::string>& below,
                              std::vector<Node> expected) {
  Confirmation check;
  check.Below = below;
  check.Each = std::move(expected);
  check.Shown = std::move(paths);
  check.Confirmed.assign(check.Shown.size(), 0);
  SharedWork work;
  work.Count = check.Shown.size();
  work.Chunk = 128;
  work.Do = &Confirm;
  work.Context = &check;
  Share(work);
  paths = std::move(check.Shown);
  return std::move(check.Confirmed);
}

MountNames KeepConfirmed(std::vector<std::string> shown,
                         const std::unordered_set<std::string>& below, const Node& own,
                         const std::string& realPath) {
  std::vector<char> elsewhere(shown.size(), 0);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    elsewhere[i] = shown[i].empty() || UnderMountPoint(shown[i], below) ? 1 : 0;
  }
  const std::vector<char> confirmed = ConfirmNames(shown, below, own);
  MountNames kept;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (confirmed[i] != 0) {
      kept.OwnFound = kept.OwnFound || shown[i] == realPath;
      kept.Names.push_back(std::move(shown[i]));
    } else if (elsewhere[i] == 0) {
      // Renamed or removed since the file system gave it, or a directory on its way: the name
      // it has now is for the walk to find.
      kept.WalkForRest = true;
    }
  }
  return kept;
}

}  // namespace marrowby::posix
