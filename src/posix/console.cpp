// Standard output and standard error: bytes as they are, buffered until flushed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix_layer.h"

namespace marrowby::posix {

namespace {

class StreamWriter {
 public:
  explicit StreamWriter(int descriptor) : descriptor_(descriptor) {}
  void Write(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= 64 * 1024) {
      Flush();
    }
  }
  void Flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t written = write(descriptor_, pending_.data() + done, pending_.size() - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    pending_.clear();
  }

 private:
  int descriptor_;
  std::string pending_;
};

class PosixConsole : public Console {
 public:
  void Write(Stream stream, std::string_view text) override { Writer(stream).Write(text); }
  void Flush(Stream stream) override { Writer(stream).Flush(); }

  StreamKind StdoutKind() override {
    struct stat info;
    if (fstat(STDOUT_FILENO, &info) != 0) {
      return StreamKind::Unknown;
    }
    if (S_ISFIFO(info.st_mode)) return StreamKind::Pipe;
    if (S_ISCHR(info.st_mode)) return StreamKind::Console;
    if (S_ISREG(info.st_mode)) return StreamKind::Disk;
    return StreamKind::Unknown;
  }

 private:
  StreamWriter& Writer(Stream stream) { return stream == Stream::Out ? out_ : err_; }

  StreamWriter out_{STDOUT_FILENO};
  StreamWriter err_{STDERR_FILENO};
};

}  // namespace

std::unique_ptr<Console> MakeConsole() {
  return std::make_unique<PosixConsole>();
}

}  // namespace marrowby::posix
