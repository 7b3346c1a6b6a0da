/*
 * Puts the program name, and for quiet runs the banner switch too, before a test's arguments and
 * runs the program on an in-memory volume.
 */
#pragma once

#include <string>
#include <vector>

#include "marrowby.h"
#include "memory_volume.h"

namespace marrowby::testing {

inline int RunWith(MemoryVolume& volume, std::vector<std::string> args) {
  args.insert(args.begin(), "marrowby");
  return Run(volume.System(), args);
}

// Most tests look past the banner.
inline int RunQuiet(MemoryVolume& volume, std::vector<std::string> args) {
  args.insert(args.begin(), "-nobanner");
  return RunWith(volume, std::move(args));
}

}  // namespace marrowby::testing
