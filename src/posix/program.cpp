// The program on POSIX: what it sets up around the logic, for its own entry point and a test's.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "marrowby.h"
#include "posix_layer.h"

namespace marrowby::posix {

namespace {

// Nothing is left to save when memory runs out: say so without allocating, and end. Said once:
// a second thread that runs out meanwhile waits for the first to end the program.
void OutOfMemory() {
  static std::atomic<bool> said = false;
  if (said.exchange(true)) {
    for (;;) {
      pause();
    }
  }
  const ssize_t written =
      write(STDERR_FILENO, kOutOfMemoryMessage.data(), kOutOfMemoryMessage.size());
  static_cast<void>(written);
  LetGoOfStreams();
  _exit(kExitFailed);
}

}  // namespace

int PlatformMain(int argc, char** argv, int walkWorkers) {
  std::set_new_handler(OutOfMemory);
  // Room for the walk's workers and its cache of open directories.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  EndOpenLineOnSignals();
  std::vector<std::string> args(argv, argv + argc);
  const std::unique_ptr<FileSystem> files = MakeFileSystem(IndexTrust::Decide, walkWorkers);
  const std::unique_ptr<Texts> texts = MakeTexts();
  const std::unique_ptr<Console> console = MakeConsole(*texts);
  const int code = Run({*files, *console, *texts, true, true}, args);
  console->Flush(Stream::Out);
  console->Flush(Stream::Err);
  LetGoOfStreams();
  return code;
}

}  // namespace marrowby::posix
