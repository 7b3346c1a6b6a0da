// Everything that touches Win32. Paths stay UTF-8 (WTF-8) up to here and become UTF-16 only
// in this file.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "marrowby.h"
#include "win32_layer.h"
#include "wtf8.h"

// Connects the program to Windows: a Platform object answers its questions about paths, files,
// hard link names, listings, output streams and version strings, and PlatformMain builds one, runs
// the program on it and flushes its output. Text is UTF-8 on the caller's side; Narrow and Widen
// convert it at the border, and ToWin32Path gives long paths their verbatim form just before a
// system call. Queries and listings own their search handles and close them when destroyed. Output
// gathers in one StreamWriter per stream, so a Flush has to follow the last Write.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

namespace marrowby::win32 {

namespace {

// The plain form holds MAX_PATH characters with its terminator; a directory's listing
// leaves room for a file name of 8.3 form.
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// Clipping with substr lets a text shorter than the prefix pass through without an exception.
bool StartsWithFolded(const std::string& text, const char* prefix) {
  const std::string head = text.substr(0, std::char_traits<char>::length(prefix));
  return EqualPaths(head, prefix, true);
}

}  // namespace

std::wstring Widen(std::string_view text) {
  const std::u16string wide = Wtf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// The cast reads wchar_t units as char16_t in place, which the size assertion above makes possible
// on this platform.
std::string Narrow(std::wstring_view text) {
  return Utf16ToWtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The limit is 260 - 12 = 248, so a path of 247 units stays plain and one of 248 gets a prefix.
// Windows does not normalize verbatim paths, so only absolute forms with backslashes are changed;
// a relative path or "C:name" comes back as it was.
std::wstring ToWin32Path(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.size() < kPlainPathLimit || StartsWithFolded(path, "\\\\?\\") ||
      StartsWithFolded(path, "\\\\.\\")) {
    return wide;
  }
  // The two leading backslashes give way to the prefix: "\\server\share\x" becomes
  // "\\?\UNC\server\share\x".
  if (wide.size() > 2 && wide[0] == L'\\' && wide[1] == L'\\') {
    return L"\\\\?\\UNC\\" + wide.substr(2);
  }
  if (wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\') {
    return L"\\\\?\\" + wide;
  }
  return wide;
}

// Undoes the prefixes of ToWin32Path: "\\?\UNC\server\share" loses 8 characters and gets "\\"
// back, and "\\?\C:\x" loses 4. The colon at index 5 marks a drive; other verbatim names, such as
// "\\?\Volume{...}", have no plain form here and stay whole.
std::string WithoutVerbatimPrefix(const std::string& path) {
  if (StartsWithFolded(path, "\\\\?\\UNC\\")) {
    return "\\\\" + path.substr(8);
  }
  if (StartsWithFolded(path, "\\\\?\\") && path.size() >= 6 && path[5] == ':') {
    return path.substr(4);
  }
  return path;
}

bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error) {
  const std::wstring wide = Widen(WithoutVerbatimPrefix(argument));
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // Cleared first, so that a code left by an earlier call is not taken for the reason of this
    // failure.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) {
      // Some systems fail an empty name without saying why.
      error = GetLastError();
      if (error == ERROR_SUCCESS) {
        error = ERROR_INVALID_NAME;
      }
      return false;
    }
    // On success the length leaves out the terminator, so it is below the buffer's size; a result
    // of 260 or more for the first buffer means another round.
    if (length < buffer.size()) {
      full = Narrow(std::wstring_view(buffer.data(), length));
      return true;
    }
    // Too small: the result is the size needed, terminator included.
    buffer.assign(length + 1, L'\0');
  }
}

// Inserts are ignored because no arguments are passed; a "%1" in a message stays as text. An
// unknown code gives length 0 and so an empty string.
std::string FormatSystemMessage(std::uint32_t code) {
  wchar_t buffer[1024];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  return Narrow(std::wstring_view(buffer, length));
}

// Gives both functions or neither, so a caller never starts a search that it cannot continue. The
// module handle is not counted, so there is nothing to release.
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

// The old text is lost, which does no harm because the callers repeat the failed call. The block
// has one unit more than usable_ and starts zeroed, and BufferText relies on that size for its
// bound.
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
  return Narrow(std::wstring_view(buffer_.get(), length));
}

