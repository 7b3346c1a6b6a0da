/*
 * Passes the command line to PlatformMain, whose result becomes the exit status.
 */
#include "posix_layer.h"

int main(int argc, char** argv) {
  return marrowby::posix::PlatformMain(argc, argv, marrowby::posix::kWorkersByCpus);
}
