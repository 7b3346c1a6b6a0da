// The volume that holds a file, as its final path shows it: a drive, a folder it is mounted
// in, or a share. The functions are looked up at run time: systems without them keep the
// argument's drive.
#include <algorithm>
#include <vector>

#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

using GetVolumePathNameFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);

// The mount path of the volume a final path lies on, without its trailing backslash.
bool VolumePathOf(const std::string& final, std::string& mount) {
  static const GetVolumePathNameFn function =
      LookUp<GetVolumePathNameFn>(L"kernel32.dll", "GetVolumePathNameW");
  if (function == nullptr) {
    return false;
  }
  const std::wstring path = ToWin32Path(final);
  // Never longer than the path itself, with room for a backslash and the terminator.
  std::vector<wchar_t> buffer(path.size() + 2, L'\0');
  if (!function(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  mount = WithoutVerbatimPrefix(Narrow(buffer.data()));
  while (!mount.empty() && mount.back() == '\\') {
    mount.pop_back();
  }
  return !mount.empty();
}

bool BeginsWith(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() &&
         SameNameIgnoringCase(path.substr(0, prefix.size()), prefix) &&
         (path.size() == prefix.size() || path[prefix.size()] == '\\');
}

bool IsPlainDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ToWin32Path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Wine gives whatever lies below a directory that another drive maps the final path on that
// drive, though the file's volume is the drive the directory lies on. Where that drive's root
// is a plain directory on the argument's way (not a link, nor a folder a volume is mounted
// in), the final path is spelt from the directory above it instead.
bool SpeltFromAbove(const std::string& opened, const std::string& mount, std::string& final) {
  const std::string root = VolumeRoot(opened);
  std::uint64_t mountRoot = 0;
  if (mount.size() != 2 || mount[1] != ':' || SameNameIgnoringCase(mount, root) ||
      !OpenedFileId(mount + "\\", mountRoot) || !IsRealFileId(mountRoot)) {
    return false;
  }
  for (std::size_t slash = opened.rfind('\\'); slash != std::string::npos && slash > root.size();
       slash = opened.rfind('\\', slash - 1)) {
    const std::string directory = opened.substr(0, slash);
    std::uint64_t id = 0;
    if (!IsPlainDirectory(directory) || !OpenedFileId(directory, id) || id != mountRoot) {
      continue;
    }
    const std::size_t parentEnd = directory.rfind('\\');
    std::string above;
    if (!FinalPath(directory.substr(0, parentEnd) + (parentEnd == root.size() ? "\\" : ""),
                   above)) {
      return false;
    }
    while (!above.empty() && above.back() == '\\') {
      above.pop_back();
    }
    // What lies below the mount's root; nothing where the file is that root itself.
    const std::string below = final.size() > mount.size() + 1 ? final.substr(mount.size()) : "";
    final = above + "\\" + std::string(LeafOf(ListedName(directory))) + below;
    return true;
  }
  return false;
}

}  // namespace

std::string ShownMount(const TargetPath& target, std::string_view mount) {
  if (BeginsWith(target.Opened, mount) && target.Shown.size() >= mount.size()) {
    return target.Shown.substr(0, mount.size());
  }
  std::string shown(mount);
  std::transform(shown.begin(), shown.end(), shown.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return shown;
}

bool LocateTarget(const TargetPath& target, TargetVolume& volume) {
  std::string final;
  std::string mount;
  if (!FinalPath(target.Opened, final) || !VolumePathOf(final, mount)) {
    return false;
  }
  if (SpeltFromAbove(target.Opened, mount, final) && !VolumePathOf(final, mount)) {
    return false;
  }
  if (!BeginsWith(final, mount)) {
    return false;
  }
  volume.Mount = ShownMount(target, std::string_view(final).substr(0, mount.size()));
  volume.Name = volume.Mount + final.substr(mount.size());
  return true;
}

bool ReachedThroughLink(const std::string& fullPath) {
  const std::size_t root = VolumeRoot(fullPath).size();
  for (std::size_t slash = fullPath.find('\\', root + 1); slash != std::string::npos;
       slash = fullPath.find('\\', slash + 1)) {
    const DWORD attributes = GetFileAttributesW(ToWin32Path(fullPath.substr(0, slash)).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace marrowby::win32