// Starts with whatever block there is and grows it while the system answers ERROR_MORE_DATA, which
// also puts the needed size in length. After Reallocate, length and usable_ agree again for the
// next try.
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
    Reallocate(length);
  }
  name = BufferText();
  return NameStatus::Ok;
}

// Goes on from the handle that First opened, so First must have returned Ok. The end of the names
// also comes back as Failed; only the code in error (ERROR_HANDLE_EOF from Windows) tells it from
// a real failure.
NameStatus Win32NameQuery::Next(std::string& name, std::uint32_t& error) {
  for (;;) {
    // Set anew in each round, since the call overwrites it.
    DWORD length = usable_;
    if (functions_.FindNext(find_, &length, buffer_.get())) {
      name = BufferText();
      return NameStatus::Ok;
    }
    error = GetLastError();
    if (error != ERROR_MORE_DATA) {
      return NameStatus::Failed;
    }
    Reallocate(length);
  }
}

NameStatus QueryFirstFileName(const NameQueryFunctions& functions, const std::string& path,
                              std::unique_ptr<NameQuery>& query, std::string& name,
                              std::uint32_t& error) {
  if (functions.FindFirst == nullptr || functions.FindNext == nullptr) {
    return NameStatus::Unsupported;
  }
  auto own = std::make_unique<Win32NameQuery>(functions);
  const NameStatus status = own->First(ToWin32Path(path), name, error);
  // The caller's query is set only on success; otherwise the object is destroyed here.
  if (status == NameStatus::Ok) {
    query = std::move(own);
  }
  return status;
}

// The file type alone is not enough: NUL is a character device too, but has no console mode, so it
// gets bytes like a file.
StreamWriter::StreamWriter(HANDLE handle) : handle_(handle) {
  DWORD mode = 0;
  console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
             GetFileType(handle_) == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode) != 0;
}

// Console text is kept unchanged for Flush to widen. Elsewhere "a\nb" becomes the four bytes
// "a\r\nb", and a text that already has "\r\n" ends up with "\r\r\n".
void StreamWriter::Write(std::string_view text) {
  if (console_) {
    pending_.append(text);
  } else {
    // The text mode's line ends: each "\n" becomes "\r\n"; a lone "\r" stays as it is.
    for (const char c : text) {
      if (c == '\n') {
        pending_ += '\r';
      }
      pending_ += c;
    }
  }
  // Checked only after the whole text is added, so a UTF-8 sequence inside one text is not cut in
  // two by a flush.
  if (pending_.size() >= 64 * 1024) {
    Flush();
  }
}

// Both branches repeat until everything is written, as one call may take only a part. After a
// failure the remainder is dropped and the caller is not told.
void StreamWriter::Flush() {
  if (pending_.empty()) {
    return;
  }
  if (console_) {
    const std::wstring wide = Widen(pending_);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      // Large texts go in pieces: 20000 units are offered as 8192, 8192 and 3616 if each call
      // takes its whole piece.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      // A call that succeeds but writes nothing would otherwise repeat forever.
      if (!WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        break;
      }
      done += written;
    }
  } else {
    std::size_t done = 0;
    while (done < pending_.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(pending_.size() - done);
      if (!WriteFile(handle_, pending_.data() + done, chunk, &written, nullptr) || written == 0) {
        break;
      }
      done += written;
    }
  }
  pending_.clear();
}

// Uses the block's first language and code page pair: 0x0409 and 0x04B0 lead to
// "\StringFileInfo\040904B0\" and the key. The result points into the block, so it is valid only
// as long as the block is.
const wchar_t* GetVersionString(const void* block, const wchar_t* key) {
  if (block == nullptr || key == nullptr) {
    return nullptr;
  }
  void* translation = nullptr;
  UINT size = 0;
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
  return static_cast<const wchar_t*>(value);
}

// Every character device counts as Console here, even one without a console mode, unlike in
// StreamWriter.
StreamKind KindOfHandle(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      return StreamKind::Pipe;
    case FILE_TYPE_CHAR:
      return StreamKind::Console;
    case FILE_TYPE_DISK:
      return StreamKind::Disk;
    default:
      return StreamKind::Unknown;
  }
}

