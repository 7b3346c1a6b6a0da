// Pieces of the Win32 platform that its own tests drive directly.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform.h"

namespace marrowby::win32 {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The form a path is opened in: paths too long for the plain form get the "\\?\" prefix.
std::wstring ToWin32Path(const std::string& path);
// An argument in the "\\?\" form, as the plain path it names.
std::string WithoutVerbatimPrefix(const std::string& path);

bool ResolveFullPath(const std::string& argument, std::string& full, std::uint32_t& error);
std::string FormatSystemMessage(std::uint32_t code);

using FindFirstFileNameFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, LPDWORD, PWSTR);
using FindNextFileNameFn = BOOL(WINAPI*)(HANDLE, LPDWORD, PWSTR);

struct NameQueryFunctions {
  FindFirstFileNameFn FindFirst = nullptr;
  FindNextFileNameFn FindNext = nullptr;
};

// Both functions, or neither: a system with only one of them has no usable query.
NameQueryFunctions LookUpNameQuery();

class Win32NameQuery : public NameQuery {
 public:
  explicit Win32NameQuery(const NameQueryFunctions& functions) : functions_(functions) {}
  ~Win32NameQuery() override;
  Win32NameQuery(const Win32NameQuery&) = delete;
  Win32NameQuery& operator=(const Win32NameQuery&) = delete;

  NameStatus First(const std::wstring& path, std::string& name, std::uint32_t& error);
  NameStatus Next(std::string& name, std::uint32_t& error) override;

  const wchar_t* Buffer() const { return buffer_.get(); }
  DWORD UsableLength() const { return usable_; }

 private:
  void Reallocate(DWORD length);
  std::string BufferText() const;

  NameQueryFunctions functions_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<wchar_t[]> buffer_;  // holds usable_ + 1 characters once allocated
  DWORD usable_ = 0;
};

NameStatus QueryFirstFileName(const NameQueryFunctions& functions, const std::string& path,
                              std::unique_ptr<NameQuery>& query, std::string& name,
                              std::uint32_t& error);

// Text for one standard stream: UTF-16 to a console, UTF-8 with CRLF line ends elsewhere.
class StreamWriter {
 public:
  explicit StreamWriter(HANDLE handle);
  void Write(std::string_view text);
  void Flush();
  bool IsConsole() const { return console_; }

 private:
  HANDLE handle_;
  bool console_ = false;
  std::string pending_;
};

// The text of a key in the block's first language, or null.
const wchar_t* GetVersionString(const void* block, const wchar_t* key);

StreamKind KindOfHandle(HANDLE handle);

std::unique_ptr<Platform> MakeWin32Platform();

int PlatformMain(int argc, wchar_t** argv);

}  // namespace marrowby::win32
