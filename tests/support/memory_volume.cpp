/*
 * Keeps a simulated file system in memory, answers questions about it and records many of them for
 * the test to check. A file is a node in nodes_; a name is a Child that points to a node and is
 * stored twice, by full path in names_ and in listing order in children_, so a change has to reach
 * both. Paths become map keys through Key, and Resolve first takes them through substitutes, short
 * names and directory links. Listings, walks and list readers refer back to the volume, which
 * therefore has to outlive them.
 */
#include "memory_volume.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace marrowby::testing {

namespace {

constexpr std::uint32_t kFileNotFound = 2;
// MemoryNameQuery reports the end of its names as Failed with this code, the number of
// ERROR_HANDLE_EOF on Windows, so a caller tells the end from a failure by the code alone.
constexpr std::uint32_t kHandleEof = 38;

// The volume's own case rule: A-Z, and a few letters beyond ASCII, as a file system that
// maps every character does.
const std::pair<const char*, const char*> kCasePairs[] = {
    {"\xc3\x84", "\xc3\xa4"},  // Ä ä
    {"\xc3\x96", "\xc3\xb6"},  // Ö ö
    {"\xc3\x89", "\xc3\xa9"},  // É é
    {"\xce\xa3", "\xcf\x83"},  // Σ σ
    {"\xd0\xaf", "\xd1\x8f"},  // Я я
};

// Both letters of each pair take two bytes, so folding keeps the length of the text. "C:\Ä"
// becomes "c:\ä".
std::string Folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [upper, lower] : kCasePairs) {
      const std::string_view from(upper);
      if (text.substr(i, from.size()) == from) {
        out += lower;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // A byte that starts no listed letter is taken singly, so characters outside the table pass
      // through unchanged.
      const char c = text[i++];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// "c:" of a drive path, "\\server\share" of a UNC path, "/" of a POSIX path, empty otherwise.
std::string RootOf(const std::string& path, char separator) {
  if (separator == '/') {
    return path.rfind('/', 0) == 0 ? std::string("/") : std::string();
  }
  if (path.size() >= 2 && path[1] == ':') {
    return path.substr(0, 2);
  }
  if (path.rfind("\\\\", 0) == 0) {
    // For "\\server\share\dir" the search finds the separator after the server, then the one after
    // the share, and gives "\\server\share". A path that ends sooner is its own root.
    const std::size_t server = path.find('\\', 2);
    const std::size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
    return share == std::string::npos ? path : path.substr(0, share);
  }
  return std::string();
}

// "C:\a" gives "C:", "/a" gives "/", and a path without a separator gives an empty parent.
std::string ParentOf(const std::string& path, char separator) {
  const std::size_t slash = path.rfind(separator);
  if (slash == std::string::npos) {
    return std::string();
  }
  // The POSIX root is its own separator.
  return path.substr(0, slash == 0 && separator == '/' ? 1 : slash);
}

std::string LeafOf(const std::string& path, char separator) {
  const std::size_t slash = path.rfind(separator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name in a directory; a root that ends in the separator takes no second one.
std::string Joined(const std::string& directory, const std::string& name, char separator) {
  if (!directory.empty() && directory.back() == separator) {
    return directory + name;
  }
  return directory + separator + name;
}

// Gives the names after the first, which FirstFileName has already handed out. It works on its own
// copy of the names, so later changes to the node do not reach it.
class MemoryNameQuery : public NameQuery {
 public:
  MemoryNameQuery(std::string root, std::vector<std::string> names, int failAt,
                  std::uint32_t failCode, bool mayLeaveOut, bool walksForRest)
      : root_(std::move(root)),
        names_(std::move(names)),
        failAt_(failAt),
        failCode_(failCode),
        mayLeaveOut_(mayLeaveOut),
        walksForRest_(walksForRest) {}

  bool MayLeaveNamesOut() const override { return mayLeaveOut_; }
  bool WalkMayFindRest() const override { return walksForRest_; }

  NameStatus Next(std::string& name, std::uint32_t& error) override {
    ++calls_;
    // Counts calls of Next from 1, and 0 means no failure. With names a, b, c and failAt_ 2, the
    // calls give b, then the failure, then c, because a failed call does not move position_.
    if (failAt_ > 0 && calls_ == failAt_) {
      error = failCode_;
      return NameStatus::Failed;
    }
    if (position_ >= names_.size()) {
      error = kHandleEof;
      return NameStatus::Failed;
    }
    name = root_ + names_[position_++];
    return NameStatus::Ok;
  }

 private:
  std::string root_;
  std::vector<std::string> names_;
  std::size_t position_ = 1;  // the first name went with the first call
  int failAt_;
  std::uint32_t failCode_;
  bool mayLeaveOut_;
  bool walksForRest_;
  int calls_ = 0;
};

// Has no access to the volume itself: what it needs comes as functions from StartWalk and, for the
// waiting signal, as pointers to fields of the volume.
class MemoryWalk : public Walk {
 public:
  MemoryWalk(std::string root, std::string targetName, bool exact, char separator,
             std::function<std::unique_ptr<Listing>(const std::string&, std::uint32_t&)> open,
             std::function<std::string(const TargetPath&, std::string&, bool&)> place,
             std::function<bool(std::string_view, std::string_view)> sameRoot,
             std::function<bool(const std::string&, const FileIdentity&)> still,
             std::function<bool(std::uint64_t)> hold)
      : root_(std::move(root)),
        targetName_(std::move(targetName)),
        exact_(exact),
        separator_(separator),
        open_(std::move(open)),
        place_(std::move(place)),
        sameRoot_(std::move(sameRoot)),
        still_(std::move(still)),
        hold_(std::move(hold)) {}

  // Roots compare as the volume's names do: "C:" and "c:" are one drive.
  bool Join(const TargetPath& target, std::string& name, bool& exact,
            std::string& shownRoot) override {
    // name and exact are filled before the roots are compared, so they have changed even when the
    // result is false.
    std::string root = place_(target, name, exact);
    if (root.empty() || !sameRoot_(root, root_)) {
      return false;
    }
    // The target's name takes this walk's root in place of its own, so that it compares with the
    // names the walk finds. In a walk of "C:", the target "c:\a.txt" becomes "C:\a.txt", and
    // shownRoot keeps "c:".
    name = root_ + name.substr(root.size());
    shownRoot = std::move(root);
    return true;
  }
  ~MemoryWalk() override {
    // The function set by BeforeWaiting captures this walk. Without the reset, the volume's next
    // OpenListing would call into a destroyed object.
    if (says_ != nullptr) {
      *says_ = nullptr;
    }
  }
  // A copy would share says_, and the first of the two destroyed would take the signal from the
  // other.
  MemoryWalk(const MemoryWalk&) = delete;
  MemoryWalk& operator=(const MemoryWalk&) = delete;

  void IdentifyEveryFile() override { everyFile_ = true; }
  bool Holding(std::uint64_t bytes) override { return hold_(bytes); }
  // The volume's listings say it, as they are opened, while this walk lasts.
  void SayBeforeWaiting(std::function<void()>* says, std::vector<std::size_t>* waits,
                        const std::string* out) {
    says_ = says;
    waits_ = waits;
    out_ = out;
  }
  bool BeforeWaiting(void (*ready)(void*), void* context) override {
    // False tells the caller that this walk gives no signal and that ready will not be called.
    if (says_ == nullptr) {
      return false;
    }
    *says_ = [this, ready, context] {
      // The length of the output is noted before ready runs, so what ready writes is not counted
      // in it.
      waits_->push_back(out_->size());
      ready(context);
    };
    return true;
  }
  bool EveryFile() const { return everyFile_; }

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  bool TargetNameExact() const override { return exact_; }
  char Separator() const override { return separator_; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override { return open_(root_, error); }
  bool StillLeadsTo(const std::string& name, const FileIdentity& identity) override {
    return still_(name, identity);
  }

 private:
  std::string root_;
  std::string targetName_;
  bool exact_;
  char separator_;
  std::function<std::unique_ptr<Listing>(const std::string&, std::uint32_t&)> open_;
  std::function<std::string(const TargetPath&, std::string&, bool&)> place_;
  std::function<bool(std::string_view, std::string_view)> sameRoot_;
  std::function<bool(const std::string&, const FileIdentity&)> still_;
  std::function<bool(std::uint64_t)> hold_;
  bool everyFile_ = false;
  std::function<void()>* says_ = nullptr;
  std::vector<std::size_t>* waits_ = nullptr;
  const std::string* out_ = nullptr;
};

}  // namespace

// For any shape but Windows, the drive is dropped and the separators turned: "C:\a\b" gives
// "/a/b", and "C:" alone gives "/".
std::string Shaped(Shape shape, std::string_view windowsPath) {
  if (shape == Shape::Windows) {
    return std::string(windowsPath);
  }
  std::string path(windowsPath.size() >= 2 && windowsPath[1] == ':' ? windowsPath.substr(2)
                                                                    : windowsPath);
  for (char& c : path) {
    c = c == '\\' ? '/' : c;
  }
  return path.empty() ? std::string("/") : path;
}

// Lists one directory by position. path_ is the path as asked for, by which failures are looked
// up; listed_ is the directory whose children are given. The two differ below links, substitutes
// and mounts.
class MemoryListing : public Listing {
 public:
  MemoryListing(MemoryVolume& volume, std::string path, std::string listed, bool root)
      : volume_(volume), path_(std::move(path)), listed_(std::move(listed)), root_(root) {
    // A failure here still leaves a listing object: Next gives nothing and ReadError has the code.
    // A failure of Call::Open instead makes OpenListing return null.
    const MemoryVolume::Failure* failure = volume_.FailureFor(Call::OpenListing, path_);
    open_ = failure == nullptr;
    error_ = failure == nullptr ? 0 : failure->Code;
  }

  bool Next(DirEntry& entry) override {
    // Looked up again on each call, because the volume may change between two calls and a kept
    // pointer could then be stale.
    const std::vector<MemoryVolume::Child>* children = volume_.ChildrenOf(listed_);
    if (!open_ || children == nullptr) {
      return false;
    }
    const MemoryVolume::Failure* failure = volume_.FailureFor(Call::Read, path_);
    // Positions include the two dot entries. With AtCall 2, a directory gives "." and ".." and
    // then fails, while a root gives two real entries first. The test comes before the one for the
    // end, so a failure can also stand right after the last entry.
    if (failure != nullptr && position_ == static_cast<std::size_t>(failure->AtCall)) {
      open_ = false;
      error_ = failure->Code;
      return false;
    }
    // A root has no "." and ".." entries, as a drive's root on Windows has none.
    const std::size_t dots = root_ ? 0 : 2;
    if (position_ < dots) {
      entry = DirEntry{position_ == 0 ? "." : "..", true, false, false, 0};
      ++position_;
      return true;
    }
    if (position_ - dots >= children->size()) {
      return false;
    }
    const MemoryVolume::Child& child = (*children)[position_ - dots];
    ++position_;
    entry.Name = child.Name;
    entry.IsDirectory = child.Directory;
    entry.IsLink = child.Link;
    // A link made to an existing target shares the target's node, so its index would be the
    // target's and not its own. IndexHint is filled in anyway and counts only when HasIndexHint is
    // set.
    entry.HasIndexHint = volume_.ListingHints && !child.Link;
    entry.IndexHint = volume_.nodes_[child.Node].Index;
    return true;
  }

  bool Rewind() override {
    // Starting over also reopens a listing that a read failure had ended, unless the rewind itself
    // is set to fail.
    position_ = 0;
    const MemoryVolume::Failure* failure = volume_.FailureFor(Call::Rewind, path_);
    open_ = failure == nullptr;
    if (failure != nullptr) {
      error_ = failure->Code;
    }
    return open_;
  }

  std::uint32_t ReadError() const override { return error_; }

  IdentityOutcome Identify(const DirEntry&, const std::string& path,
                           FileIdentity& identity) override {
    std::uint32_t error = 0;
    const IdentityOutcome outcome = volume_.QueryFileIdentity(path, identity, error);
    // Found by the path exactly as passed, without Key, so the test has to spell it as the walk
    // does. The default is 0.
    const auto noLinks = volume_.NamesNotLinks.find(path);
    identity.NamesNotLinks = noLinks == volume_.NamesNotLinks.end() ? 0 : noLinks->second;
    return outcome;
  }

  std::unique_ptr<Listing> OpenChild(const DirEntry&, const std::string& path,
                                     std::uint32_t& error) override {
    // Goes through the volume, so that a child's listing is recorded, changed or failed just as a
    // root's is.
    return volume_.OpenListing(path, error);
  }

 private:
  MemoryVolume& volume_;
  std::string path_;
  std::string listed_;  // what is really listed: a directory link lists its target
  bool root_;
  std::size_t position_ = 0;
  bool open_ = false;
  std::uint32_t error_ = 0;
};

// Shapes other than Posix use the backslash. The Posix shape also compares names byte for byte and
// has a current directory without a drive.
MemoryVolume::MemoryVolume(Shape shape) : separator_(shape == Shape::Posix ? '/' : '\\') {
  if (shape == Shape::Posix) {
    FoldCase = false;
    CurrentDirectory = "/work";
  }
  Versions = {"Marrowby", "1.1", "Locate file hard links", "Copyright line", "Company line"};
  messages_[kFileNotFound] = "The system cannot find the file specified.\r\n";
  messages_[3] = "The system cannot find the path specified.\r\n";
  messages_[5] = "Access is denied.\r\n";
}

// The form in which paths are stored and looked up in the maps; a lookup with a raw path would
// miss. If "C:\Src" is case-sensitive, "C:\Src\Foo.TXT" has the key "c:\src\Foo.TXT".
std::string MemoryVolume::Key(std::string_view path) const {
  if (!FoldCase) {
    return std::string(path);
  }
  if (caseSensitive_.empty()) {
    return Folded(path);
  }
  // Component by component: below a case-sensitive directory a name keeps its case.
  std::string key;
  std::string_view rest = path;
  bool exact = false;
  for (;;) {
    const std::size_t end = rest.find(separator_);
    const std::string_view piece = rest.substr(0, end);
    key += exact ? std::string(piece) : Folded(piece);
    if (end == std::string_view::npos) {
      return key;
    }
    // Asked before the separator is added, as the set holds directories without one. The answer is
    // for the next piece alone: a directory below a case-sensitive one folds its names again
    // unless it is in the set too.
    exact = caseSensitive_.count(key) != 0;
    key += separator_;
    rest.remove_prefix(end + 1);
  }
}

// Takes no account of case-sensitive directories, which does not matter for the roots that
// StartWalk compares with it.
bool MemoryVolume::SameName(std::string_view a, std::string_view b) const {
  return FoldCase ? Folded(a) == Folded(b) : a == b;
}

// The id is the node's place in nodes_, and nodes are not removed, so it stays good after names
// are erased. A reference to a node does not, since the vector may move when it grows.
MemoryVolume::NodeId MemoryVolume::AddNode(std::uint64_t index, std::uint32_t links) {
  Node node;
  node.Index = index;
  node.Links = links;
  nodes_.push_back(node);
  return nodes_.size() - 1;
}

// Creates the missing parents first, by turns with EnsureDirectory. Adding a path a second time
// replaces its entry in names_ but lists it twice in children_.
void MemoryVolume::AddChild(const std::string& path, Child child) {
  const std::string parent = ParentOf(path, separator_);
  EnsureDirectory(parent);
  names_[Key(path)] = child;
  children_[Key(parent)].push_back(std::move(child));
}

void MemoryVolume::EnsureDirectory(const std::string& path) {
  if (children_.count(Key(path)) != 0) {
    return;
  }
  // Naming the element creates it empty, which is how an empty directory differs from a missing
  // one: List gives true for the first and false for the second.
  children_[Key(path)];
  // A root ends the climb and gets neither a node nor a name, so Find does not know it and
  // QueryFileIdentity answers for it separately.
  if (RootOf(path, separator_) == path) {
    return;
  }
  const NodeId node = AddNode(++nextDirectoryIndex_, 1);
  nodes_[node].Directory = true;
  AddChild(path, Child{LeafOf(path, separator_), "", node, true, false, ""});
}

// Gives an existing node one more name, as a hard link does. The node's link count stays what the
// test gave it and is not counted from the names.
void MemoryVolume::AddName(const std::string& path, NodeId node) {
  AddChild(path, Child{LeafOf(path, separator_), "", node, nodes_[node].Directory, false, ""});
}

MemoryVolume::NodeId MemoryVolume::AddFile(const std::string& path, std::uint64_t index,
                                           std::uint32_t links) {
  const NodeId node = AddNode(index, links);
  AddName(path, node);
  return node;
}

// A root has no entry in names_, so the result for it is 0 and stands for no node of its own.
MemoryVolume::NodeId MemoryVolume::AddDirectory(const std::string& path) {
  EnsureDirectory(path);
  return names_.count(Key(path)) != 0 ? names_[Key(path)].Node : 0;
}

void MemoryVolume::AddLink(const std::string& path, bool directory, const std::string& target) {
  EnsureDirectory(ParentOf(path, separator_));
  // The target has to be there already for the link to share its node. Otherwise, and for a root,
  // which has no name, the link gets a node and an index of its own.
  const Child* aimed = target.empty() ? nullptr : Find(target);
  const NodeId node = aimed != nullptr ? aimed->Node : AddNode(++nextDirectoryIndex_, 1);
  AddChild(path, Child{LeafOf(path, separator_), "", node, directory, true, target});
}

// The path must have been added before. The short name gets no key in names_; Resolve finds it by
// going through the directory's children, so both copies of the entry need it.
void MemoryVolume::AddShortName(const std::string& path, const std::string& shortName) {
  names_[Key(path)].ShortName = shortName;
  for (Child& child : children_[Key(ParentOf(path, separator_))]) {
    if (Key(child.Name) == Key(LeafOf(path, separator_))) {
      child.ShortName = shortName;
    }
  }
}

// To be called before names are added to the directory: those added earlier are filed under folded
// keys, and one with capitals would no longer be found.
void MemoryVolume::MakeCaseSensitive(const std::string& directory) {
  EnsureDirectory(directory);
  caseSensitive_.insert(Key(directory));
}

// The folder is a directory link to the other volume's root. mountedIn_ records the way back, from
// the volume to the folder, from which Locate builds final paths.
void MemoryVolume::MountFolder(const std::string& folder, const std::string& volume) {
  EnsureDirectory(volume);
  AddLink(folder, true, volume);
  mountedIn_[Key(volume)] = folder;
}

// The drive is given as RootOf gives it, "S:" without a separator. With "S:" standing for
// "C:\work", Resolve turns "S:\a.txt" into "C:\work\a.txt".
void MemoryVolume::Substitute(const std::string& drive, const std::string& directory) {
  EnsureDirectory(directory);
  substitutes_[Key(drive)] = directory;
}

// The entry keeps its node, so index and link count are the same under the new name. A name that
// is not there is ignored.
void MemoryVolume::Rename(const std::string& from, const std::string& to) {
  const auto named = names_.find(Key(from));
  if (named == names_.end()) {
    return;
  }
  Child child = named->second;
  names_.erase(named);
  std::vector<Child>& siblings = children_[Key(ParentOf(from, separator_))];
  siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](const Child& sibling) {
    return Key(sibling.Name) == Key(child.Name);
  }));
  child.Name = LeafOf(to, separator_);
  // Files the entry under the new key and puts it at the end of its directory's listing, creating
  // that directory if need be.
  AddChild(to, child);
}

// A second entry for the same name, as a listing may give when a directory changes under it.
// names_ still has one, and the path must be there already.
void MemoryVolume::ListAgain(const std::string& path) {
  children_[Key(ParentOf(path, separator_))].push_back(names_[Key(path)]);
}

void MemoryVolume::ReplaceDirectory(const std::string& path) {
  const std::string key = Key(path);
  // With the separator at the end, the range takes in what is below the directory and nothing
  // beside it: for "c:\a" it covers "c:\a\b" but not "c:\ab". Sorted keys with the same beginning
  // stand together, so the loops can stop at the first that differs.
  const std::string below = Joined(key, "", separator_);
  for (auto at = children_.lower_bound(below);
       at != children_.end() && at->first.starts_with(below);) {
    at = children_.erase(at);
  }
  for (auto at = names_.lower_bound(below); at != names_.end() && at->first.starts_with(below);) {
    at = names_.erase(at);
  }
  children_[key].clear();
  // The same name now stands for an empty directory with a new index, so StillLeadsTo and checks
  // against the old index say no. The path must not be a root, which has no name to update.
  const NodeId node = AddNode(++nextDirectoryIndex_, 1);
  nodes_[node].Directory = true;
  names_[key].Node = node;
  for (Child& sibling : children_[Key(ParentOf(path, separator_))]) {
    if (Key(sibling.Name) == Key(LeafOf(path, separator_))) {
      sibling.Node = node;
    }
  }
}

// Takes the path as it is, without following links or short names. A missing directory gives false
// and leaves entries empty.
bool MemoryVolume::List(const std::string& path, std::vector<ListedEntry>& entries) const {
  entries.clear();
  const std::vector<Child>* children = ChildrenOf(path);
  if (children == nullptr) {
    return false;
  }
  for (const Child& child : *children) {
    const Node& node = nodes_[child.Node];
    entries.push_back({child.Name, node.Index, node.Links, child.Directory, child.Link});
  }
  return true;
}

bool MemoryVolume::LookUp(const std::string& directory, const std::string& name,
                          ListedEntry& entry) const {
  const auto named = names_.find(Key(Joined(directory, name, separator_)));
  if (named == names_.end()) {
    return false;
  }
  const Child& child = named->second;
  const Node& node = nodes_[child.Node];
  // The name is given as the volume spells it, which may differ in case from the one asked for.
  entry = {child.Name, node.Index, node.Links, child.Directory, child.Link};
  return true;
}

// What the system says of the name now: the entry itself, no link, and the same file.
bool MemoryVolume::StillLeadsTo(const std::string& path, const FileIdentity& identity) {
  LookedAgain.push_back(path);
  const Child* child = Find(path);
  if (child == nullptr) {
    return false;
  }
  const Node& node = nodes_[child->Node];
  // A link can share its target's node and so have the right index; it still has to be refused,
  // because the name is then not the file itself.
  return !child->Link && node.Index == identity.FileIndex && node.Device == identity.Device;
}

// One failure is kept for each call and path, and a second replaces it. What atCall counts depends
// on the call: entries given for Read, calls of Next for NextName.
void MemoryVolume::Fail(Call call, const std::string& path, std::uint32_t code, int atCall) {
  failures_[{call, Key(path)}] = Failure{code, atCall};
}

const MemoryVolume::Failure* MemoryVolume::FailureFor(Call call, const std::string& path) const {
  const auto found = failures_.find({call, Key(path)});
  return found == failures_.end() ? nullptr : &found->second;
}

// Gives the path as the volume spells it, with short names, substitutes and directory links
// replaced. The result is empty for a path without a root or with a component that does not exist.
std::string MemoryVolume::Resolve(const std::string& path, bool* throughLink) const {
  std::string spelled = RootOf(path, separator_);
  if (spelled.empty()) {
    return std::string();
  }
  // start is at the separator before each name.
  std::size_t start = spelled.back() == separator_ ? spelled.size() - 1 : spelled.size();
  const auto substitute = substitutes_.find(Key(spelled));
  if (substitute != substitutes_.end()) {
    // throughLink is not passed on: a substituted drive does not count as a link, nor does a link
    // on the way to its directory.
    spelled = Resolve(substitute->second);
  }
  while (start < path.size()) {
    std::size_t end = path.find(separator_, start + 1);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string name = path.substr(start + 1, end - start - 1);
    start = end;
    // Doubled separators and one at the end are passed over.
    if (name.empty()) {
      continue;
    }
    const auto named = names_.find(Key(Joined(spelled, name, separator_)));
    const Child* found = named == names_.end() ? nullptr : &named->second;
    const std::vector<Child>* children = ChildrenOf(spelled);
    // Short names are tried only when no long name matches, so a long name wins over another
    // entry's short one.
    for (std::size_t i = 0; found == nullptr && children != nullptr && i < children->size(); ++i) {
      const Child& child = (*children)[i];
      if (!child.ShortName.empty() && Key(child.ShortName) == Key(name)) {
        found = &child;
      }
    }
    if (found == nullptr) {
      return std::string();
    }
    // A link is followed only when more of the path comes after it. As the last component it
    // stands for itself, so Find returns the link and not its target.
    if (found->Link && found->Directory && !found->LinkTarget.empty() && end < path.size()) {
      spelled = Resolve(found->LinkTarget);
      if (throughLink != nullptr) {
        *throughLink = true;
      }
    } else {
      spelled = Joined(spelled, found->Name, separator_);
    }
  }
  return spelled;
}

// With "D:" mounted in "C:\mnt", "C:\mnt\a.txt" resolves to "D:\a.txt": Volume is "D:", Mount is
// "C:\mnt" and Final is "C:\mnt\a.txt". For a volume that is not mounted, Mount and Volume are the
// same. On false, located is left as it was.
bool MemoryVolume::Locate(const std::string& path, Located& located) const {
  bool link = false;
  const std::string resolved = Resolve(path, &link);
  if (!KnowsFinalPaths || resolved.empty()) {
    return false;
  }
  located.Volume = RootOf(resolved, separator_);
  const auto folder = mountedIn_.find(Key(located.Volume));
  located.Mount = folder == mountedIn_.end() ? located.Volume : folder->second;
  located.Final = located.Mount + resolved.substr(located.Volume.size());
  located.ThroughLink = link;
  return true;
}

// Spells the mount as the user did where the path begins with it, and in small letters otherwise.
// For the mount "C:\mnt", a target shown as "c:\Mnt\a" gives "c:\Mnt", while "D:" reached by
// another way gives "d:".
std::string MemoryVolume::ShownMount(const TargetPath& target, const std::string& mount) const {
  const std::string& opened = target.Opened;
  const std::size_t length = mount.size();
  // The character after the mount has to be a separator, or "C:\mnt2" would pass for something
  // below "C:\mnt". A mount that ends in one, such as "/", needs no such check.
  if (opened.size() >= length && target.Shown.size() >= length &&
      Folded(opened.substr(0, length)) == Folded(mount) &&
      (opened.size() == length || opened[length] == separator_ || mount.back() == separator_)) {
    return target.Shown.substr(0, length);
  }
  std::string lowered = mount;
  for (char& c : lowered) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lowered;
}

// Null for a root as well, so a null result alone does not show that the path is missing.
const MemoryVolume::Child* MemoryVolume::Find(const std::string& path) const {
  const auto found = names_.find(Key(Resolve(path)));
  return found == names_.end() ? nullptr : &found->second;
}

const std::vector<MemoryVolume::Child>* MemoryVolume::ChildrenOf(const std::string& path) const {
  const auto found = children_.find(Key(path));
  return found == children_.end() ? nullptr : &found->second;
}

bool MemoryVolume::FullPath(const std::string& argument, std::string& full, std::uint32_t& error) {
  if (const Failure* failure = FailureFor(Call::FullPath, argument)) {
    error = failure->Code;
    return false;
  }
  // A relative argument goes below CurrentDirectory: in the Posix shape's "/work", "a.txt" becomes
  // "/work/a.txt". Dots and doubled separators stay as they are.
  full = RootOf(argument, separator_).empty() ? Joined(CurrentDirectory, argument, separator_)
                                              : argument;
  return true;
}

IdentityOutcome MemoryVolume::QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                                std::uint32_t& error) {
  // Recorded before any failure, so the test sees the attempts that failed too.
  Queried.push_back(path);
  if (const Failure* failure = FailureFor(Call::Attributes, path)) {
    error = failure->Code;
    return IdentityOutcome::NotOpened;
  }
  if (const auto nameless = nameless_.find(Key(path)); nameless != nameless_.end()) {
    const Node& node = nodes_[nameless->second];
    identity = FileIdentity{node.Index, node.Links, node.Device, true};
    return IdentityOutcome::Read;
  }
  const Child* child = Find(path);
  if (child == nullptr && RootOf(path, separator_) == path && children_.count(Key(path)) != 0) {
    // A root: a directory without a name of its own.
    identity = FileIdentity{0x5, 1, 0};
    return IdentityOutcome::Read;
  }
  if (child == nullptr) {
    error = kFileNotFound;
    return IdentityOutcome::NotOpened;
  }
  // Comes after the file was found: this is a file that opens but whose details cannot be read, so
  // the outcome is NotRead and not NotOpened.
  if (const Failure* failure = FailureFor(Call::Information, path)) {
    error = failure->Code;
    return IdentityOutcome::NotRead;
  }
  const Node& node = nodes_[child->Node];
  // Sets these fields only; others keep what the caller had in them, and Identify fills in
  // NamesNotLinks itself.
  identity.FileIndex = node.Index;
  identity.LinkCount = node.Links;
  identity.Device = node.Device;
  return IdentityOutcome::Read;
}

