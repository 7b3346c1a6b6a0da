// The program as the tests run it: the walk's workers as MARROWBY_TEST_WALK_THREADS says (0: the
// walk reads alone), by the CPUs where it is not set; and a command of the test's run where a
// device scan has listed its directories (MARROWBY_TEST_AFTER_LISTING) or read their blocks
// (MARROWBY_TEST_AFTER_SCAN), to change the file system under it.
#include <cstdlib>

#include "name_source.h"

namespace {

void RunTestCommand(int stage) {
  const char* command =
      std::getenv(stage == 0 ? "MARROWBY_TEST_AFTER_LISTING" : "MARROWBY_TEST_AFTER_SCAN");
  if (command != nullptr && std::system(command) != 0) {
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* asked = std::getenv("MARROWBY_TEST_WALK_THREADS");
  const int workers = asked != nullptr ? std::atoi(asked) : marrowby::posix::kWorkersByCpus;
  marrowby::posix::DeviceScanPause = &RunTestCommand;
  return marrowby::posix::PlatformMain(argc, argv, workers);
}
