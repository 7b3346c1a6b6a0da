// The names a file system's own metadata gave, handed over one at a time.
#include "name_source.h"

namespace marrowby::posix {

namespace {

class ListedNames : public NameQuery {
 public:
  ListedNames(std::vector<std::string> names, bool walkForRest)
      : names_(std::move(names)), walkForRest_(walkForRest) {}

  NameStatus Next(std::string& name, std::uint32_t& error) override {
    if (next_ == names_.size()) {
      error = 0;
      return NameStatus::Failed;
    }
    name = names_[next_++];
    return NameStatus::Ok;
  }

  // Names this mount does not show are left out.
  bool MayLeaveNamesOut() const override { return true; }
  bool WalkMayFindRest() const override { return walkForRest_; }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
  bool walkForRest_;
};

}  // namespace

std::unique_ptr<NameQuery> ListedNameQuery(std::vector<std::string> names, std::string& first,
                                           bool walkForRest) {
  if (names.empty()) {
    return nullptr;
  }
  std::uint32_t error = 0;
  auto query = std::make_unique<ListedNames>(std::move(names), walkForRest);
  query->Next(first, error);
  return query;
}

}  // namespace marrowby::posix
