// Prints the system's own text for each error code given, so the end-to-end tests expect
// what this system says rather than a copy of it. Each text is written untrimmed.
#include <cwchar>
#include <iterator>

#include "wine_probe_output.h"

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int i = 1; i < argc; ++i) {
    const DWORD code = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
    wchar_t text[1024];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       text, static_cast<DWORD>(std::size(text)), nullptr);
    if (!WriteAnswer(out, text, length)) {
      return 1;
    }
  }
  return 0;
}