// Without a final path, the name falls back to the one shown and exact is false.
std::string MemoryVolume::OwnName(const TargetPath& target, bool& exact) {
  Located located;
  exact = Locate(target.Opened, located);
  if (!exact) {
    return target.Shown;
  }
  return ShownMount(target, located.Mount) + located.Final.substr(located.Mount.size());
}

NameStatus MemoryVolume::FirstFileName(const TargetPath& target, const FileIdentity&,
                                       std::unique_ptr<NameQuery>& query, std::string& name,
                                       std::uint32_t& error) {
  const std::string& fullPath = target.Opened;
  if (!NameQuerySupported) {
    return NameStatus::Unsupported;
  }
  if (const Failure* failure = FailureFor(Call::FirstName, fullPath)) {
    error = failure->Code;
    return NameStatus::Failed;
  }
  const Child* child = Find(fullPath);
  const auto nameless = nameless_.find(Key(fullPath));
  // nodes_.size() stands for no node, since ids in use are below it. The next check tests for it
  // before it indexes nodes_.
  const NodeId id = child != nullptr              ? child->Node
                    : nameless != nameless_.end() ? nameless->second
                                                  : nodes_.size();
  if (id == nodes_.size() || nodes_[id].QueryNames.empty()) {
    error = kFileNotFound;
    return NameStatus::Failed;
  }
  const std::vector<std::string>& names = nodes_[id].QueryNames;
  // Read once, when the query is made, so a Fail set later does not touch a query already running.
  const Failure* later = FailureFor(Call::NextName, fullPath);
  // The names count from the root of the file's own volume.
  Located located;
  const std::string root = Locate(fullPath, located) ? ShownMount(target, located.Mount)
                                                     : RootOf(target.Shown, separator_);
  // Joined without a separator, so the node's names have to bring their own: "c:" and "\dir\a.txt"
  // give "c:\dir\a.txt".
  name = root + names.front();
  query = std::make_unique<MemoryNameQuery>(root, names, later ? later->AtCall : 0,
                                            later ? later->Code : 0, NameQueryMayLeaveOut,
                                            NameQueryWalksForRest);
  return NameStatus::Ok;
}

