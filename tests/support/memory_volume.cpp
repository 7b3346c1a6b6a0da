#include "memory_volume.h"

#include "marrowby.h"

namespace marrowby::testing {

namespace {

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kHandleEof = 38;

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

class MemoryListing : public Listing {
 public:
  MemoryListing(MemoryVolume& volume, std::string path, std::string listed)
      : volume_(volume), path_(std::move(path)), listed_(std::move(listed)) {
    open_ = volume_.FailureFor(Call::OpenListing, path_) == nullptr;
  }

  bool Next(DirEntry& entry) override {
    const std::vector<MemoryVolume::Child>* children = volume_.ChildrenOf(listed_);
    if (!open_ || children == nullptr) {
      return false;
    }
    const bool root = VolumeRoot(path_) == path_;
    const std::size_t dots = root ? 0 : 2;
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
    const MemoryVolume::Node& node = volume_.nodes_[child.Node];
    entry.HasIndexHint = volume_.ListingHints && !child.Link;
    entry.IndexHint = FileIndexFromParts(node.IndexHigh, node.IndexLow);
    return true;
  }

  bool Rewind() override {
    position_ = 0;
    open_ = volume_.FailureFor(Call::Rewind, path_) == nullptr;
    return open_;
  }

 private:
  MemoryVolume& volume_;
  std::string path_;
  std::string listed_;  // what is really listed: a directory link lists its target
  std::size_t position_ = 0;
  bool open_ = false;
};

namespace {

class MemoryNameQuery : public NameQuery {
 public:
  MemoryNameQuery(std::vector<std::string> names, int failAt, std::uint32_t failCode)
      : names_(std::move(names)), failAt_(failAt), failCode_(failCode) {}

  NameStatus Next(std::string& name, std::uint32_t& error) override {
    ++calls_;
    if (failAt_ > 0 && calls_ == failAt_) {
      error = failCode_;
      return NameStatus::Failed;
    }
    if (position_ >= names_.size()) {
      error = kHandleEof;
      return NameStatus::Failed;
    }
    name = names_[position_++];
    return NameStatus::Ok;
  }

