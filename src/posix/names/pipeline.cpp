// One way from a target to its names for every source: the target resolved once, the sources
// asked in turn, their names confirmed on the mount alike.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>

#include "name_source.h"

namespace marrowby::posix {

namespace {

// The source's names, confirmed; false where it gives none that stand.
bool Answer(const NameSource& source, const ResolvedTarget& target, SourceAnswer& answer,
            ConfirmedNames& confirmed) {
  // Gather may have filled part of the answer before failing; nothing of it reaches confirmed.
  if (!source.Gather(target, answer)) {
    return false;
  }
  // Asked while the answer is still whole, since the next statement moves Shown out of it. With
  // XFS, 2 names given against a link count of 3 makes this true.
  const bool walkForRest = source.WalkMayFindRest(target, answer);
  MountNames kept =
      KeepConfirmed(std::move(answer.Shown), MountPointsBelow(target.Mounts, target.Mount),
                    target.Own, target.RealPath);
  if (!kept.OwnFound && source.MayListInAnotherCase()) {
    // The target's real path is spelt as listed, and so is every name then.
    for (std::string& name : kept.Names) {
      name = ListedSpelling(name);
    }
    // The search compares exact spellings, so it can succeed only now that the names are respelt.
    kept.OwnFound =
        std::find(kept.Names.begin(), kept.Names.end(), target.RealPath) != kept.Names.end();
  }
  // A list lacking the target's own path is dropped as a whole, unless the source says it stands
  // without. confirmed is written only past this point.
  if (!kept.OwnFound && !source.StandsWithoutOwnName()) {
    return false;
  }
  confirmed.Names = std::move(kept.Names);
  confirmed.WalkForRest = walkForRest || kept.WalkForRest;
  return true;
}

}  // namespace

// The target owns the Held descriptor, and -1 means none was opened. The early returns of
// ResolveTarget close it through here too.
ResolvedTarget::~ResolvedTarget() {
  if (Held >= 0) {
    close(Held);
  }
}

void NameSource::CorrectCount(const ResolvedTarget&, const SourceAnswer*, FileIdentity&) const {}

void NameSource::GatherMany(const std::vector<ResolvedTarget*>&) const {}

void GatherMany(const std::vector<ResolvedTarget*>& targets) {
  for (const NameSource* source : NameSources()) {
    if (!source->AskedWithIdentity()) {
      source->GatherMany(targets);
    }
  }
}

// The order counts: AskWithIdentity stops at the first source that serves, and QueryNames at the
// first that yields a query.
const std::vector<const NameSource*>& NameSources() {
  static const std::vector<const NameSource*> sources = {&BtrfsNames(), &NtfsNames(), &Ext4Names(),
                                                         &XfsNames()};
  return sources;
}

// False only where the file system's type was read and no source reads it; an empty path or a
// failed statfs gives true.
bool SourcesMayRead(const std::string& realPath) {
  struct statfs volume;
  if (realPath.empty() || statfs(realPath.c_str(), &volume) != 0) {
    return true;
  }
  const long type = static_cast<long>(volume.f_type);
  const std::vector<const NameSource*>& sources = NameSources();
  return std::any_of(sources.begin(), sources.end(),
                     [type](const NameSource* source) { return source->Reads(type); });
}

std::unique_ptr<ResolvedTarget> ResolveTarget(const std::string& fullPath,
                                              const FileIdentity& identity) {
  return ResolveTarget(RealTargetPath(fullPath), identity, ReadMountTable("/proc/self/mountinfo"));
}

std::unique_ptr<ResolvedTarget> ResolveTarget(const std::string& realPath,
                                              const FileIdentity& identity,
                                              const std::vector<MountPoint>& mounts) {
  auto target = std::make_unique<ResolvedTarget>();
  target->RealPath = realPath;
  // A stream's path is none of the file's names: the file's own path stands in for it.
  if (identity.GivenNameGone && !target->RealPath.empty()) {
    target->RealPath = StreamOwner(target->RealPath);
  }
  target->Identity = identity;
  // An empty path leaves -1, which ends the condition below before any call uses the descriptor.
  target->Held = target->RealPath.empty() ? -1 : OpenRealPath(target->RealPath);
  struct statfs volume;
  // The path may lead to another file by now, so the opened node itself is compared: an identity
  // with index 40 and a node with inode 41 give nullptr. StatAt must come first, as it fills Own.
  if (target->Held < 0 || !StatAt(target->Held, "", target->Own) ||
      target->Own.Device != identity.Device || target->Own.Inode != identity.FileIndex ||
      fstatfs(target->Held, &volume) != 0) {
    return nullptr;
  }
  target->FileSystemType = static_cast<long>(volume.f_type);
  const MountPoint* mount = MountOf(mounts, target->RealPath);
  if (mount == nullptr) {
    return nullptr;
  }
  // Table and mount are copied, so the target does not depend on the caller's vector.
  target->Mounts = mounts;
  target->Mount = *mount;
  return target;
}

void AskWithIdentity(ResolvedTarget& target, FileIdentity& identity) {
  AskWithIdentity(target, identity, NameSources());
}

// The first source that is asked with the identity and serves the target gets the only turn; if it
// fails, no other is tried here.
void AskWithIdentity(ResolvedTarget& target, FileIdentity& identity,
                     const std::vector<const NameSource*>& sources) {
  for (const NameSource* source : sources) {
    if (!source->AskedWithIdentity() || !source->Serves(target)) {
      continue;
    }
    SourceAnswer answer;
    const bool answered = Answer(*source, target, answer, target.Pending);
    // Called after a failure too, with null. After a success, Shown has already been moved from.
    source->CorrectCount(target, answered ? &answer : nullptr, identity);
    // Marks whose names Pending holds; QueryNames takes them for that source alone.
    target.Answered = answered ? source : nullptr;
    return;
  }
}

std::unique_ptr<NameQuery> QueryNames(ResolvedTarget& target, std::string& first) {
  return QueryNames(target, first, NameSources());
}

std::unique_ptr<NameQuery> QueryNames(ResolvedTarget& target, std::string& first,
                                      const std::vector<const NameSource*>& sources) {
  for (const NameSource* source : sources) {
    ConfirmedNames confirmed;
    if (source->AskedWithIdentity()) {
      // Its names were read once, with the identity, or not at all.
      if (target.Answered != source) {
        continue;
      }
      confirmed = std::move(target.Pending);
      // The names are moved out and can be given once: a second query on this target skips this
      // source.
      target.Answered = nullptr;
    } else {
      SourceAnswer answer;
      // Serves goes first, so no source gathers from a target it does not serve.
      if (!source->Serves(target) || !Answer(*source, target, answer, confirmed)) {
        continue;
      }
    }
    std::unique_ptr<NameQuery> query =
        ListedNameQuery(std::move(confirmed.Names), first, confirmed.WalkForRest);
    // Without a query the next source gets its turn, starting with an empty confirmed.
    if (query != nullptr) {
      return query;
    }
  }
  return nullptr;
}

}  // namespace marrowby::posix