// The order is fixed: the path is recorded, a waiting walk gets its signal, the change set for
// this path is made, and only then are the failure and the directory looked up, so both reflect
// the change.
std::unique_ptr<Listing> MemoryVolume::OpenListing(const std::string& path, std::uint32_t& error,
                                                   const std::string& listedAs) {
  Listed.push_back(path);
  if (BeforeWalkWaits) {
    BeforeWalkWaits();
  }
  if (const auto change = OnListing.find(path); change != OnListing.end()) {
    // Moved out and erased before it runs, so that it happens once and may itself add to or remove
    // from OnListing.
    const std::function<void(MemoryVolume&)> once = std::move(change->second);
    OnListing.erase(change);
    once(*this);
  }
  if (const Failure* failure = FailureFor(Call::Open, path)) {
    error = failure->Code;
    return nullptr;
  }
  // A root reached through a link: it lists the volume named by listedAs, while its failures still
  // go by the path shown.
  if (!listedAs.empty()) {
    return std::make_unique<MemoryListing>(*this, path, listedAs, true);
  }
  const std::string spelled = Resolve(path);
  return std::make_unique<MemoryListing>(*this, path, spelled.empty() ? path : spelled,
                                         RootOf(path, separator_) == path);
}

// The count goes up even when the target has no root and no walk comes of it.
std::unique_ptr<Walk> MemoryVolume::StartWalk(const TargetPath& target) {
  ++WalksStarted;
  std::string name;
  bool exact = false;
  std::string listed;
  const std::string root = PlaceTarget(target, name, exact, listed);
  if (root.empty()) {
    return nullptr;
  }
  auto walk = std::make_unique<MemoryWalk>(
      root, std::move(name), exact, separator_,
      [this, root, listed](const std::string& path, std::uint32_t& error) {
        // Only the walk's own root is listed as another volume; directories below it are found by
        // their paths. listed is empty unless the target was reached through a link.
        return OpenListing(path, error, path == root ? listed : std::string());
      },
      [this](const TargetPath& other, std::string& otherName, bool& otherExact) {
        std::string ignored;
        return PlaceTarget(other, otherName, otherExact, ignored);
      },
      [this](std::string_view a, std::string_view b) { return SameName(a, b); },
      [this](const std::string& path, const FileIdentity& identity) {
        return StillLeadsTo(path, identity);
      },
      [this](std::uint64_t bytes) {
        // The highest amount asked for is kept even when it is refused. An amount equal to
        // MemoryForHolding is still granted.
        MostHeld = std::max(MostHeld, bytes);
        return bytes <= MemoryForHolding;
      });
  if (WalkSaysBeforeWaiting) {
    walk->SayBeforeWaiting(&BeforeWalkWaits, &WalkWaits, &Out);
  }
  return walk;
}

