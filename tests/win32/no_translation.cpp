// Nothing but a carrier for no_translation.rc: the tests read its version resource only.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
