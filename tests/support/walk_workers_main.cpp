// The program as the tests run it: the walk's workers as MARROWBY_TEST_WALK_THREADS says (0: the
// walk reads alone), by the CPUs where it is not set.
#include <cstdlib>

#include "posix_layer.h"

int main(int argc, char** argv) {
  const char* asked = std::getenv("MARROWBY_TEST_WALK_THREADS");
  const int workers = asked != nullptr ? std::atoi(asked) : marrowby::posix::kWorkersByCpus;
  return marrowby::posix::PlatformMain(argc, argv, workers);
}
