#include <sys/resource.h>

#include <vector>

#include "marrowby.h"
#include "posix_layer.h"

namespace marrowby::posix {

int PlatformMain(int argc, char** argv) {
  // Each level of a deep walk holds one directory open.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> args(argv, argv + argc);
  const std::unique_ptr<FileSystem> files = MakeFileSystem();
  const std::unique_ptr<Console> console = MakeConsole();
  const std::unique_ptr<Texts> texts = MakeTexts();
  const int code = Run({*files, *console, *texts, true}, args);
  console->Flush(Stream::Out);
  console->Flush(Stream::Err);
  return code;
}

}  // namespace marrowby::posix

int main(int argc, char** argv) {
  return marrowby::posix::PlatformMain(argc, argv);
}
