// A volume held in memory behind the platform seam: names point at nodes whose index and link
// count the test sets freely, listings come in the order the test builds them, and any call
// can be made to fail for one path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace marrowby::testing {

enum class Call { FullPath, Attributes, Information, FirstName, NextName, OpenListing, Rewind };

class MemoryVolume : public Platform {
 public:
  using NodeId = std::size_t;

  struct Node {
    std::uint32_t IndexHigh = 0;
    std::uint32_t IndexLow = 0;
    std::uint32_t Links = 1;
    bool Directory = false;
    std::uint64_t Device = 0;
    std::vector<std::string> QueryNames;  // what the name query returns, in order
  };

  MemoryVolume();

  NodeId AddNode(std::uint32_t indexLow, std::uint32_t links, std::uint32_t indexHigh = 0);
  Node& NodeAt(NodeId id) { return nodes_[id]; }
  // Adds a name for a node, making missing parent directories on the way.
  void AddName(const std::string& path, NodeId node);
  NodeId AddFile(const std::string& path, std::uint32_t indexLow, std::uint32_t links = 1);
  NodeId AddDirectory(const std::string& path);
  // An entry that is a link of the file system; a directory link lists what `target` lists.
  void AddLink(const std::string& path, bool directory, const std::string& target = "");

  void Fail(Call call, const std::string& path, std::uint32_t code, int atCall = 0);
  void SetMessage(std::uint32_t code, std::string text) { messages_[code] = std::move(text); }

  std::string CurrentDirectory = "C:\\Work";
  bool FoldCase = true;
  bool NameQuerySupported = true;
  // Hints from the listing, as a listing that carries inode numbers gives them.
  bool ListingHints = false;
  StreamKind StdoutKindValue = StreamKind::Console;
  VersionStrings Versions;

  std::string Out;
  std::string Err;
  std::vector<std::size_t> OutFlushes;  // size of Out at each flush of standard output
  std::vector<std::size_t> ErrFlushes;
  std::vector<std::string> Listed;   // every directory whose listing was opened, in order
  std::vector<std::string> Queried;  // every path whose identity was asked for

  // Platform
  bool FoldsCase() const override { return FoldCase; }
  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override;
  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override;
  std::string SystemMessage(std::uint32_t code) override;
  NameStatus FirstFileName(const std::string& path, std::unique_ptr<NameQuery>& query,
                           std::string& name, std::uint32_t& error) override;
  bool PlanScan(const std::string& fullPath, const FileIdentity& target, ScanPlan& plan) override;
  std::unique_ptr<Listing> OpenListing(Listing* parent, const DirEntry* entry,
                                       const std::string& path) override;
  IdentityOutcome QueryEntryIdentity(Listing& listing, const DirEntry& entry,
                                     const std::string& path, FileIdentity& identity) override;
  std::string ChildPath(const std::string& directory, const std::string& name) const override;
  void Write(Stream stream, std::string_view text) override;
  void Flush(Stream stream) override;
  StreamKind StdoutKind() override { return StdoutKindValue; }
  VersionStrings ReadVersionStrings() override { return Versions; }

 private:
  struct Child {
    std::string Name;
    NodeId Node = 0;
    bool Directory = false;
    bool Link = false;
    std::string LinkTarget;
  };
  struct Failure {
    std::uint32_t Code = 0;
    int AtCall = 0;
  };
  friend class MemoryListing;

  std::string Key(const std::string& path) const;
  const Child* Find(const std::string& path) const;
  const std::vector<Child>* ChildrenOf(const std::string& path) const;
  const Failure* FailureFor(Call call, const std::string& path) const;
  void EnsureDirectory(const std::string& path);

  std::vector<Node> nodes_;
  std::map<std::string, Child> names_;                  // key of full path -> entry
  std::map<std::string, std::vector<Child>> children_;  // key of directory -> entries
  std::map<std::pair<Call, std::string>, Failure> failures_;
  std::map<std::uint32_t, std::string> messages_;
  std::uint32_t nextDirectoryIndex_ = 0x7000;
};

}  // namespace marrowby::testing
