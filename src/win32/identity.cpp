// A file's identity: its attributes, an open for attribute access, and the handle's information.
#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

IdentityOutcome QueryIdentity(const std::string& path, FileIdentity& identity,
                              std::uint32_t& error) {
  const std::wstring wide = ToWin32Path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return IdentityOutcome::NotOpened;
  }
  const DWORD flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_FLAG_BACKUP_SEMANTICS : 0;
  HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return IdentityOutcome::NotOpened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  IdentityOutcome outcome = IdentityOutcome::NotRead;
  if (GetFileInformationByHandle(file, &info)) {
    identity.FileIndex = FileIndexFromParts(info.nFileIndexHigh, info.nFileIndexLow);
    identity.LinkCount = info.nNumberOfLinks;
    identity.Device = 0;
    outcome = IdentityOutcome::Read;
  } else {
    error = GetLastError();
  }
  CloseHandle(file);
  return outcome;
}

}  // namespace marrowby::win32
