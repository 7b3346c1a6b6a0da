// The system's error texts and the version strings of the program's own resource.
#include <cwchar>
#include <iterator>
#include <vector>

#include "win32_layer.h"

namespace marrowby::win32 {

// Turns system error codes into text and reads named values from the version resource of the
// running executable. Win32Texts offers both through the Texts interface. Its version read loads
// the resource block into a member buffer first, then looks up each key there; a failed step
// yields default or empty strings, not an error.
std::string FormatSystemMessage(std::uint32_t code) {
  wchar_t buffer[1024];
  // No insert arguments are passed, so placeholders such as %1 must stay as they are. On failure
  // the length is 0 and the unset buffer is not read.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  return Narrow(std::wstring_view(buffer, length));
}

const wchar_t* GetVersionString(const void* block, const wchar_t* key) {
  if (block == nullptr || key == nullptr) {
    return nullptr;
  }
  void* translation = nullptr;
  UINT size = 0;
  // For this query the size is in bytes: one language and code page pair takes 4.
  if (!VerQueryValueW(block, L"\\VarFileInfo\\Translation", &translation, &size) ||
      translation == nullptr || size < 2 * sizeof(WORD)) {
    return nullptr;
  }
  const WORD* pair = static_cast<const WORD*>(translation);
  wchar_t name[256];
  const int length = std::swprintf(name, std::size(name), L"\\StringFileInfo\\%04X%04X\\%ls",
                                   pair[0], pair[1], key);
  if (length < 0 || static_cast<std::size_t>(length) >= std::size(name)) {
    return nullptr;
  }
  void* value = nullptr;
  if (!VerQueryValueW(block, name, &value, &size) || value == nullptr) {
    return nullptr;
  }
  // Points into the block, so it is valid only while the block is.
  return static_cast<const wchar_t*>(value);
}

namespace {

class Win32Texts : public Texts {
 public:
  std::string SystemMessage(std::uint32_t code) override { return FormatSystemMessage(code); }

  VersionStrings ReadVersionStrings() override {
    VersionStrings strings;
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A path that does not fit is cut and its length returned as MAX_PATH.
    if (length == 0 || length >= MAX_PATH) {
      return strings;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
    if (size == 0) {
      return strings;
    }
    // Kept to the end of the run: the strings point into it.
    versionBlock_.assign(size, 0);
    if (!GetFileVersionInfoW(self, 0, size, versionBlock_.data())) {
      return strings;
    }
    // A missing key gives an empty string and leaves the other fields unaffected.
    const auto read = [this](const wchar_t* key) {
      const wchar_t* value = GetVersionString(versionBlock_.data(), key);
      return value == nullptr ? std::string() : Narrow(value);
    };
    strings.InternalName = read(L"InternalName");
    strings.FileVersion = read(L"FileVersion");
    strings.FileDescription = read(L"FileDescription");
    strings.LegalCopyright = read(L"LegalCopyright");
    strings.CompanyName = read(L"CompanyName");
    return strings;
  }

 private:
  std::vector<unsigned char> versionBlock_;
};

}  // namespace

std::unique_ptr<Texts> MakeTexts() {
  return std::make_unique<Win32Texts>();
}

}  // namespace marrowby::win32
