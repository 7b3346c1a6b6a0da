#include <vector>

#include "marrowby.h"
#include "win32_layer.h"

namespace marrowby::win32 {

int PlatformMain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(Narrow(argv[i]));
  }
  const std::unique_ptr<FileSystem> files = MakeFileSystem();
  const std::unique_ptr<Console> console = MakeConsole();
  const std::unique_ptr<Texts> texts = MakeTexts();
  const int code = Run({*files, *console, *texts}, args);
  console->Flush(Stream::Out);
  console->Flush(Stream::Err);
  return code;
}

}  // namespace marrowby::win32

int wmain(int argc, wchar_t** argv) {
  return marrowby::win32::PlatformMain(argc, argv);
}
