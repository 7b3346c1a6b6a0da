// What the end-to-end tests' small Windows helpers print: each answer as UTF-8, then a NUL.
#pragma once

#include <windows.h>

#include <string>

inline bool WriteAnswer(HANDLE out, const wchar_t* text, DWORD length) {
  std::string bytes(static_cast<std::size_t>(length) * 4, '\0');
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(),
                                       static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  bytes.push_back('\0');
  DWORD written = 0;
  return WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
}
