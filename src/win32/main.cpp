/*
 * Narrows the wide arguments, builds the file system, texts and console, and hands them all to
 * Run, whose result becomes the exit code. The out-of-memory handler is installed before the
 * argument list is allocated, so a failed new there already ends with its message. Both console
 * streams are flushed before the code is returned.
 */
#include <new>
#include <vector>

#include "marrowby.h"
#include "win32_layer.h"

namespace marrowby::win32 {

namespace {

// Nothing is left to save when memory runs out: say so without allocating, and end.
void OutOfMemory() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  DWORD mode = 0;
  if (GetFileType(err) == FILE_TYPE_CHAR && GetConsoleMode(err, &mode)) {
    wchar_t wide[64];
    DWORD length = 0;
    for (const char c : kOutOfMemoryMessage) {
      wide[length++] = static_cast<wchar_t>(c);
    }
    WriteConsoleW(err, wide, length, &written, nullptr);
  } else {
    // The message's last character is left off, and CR LF takes its place.
    WriteFile(err, kOutOfMemoryMessage.data(), static_cast<DWORD>(kOutOfMemoryMessage.size() - 1),
              &written, nullptr);
    WriteFile(err, "\r\n", 2, &written, nullptr);
  }
  // A handler that returned would make operator new try the same allocation again.
  ExitProcess(kExitFailed);
}

}  // namespace

int PlatformMain(int argc, wchar_t** argv) {
  std::set_new_handler(OutOfMemory);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(Narrow(argv[i]));
  }
  const std::unique_ptr<FileSystem> files = MakeFileSystem();
  const std::unique_ptr<Texts> texts = MakeTexts();
  const std::unique_ptr<Console> console = MakeConsole(*texts);
  const int code = Run({*files, *console, *texts}, args);
  console->Flush(Stream::Out);
  console->Flush(Stream::Err);
  return code;
}

}  // namespace marrowby::win32

int wmain(int argc, wchar_t** argv) {
  return marrowby::win32::PlatformMain(argc, argv);
}
