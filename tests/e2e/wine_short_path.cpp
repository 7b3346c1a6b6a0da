// Prints the short (8.3) form the system gives each path, so the end-to-end tests can reach a
// file by the name this system made up for it; a path the system cannot resolve makes the exit
// code 1.
#include "wine_probe_output.h"

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int i = 1; i < argc; ++i) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetShortPathNameW(argv[i], path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !WriteAnswer(out, path, length)) {
      return 1;
    }
  }
  return 0;
}