namespace {

// Hands out a list's bytes piece by piece from its own copy, so changes to Lists after opening
// have no effect.
class MemoryList : public ListReader {
 public:
  MemoryList(MemoryVolume& volume, std::string bytes, std::uint32_t failure)
      : volume_(volume), bytes_(std::move(bytes)), failure_(failure) {}

  bool Read(char* buffer, std::size_t size, std::size_t& got, std::uint32_t& error) override {
    // Notes how much output there was at each read, so a test can tell what was written before the
    // next piece was asked for.
    volume_.ListReads.push_back(volume_.Out.size());
    // With ListPiece 4, a large buffer and 10 bytes, the reads give 4, 4 and 2, then 0 for the
    // end.
    got = std::min({size, volume_.ListPiece, bytes_.size() - given_});
    // The failure takes the place of the end: the bytes before it are all given first.
    if (got == 0 && failure_ != 0) {
      error = failure_;
      return false;
    }
    bytes_.copy(buffer, got, given_);
    given_ += got;
    return true;
  }

  bool WouldWait() override { return volume_.ListWaits; }

 private:
  MemoryVolume& volume_;
  std::string bytes_;
  std::uint32_t failure_;
  std::size_t given_ = 0;
};

}  // namespace

std::unique_ptr<ListReader> MemoryVolume::OpenList(const std::string& path, std::uint32_t& error) {
  const auto list = Lists.find(path);
  if (list == Lists.end()) {
    error = 2;
    return nullptr;
  }
  const auto failure = ListFailures.find(path);
  return std::make_unique<MemoryList>(*this, list->second,
                                      failure == ListFailures.end() ? 0 : failure->second);
}

