// Prints the short (8.3) form the system gives each path, so the end-to-end tests can reach a
// file by the name this system made up for it. Each form is written as UTF-8 and followed by a
// NUL; a path the system cannot resolve makes the exit code 1.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int i = 1; i < argc; ++i) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetShortPathNameW(argv[i], path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      return 1;
    }
    std::string bytes(static_cast<std::size_t>(length) * 4, '\0');
    const int size = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    bytes.push_back('\0');
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return 1;
    }
  }
  return 0;
}
