// The one seam between the program logic and the system it runs on. The logic sees UTF-8 paths
// and plain values only; each platform file (and the tests' in-memory volume) implements this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace marrowby {

struct FileIdentity {
  std::uint64_t FileIndex = 0;
  std::uint32_t LinkCount = 0;
  // The volume the index belongs to. Stays 0 where one walk never leaves one volume (Windows).
  std::uint64_t Device = 0;
};

enum class IdentityOutcome { NotOpened, Read, NotRead };

enum class Stream { Out, Err };

enum class StreamKind { Console, Pipe, Disk, Unknown };

enum class NameStatus {
  Ok,           // a name was returned
  Unsupported,  // the system has no name query: the walk stands in
  Failed,       // the query failed; the error code says why (the normal end is a failure too)
};

struct DirEntry {
  std::string Name;
  bool IsDirectory = false;
  // A link of the file system (reparse point, symbolic link): never a match, never entered.
  bool IsLink = false;
  // The entry's index as the listing gives it, where the listing can be trusted for that.
  bool HasIndexHint = false;
  std::uint64_t IndexHint = 0;
};

class Listing {
 public:
  virtual ~Listing() = default;
  // false at the end of the listing or when it cannot be read further.
  virtual bool Next(DirEntry& entry) = 0;
  // Opens the same listing again from its start; false when that fails.
  virtual bool Rewind() = 0;
};

class NameQuery {
 public:
  virtual ~NameQuery() = default;
  virtual NameStatus Next(std::string& name, std::uint32_t& error) = 0;
};

struct ScanPlan {
  std::string Root;        // the directory the walk starts in
  std::string TargetName;  // the target's own full name as the walk will compose it
  std::string TargetLeaf;  // its last component, to rule out most entries without a full name
};

struct VersionStrings {
  std::string InternalName;
  std::string FileVersion;
  std::string FileDescription;
  std::string LegalCopyright;
  std::string CompanyName;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether paths compare ignoring the case of A-Z (and arguments are lowercased).
  virtual bool FoldsCase() const = 0;

  virtual bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) = 0;
  virtual IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                            std::uint32_t& error) = 0;
  // The system's own text for an error code, untrimmed; empty when it has none.
  virtual std::string SystemMessage(std::uint32_t code) = 0;

  virtual NameStatus FirstFileName(const std::string& path, std::unique_ptr<NameQuery>& query,
                                   std::string& name, std::uint32_t& error) = 0;

  // false when the target's volume has no root that a walk could start from.
  virtual bool PlanScan(const std::string& fullPath, const FileIdentity& target,
                        ScanPlan& plan) = 0;
  // parent and entry are null for the walk's root. Null when the directory cannot be listed or
  // must not be entered (another volume).
  virtual std::unique_ptr<Listing> OpenListing(Listing* parent, const DirEntry* entry,
                                               const std::string& path) = 0;
  virtual IdentityOutcome QueryEntryIdentity(Listing& listing, const DirEntry& entry,
                                             const std::string& path, FileIdentity& identity) = 0;
  virtual std::string ChildPath(const std::string& directory, const std::string& name) const = 0;

  virtual void Write(Stream stream, std::string_view text) = 0;
  virtual void Flush(Stream stream) = 0;
  virtual StreamKind StdoutKind() = 0;
  virtual VersionStrings ReadVersionStrings() = 0;
};

}  // namespace marrowby