// Returns the root to walk and puts the target's name below that root into name. listed is set
// only when the target is reached through a link, so the caller passes it in empty.
std::string MemoryVolume::PlaceTarget(const TargetPath& target, std::string& name, bool& exact,
                                      std::string& listed) const {
  Located located;
  const bool known = Locate(target.Opened, located);
  std::string root;
  name = target.Shown;
  exact = false;
  if (known && located.ThroughLink) {
    // A directory link (a folder mount too) leads to where the file is: that volume is walked.
    root = ShownMount(target, located.Mount);
    listed = located.Volume;
    name = root + located.Final.substr(located.Mount.size());
    exact = true;
  } else {
    // Else the argument's drive, which reaches the file as it is.
    root = RootOf(target.Shown, separator_);
    // The volume's own spelling is used only if the file is on the drive that was named:
    // "c:\DIR\a.txt" becomes "c:\Dir\a.txt" where the directory is stored as "Dir". For "S:"
    // substituted by "C:\work" the roots differ, so name stays as shown and exact stays false.
    const std::string finalRoot = known ? RootOf(located.Final, separator_) : std::string();
    if (!root.empty() && !finalRoot.empty() && Folded(finalRoot) == Folded(root)) {
      name = root + located.Final.substr(finalRoot.size());
      exact = true;
    }
  }
  return root;
}