 private:
  std::vector<std::string> names_;
  std::size_t position_ = 1;  // the first name went with the first call
  int failAt_;
  std::uint32_t failCode_;
  int calls_ = 0;
};

}  // namespace

MemoryVolume::MemoryVolume() {
  Versions = {"Marrowby", "1.1", "Locate file hard links", "Copyright line", "Company line"};
  messages_[kFileNotFound] = "The system cannot find the file specified.\r\n";
  messages_[3] = "The system cannot find the path specified.\r\n";
  messages_[5] = "Access is denied.\r\n";
}

std::string MemoryVolume::Key(const std::string& path) const {
  std::string key = path;
  if (FoldCase) {
    LowercaseAscii(key);
  }
  return key;
}

MemoryVolume::NodeId MemoryVolume::AddNode(std::uint32_t indexLow, std::uint32_t links,
                                           std::uint32_t indexHigh) {
  Node node;
  node.IndexLow = indexLow;
  node.IndexHigh = indexHigh;
  node.Links = links;
  nodes_.push_back(node);
  return nodes_.size() - 1;
}

void MemoryVolume::EnsureDirectory(const std::string& path) {
  if (children_.count(Key(path)) != 0) {
    return;
  }
  children_[Key(path)];
  if (VolumeRoot(path) == path) {
    return;
  }
  const std::string parent = ParentOf(path);
  EnsureDirectory(parent);
  const NodeId node = AddNode(++nextDirectoryIndex_, 1);
  nodes_[node].Directory = true;
  Child child{LeafOf(path), node, true, false, ""};
  names_[Key(path)] = child;
  children_[Key(parent)].push_back(child);
}

void MemoryVolume::AddName(const std::string& path, NodeId node) {
  const std::string parent = ParentOf(path);
  EnsureDirectory(parent);
  Child child{LeafOf(path), node, nodes_[node].Directory, false, ""};
  names_[Key(path)] = child;
  children_[Key(parent)].push_back(child);
}

MemoryVolume::NodeId MemoryVolume::AddFile(const std::string& path, std::uint32_t indexLow,
                                           std::uint32_t links) {
  const NodeId node = AddNode(indexLow, links);
  AddName(path, node);
  return node;
}

MemoryVolume::NodeId MemoryVolume::AddDirectory(const std::string& path) {
  EnsureDirectory(path);
  return names_.count(Key(path)) != 0 ? names_[Key(path)].Node : 0;
}

void MemoryVolume::AddLink(const std::string& path, bool directory, const std::string& target) {
  const std::string parent = ParentOf(path);
  EnsureDirectory(parent);
  const Child* aimed = target.empty() ? nullptr : Find(target);
  const NodeId node = aimed != nullptr ? aimed->Node : AddNode(++nextDirectoryIndex_, 1);
  Child child{LeafOf(path), node, directory, true, target};
  names_[Key(path)] = child;
  children_[Key(parent)].push_back(child);
}

void MemoryVolume::Fail(Call call, const std::string& path, std::uint32_t code, int atCall) {
  failures_[{call, Key(path)}] = Failure{code, atCall};
}

const MemoryVolume::Failure* MemoryVolume::FailureFor(Call call, const std::string& path) const {
  const auto found = failures_.find({call, Key(path)});
  return found == failures_.end() ? nullptr : &found->second;
}

const MemoryVolume::Child* MemoryVolume::Find(const std::string& path) const {
  const auto found = names_.find(Key(path));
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
  const bool absolute = (argument.size() >= 2 && argument[1] == ':') ||
                        (argument.size() >= 2 && argument[0] == '\\' && argument[1] == '\\');
  full = absolute ? argument : CurrentDirectory + "\\" + argument;
  return true;
}

IdentityOutcome MemoryVolume::QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                                std::uint32_t& error) {
  Queried.push_back(path);
  if (const Failure* failure = FailureFor(Call::Attributes, path)) {
    error = failure->Code;
    return IdentityOutcome::NotOpened;
  }
  const Child* child = Find(path);
  if (child == nullptr && children_.count(Key(path)) != 0) {
    // A root: a directory without a name of its own.
    identity = FileIdentity{0x5, 1, 0};
    return IdentityOutcome::Read;
  }
  if (child == nullptr) {
    error = kFileNotFound;
    return IdentityOutcome::NotOpened;
  }
  if (const Failure* failure = FailureFor(Call::Information, path)) {
    error = failure->Code;
    return IdentityOutcome::NotRead;
  }
  const Node& node = nodes_[child->Node];
  identity.FileIndex = FileIndexFromParts(node.IndexHigh, node.IndexLow);
  identity.LinkCount = node.Links;
  identity.Device = node.Device;
  return IdentityOutcome::Read;
}

std::string MemoryVolume::SystemMessage(std::uint32_t code) {
  const auto found = messages_.find(code);
  return found == messages_.end() ? std::string() : found->second;
}

NameStatus MemoryVolume::FirstFileName(const std::string& path, std::unique_ptr<NameQuery>& query,
                                       std::string& name, std::uint32_t& error) {
  if (!NameQuerySupported) {
    return NameStatus::Unsupported;
  }
  if (const Failure* failure = FailureFor(Call::FirstName, path)) {
    error = failure->Code;
    return NameStatus::Failed;
  }
  const Child* child = Find(path);
  if (child == nullptr || nodes_[child->Node].QueryNames.empty()) {
    error = kFileNotFound;
    return NameStatus::Failed;
  }
  const std::vector<std::string>& names = nodes_[child->Node].QueryNames;
  const Failure* later = FailureFor(Call::NextName, path);
  name = names.front();
  query =
      std::make_unique<MemoryNameQuery>(names, later ? later->AtCall : 0, later ? later->Code : 0);
  return NameStatus::Ok;
}

bool MemoryVolume::PlanScan(const std::string& fullPath, const FileIdentity&, ScanPlan& plan) {
  plan.Root = VolumeRoot(fullPath);
  plan.TargetName = fullPath;
  plan.TargetLeaf = LeafOf(fullPath);
  return !plan.Root.empty();
}

std::unique_ptr<Listing> MemoryVolume::OpenListing(Listing*, const DirEntry*,
                                                   const std::string& path) {
  Listed.push_back(path);
  const Child* child = Find(path);
  std::string listed = path;
  if (child != nullptr && child->Link && !child->LinkTarget.empty()) {
    listed = child->LinkTarget;
  }
  return std::make_unique<MemoryListing>(*this, path, listed);
}

IdentityOutcome MemoryVolume::QueryEntryIdentity(Listing&, const DirEntry&, const std::string& path,
                                                 FileIdentity& identity) {
  std::uint32_t error = 0;
  return QueryFileIdentity(path, identity, error);
}

std::string MemoryVolume::ChildPath(const std::string& directory, const std::string& name) const {
  return directory + "\\" + name;
}

void MemoryVolume::Write(Stream stream, std::string_view text) {
  (stream == Stream::Out ? Out : Err).append(text);
}

void MemoryVolume::Flush(Stream stream) {
  if (stream == Stream::Out) {
    OutFlushes.push_back(Out.size());
  } else {
    ErrFlushes.push_back(Err.size());
  }
}

}  // namespace marrowby::testing