namespace {

// FindFirstFileW opens the search and delivers the first entry in one step, so pending_ marks an
// entry in data_ that Next has yet to hand out. A search that could not be opened looks like an
// empty listing. The entries "." and ".." are passed on as the system gives them.
class Win32Listing : public Listing {
 public:
  explicit Win32Listing(std::wstring search) : search_(std::move(search)) { Open(); }
  ~Win32Listing() override { Close(); }
  // A copy would close the same search handle a second time.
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
    entry.Name = Narrow(data_.cFileName);
    entry.IsDirectory = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.IsLink = (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The find data has no file index to offer.
    entry.HasIndexHint = false;
    return true;
  }

  bool Rewind() override {
    Close();
    return Open();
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
  bool pending_ = false;
};

class Win32Platform : public Platform {
 public:
  Win32Platform()
      : out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        err_(GetStdHandle(STD_ERROR_HANDLE)),
        nameQuery_(LookUpNameQuery()) {}

  bool FoldsCase() const override { return true; }

  bool FullPath(const std::string& argument, std::string& full, std::uint32_t& error) override {
    return ResolveFullPath(argument, full, error);
  }

  IdentityOutcome QueryFileIdentity(const std::string& path, FileIdentity& identity,
                                    std::uint32_t& error) override {
    const std::wstring wide = ToWin32Path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error = GetLastError();
      return IdentityOutcome::NotOpened;
    }
    // CreateFileW opens a directory only with this flag, which is why the attributes are read
    // first.
    const DWORD flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_FLAG_BACKUP_SEMANTICS : 0;
    // Asking only for attributes and sharing everything lets files that are in use elsewhere be
    // opened.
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
      // The volume is not recorded, so identities tell files apart only within one volume.
      identity.Device = 0;
      outcome = IdentityOutcome::Read;
    } else {
      // Read before CloseHandle, which may change the last error.
      error = GetLastError();
    }
    CloseHandle(file);
    return outcome;
  }

  std::string SystemMessage(std::uint32_t code) override { return FormatSystemMessage(code); }

  NameStatus FirstFileName(const std::string& path, std::unique_ptr<NameQuery>& query,
                           std::string& name, std::uint32_t& error) override {
    return QueryFirstFileName(nameQuery_, path, query, name, error);
  }

  // For "C:\a\b.txt" the leaf is "b.txt"; a path without a backslash is its own leaf.
  bool PlanScan(const std::string& fullPath, const FileIdentity&, ScanPlan& plan) override {
    plan.Root = VolumeRoot(fullPath);
    if (plan.Root.empty()) {
      return false;
    }
    plan.TargetName = fullPath;
    const std::size_t slash = fullPath.rfind('\\');
    plan.TargetLeaf = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    return true;
  }

  std::unique_ptr<Listing> OpenListing(Listing*, const DirEntry*,
                                       const std::string& path) override {
    // Windows matches "*.*" with names that have no dot as well. The pattern is added before
    // ToWin32Path so that it counts toward the length limit.
    return std::make_unique<Win32Listing>(ToWin32Path(path + "\\*.*"));
  }

  IdentityOutcome QueryEntryIdentity(Listing&, const DirEntry&, const std::string& path,
                                     FileIdentity& identity) override {
    std::uint32_t error = 0;
    return QueryFileIdentity(path, identity, error);
  }

  // The directory has to come without a final backslash: "C:" and "a" give "C:\a", while "C:\"
  // would give a doubled one.
  std::string ChildPath(const std::string& directory, const std::string& name) const override {
    return directory + "\\" + name;
  }

  void Write(Stream stream, std::string_view text) override { Writer(stream).Write(text); }
  void Flush(Stream stream) override { Writer(stream).Flush(); }

  StreamKind StdoutKind() override { return KindOfHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }

  VersionStrings ReadVersionStrings() override {
    VersionStrings strings;
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A result equal to the buffer's size means that the name was cut off.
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
  StreamWriter& Writer(Stream stream) { return stream == Stream::Out ? out_ : err_; }

  StreamWriter out_;
  StreamWriter err_;
  NameQueryFunctions nameQuery_;
  std::vector<unsigned char> versionBlock_;
};

}  // namespace

std::unique_ptr<Platform> MakeWin32Platform() {
  return std::make_unique<Win32Platform>();
}

int PlatformMain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(Narrow(argv[i]));
  }
  Win32Platform platform;
  const int code = Run(platform, args);
  // Run's last output may still be below the size at which Write flushes by itself.
  platform.Flush(Stream::Out);
  platform.Flush(Stream::Err);
  return code;
}

}  // namespace marrowby::win32
