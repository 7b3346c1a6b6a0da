// The system's name query, looked up at run time: systems without it walk instead.
#include "text/windows_path.h"
#include "win32_layer.h"

namespace marrowby::win32 {

// Both pointers are filled in or neither is: a system with just one of the functions counts as
// having none.
NameQueryFunctions LookUpNameQuery() {
  NameQueryFunctions functions;
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) {
    return functions;
  }
  FARPROC first = GetProcAddress(kernel, "FindFirstFileNameW");
  FARPROC next = GetProcAddress(kernel, "FindNextFileNameW");
  if (first == nullptr || next == nullptr) {
    return functions;
  }
  functions.FindFirst = reinterpret_cast<FindFirstFileNameFn>(reinterpret_cast<void (*)()>(first));
  functions.FindNext = reinterpret_cast<FindNextFileNameFn>(reinterpret_cast<void (*)()>(next));
  return functions;
}

Win32NameQuery::~Win32NameQuery() {
  if (find_ != INVALID_HANDLE_VALUE) {
    FindClose(find_);
  }
}

// The old block goes first, so the two are never held together. The extra unit, zeroed like the
// rest, keeps a terminator after length units of text.
void Win32NameQuery::Reallocate(DWORD length) {
  buffer_.reset();
  usable_ = length;
  buffer_ = std::make_unique<wchar_t[]>(static_cast<std::size_t>(length) + 1);
}

std::string Win32NameQuery::BufferText() const {
  if (buffer_ == nullptr) {
    return std::string();
  }
  // Bounded by the block, whatever the call left in it.
  const std::size_t limit = static_cast<std::size_t>(usable_) + 1;
  std::size_t length = 0;
  while (length < limit && buffer_[length] != L'\0') {
    ++length;
  }
  // The system gives names from the volume's root, with a leading backslash: root_ "D:" and
  // "\a\b.txt" make "D:\a\b.txt".
  return root_ + Narrow(std::wstring_view(buffer_.get(), length));
}

// Call it once per object: a second search would overwrite find_ and leave the first handle open.
NameStatus Win32NameQuery::First(const std::wstring& path, std::string& name,
                                 std::uint32_t& error) {
  DWORD length = usable_;
  for (;;) {
    find_ = functions_.FindFirst(path.c_str(), 0, &length, buffer_.get());
    if (find_ != INVALID_HANDLE_VALUE) {
      break;
    }
    error = GetLastError();
    if (error == ERROR_CALL_NOT_IMPLEMENTED) {
      return NameStatus::Unsupported;
    }
    if (error != ERROR_MORE_DATA) {
      return NameStatus::Failed;
    }
    // On ERROR_MORE_DATA the call has put the size it needs in length: with usable_ 10 and a name
    // needing 25, a block of 26 is made and the search starts again.
    Reallocate(length);
  }
  name = BufferText();
  return NameStatus::Ok;
}

NameStatus Win32NameQuery::Next(std::string& name, std::uint32_t& error) {
  for (;;) {
    DWORD length = usable_;
    if (functions_.FindNext(find_, &length, buffer_.get())) {
      name = BufferText();
      return NameStatus::Ok;
    }
    error = GetLastError();
    if (error != ERROR_MORE_DATA) {
      // The end of the names arrives here too, as ERROR_HANDLE_EOF in error, so the caller has to
      // tell it from a real failure.
      return NameStatus::Failed;
    }
    Reallocate(length);
  }
}

NameStatus QueryFirstFileName(const NameQueryFunctions& functions, const TargetPath& target,
                              std::unique_ptr<NameQuery>& query, std::string& name,
                              std::uint32_t& error) {
  if (functions.FindFirst == nullptr || functions.FindNext == nullptr) {
    return NameStatus::Unsupported;
  }
  // The names count from the root of the file's own volume, which need not be the argument's
  // drive (a substituted drive, a folder mount, a directory link into another volume).
  TargetVolume volume;
  std::string root =
      LocateTarget(target, volume) ? std::move(volume.Mount) : VolumeRoot(target.Shown);
  auto own = std::make_unique<Win32NameQuery>(functions, std::move(root));
  const NameStatus status = own->First(ToWin32Path(target.Opened), name, error);
  // The query is handed over only with its first name already in name, so the caller goes on with
  // Next. Otherwise query is left as it was and the object ends here.
  if (status == NameStatus::Ok) {
    query = std::move(own);
  }
  return status;
}

}  // namespace marrowby::win32
