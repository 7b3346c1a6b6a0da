/*
 * Hands the wide-character command line to PlatformMain and returns its result as the exit code.
 */
#include "win32_layer.h"

int wmain(int argc, wchar_t** argv) {
  return marrowby::win32::PlatformMain(argc, argv);
}
