// Test fixtures on real files: a temporary directory, and a tmpfs of a test's own in a mount
// namespace of its own.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace marrowby::posix {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "marrowby-posix-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Mounts made by a test stay in a namespace of its process's own; each test runs in a process
// of its own. Empty when that works, otherwise why not.
inline std::string EnterPrivateMounts() {
  if (geteuid() != 0) {
    return "mounting needs root";
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("no private mount namespace: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  }
  return std::string();
}

// A tmpfs of the test's own, so that a walk's root is the fixture.
class PrivateVolume {
 public:
  PrivateVolume() {
    skip_ = EnterPrivateMounts();
    if (skip_.empty() && mount("marrowby-layer", dir_.Path().c_str(), "tmpfs", 0, nullptr) != 0) {
      skip_ = std::string("no tmpfs: ") + std::strerror(errno);
    }
  }
  ~PrivateVolume() {
    // The directory is removed only once nothing is mounted on it.
    if (skip_.empty()) {
      umount2(dir_.Path().c_str(), MNT_DETACH);
    }
  }
  PrivateVolume(const PrivateVolume&) = delete;
  PrivateVolume& operator=(const PrivateVolume&) = delete;

  const std::string& Path() const { return dir_.Path(); }
  const std::string& SkipReason() const { return skip_; }

 private:
  TempDir dir_;
  std::string skip_;
};

}  // namespace marrowby::posix