void MemoryVolume::Write(Stream stream, std::string_view text) {
  (stream == Stream::Out ? Out : Err).append(text);
}

// The marks let a test tell text written as a path from text written by Write.
void MemoryVolume::WritePath(Stream stream, std::string_view path) {
  std::string& text = stream == Stream::Out ? Out : Err;
  text.append(MarkPaths ? "<" : "").append(path).append(MarkPaths ? ">" : "");
}

// Moves no text: it notes the stream's length, which shows how much had been written at each
// flush.
void MemoryVolume::Flush(Stream stream) {
  if (stream == Stream::Out) {
    OutFlushes.push_back(Out.size());
  } else {
    ErrFlushes.push_back(Err.size());
  }
}

std::string MemoryVolume::SystemMessage(std::uint32_t code) {
  const auto found = messages_.find(code);
  // An unknown code gives an empty text.
  return found == messages_.end() ? std::string() : found->second;
}

void MemoryVolume::ReadAhead(const std::vector<std::string>& paths) {
  // Reads nothing; the count of queries so far shows which identities were asked for before this
  // call.
  ReadAheads.emplace_back(paths, Queried.size());
}

bool MemoryVolume::LinkedFilesUnder(const TargetPath& directory, const FileIdentity&,
                                    LinkedFiles& files) {
  MetadataAsked.push_back(directory.Opened);
  // The question is recorded either way; when there is no answer, files is left untouched.
  if (!MetadataAnswers) {
    return false;
  }
  files = Metadata;
  return true;
}

}  // namespace marrowby::testing
