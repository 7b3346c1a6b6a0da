// The walk: each directory listed with FindFirstFileW, each candidate opened by its full name.
#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

class Win32Listing : public Listing {
 public:
  explicit Win32Listing(const std::string& directory) : search_(ToWin32Path(directory + "\\*.*")) {
    Open();
  }
  ~Win32Listing() override { Close(); }
  Win32Listing(const Win32Listing&) = delete;
  Win32Listing& operator=(const Win32Listing&) = delete;

  bool Next(DirEntry& entry) override {
    if (find_ == INVALID_HANDLE_VALUE) {
      return false;
    }
    if (!pending_ && !FindNextFileW(find_, &data_)) {
      return false;
    }
    pending_ = false;
    name_ = Narrow(data_.cFileName);
    entry.Name = name_;
    entry.IsDirectory = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.IsLink = (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.HasIndexHint = false;
    return true;
  }

  bool Rewind() override {
    Close();
    return Open();
  }

  // A directory that cannot be listed contributes nothing, without a word, as it always has.
  std::uint32_t ReadError() const override { return 0; }

  IdentityOutcome Identify(const DirEntry&, const std::string& path,
                           FileIdentity& identity) override {
    std::uint32_t error = 0;
    return QueryIdentity(path, identity, error);
  }

  std::unique_ptr<Listing> OpenChild(const DirEntry&, const std::string& path,
                                     std::uint32_t& error) override {
    error = 0;
    return std::make_unique<Win32Listing>(path);
  }

 private:
  bool Open() {
    find_ = FindFirstFileW(search_.c_str(), &data_);
    pending_ = find_ != INVALID_HANDLE_VALUE;
    return pending_;
  }
  void Close() {
    if (find_ != INVALID_HANDLE_VALUE) {
      FindClose(find_);
      find_ = INVALID_HANDLE_VALUE;
    }
  }

  std::wstring search_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
  std::string name_;
  bool pending_ = false;
};

class Win32Walk : public Walk {
 public:
  Win32Walk(std::string root, std::string targetName)
      : root_(std::move(root)), targetName_(std::move(targetName)) {}

  const std::string& Root() const override { return root_; }
  const std::string& TargetName() const override { return targetName_; }
  char Separator() const override { return '\\'; }
  std::unique_ptr<Listing> OpenRoot(std::uint32_t& error) override {
    error = 0;
    return std::make_unique<Win32Listing>(root_);
  }

 private:
  std::string root_;
  std::string targetName_;
};

}  // namespace

std::unique_ptr<Walk> StartWin32Walk(const std::string& fullPath) {
  std::string root = VolumeRoot(fullPath);
  if (root.empty()) {
    return nullptr;
  }
  return std::make_unique<Win32Walk>(std::move(root), FinalName(fullPath));
}

}  // namespace marrowby::win32
