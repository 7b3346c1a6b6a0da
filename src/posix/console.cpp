// Standard output and standard error: bytes as they are, buffered until flushed.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "marrowby.h"
#include "posix_layer.h"
#include "text/visible.h"

namespace marrowby::posix {

StreamWriter::StreamWriter(int descriptor)
    : descriptor_(descriptor), terminal_(isatty(descriptor) == 1) {}

void StreamWriter::Write(std::string_view text) {
  if (error_ != 0) {
    return;
  }
  pending_.append(text);
  if (pending_.size() >= 64 * 1024) {
    Flush();
  }
}

void StreamWriter::WritePath(std::string_view path) {
  if (terminal_) {
    Write(VisibleOnTerminal(path, NameForm::Bytes));
  } else {
    Write(path);
  }
}

void StreamWriter::Flush() {
  std::size_t done = 0;
  while (error_ == 0 && done < pending_.size()) {
    const ssize_t written = write(descriptor_, pending_.data() + done, pending_.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may have made the stream non-blocking: wait for room rather than drop text.
      pollfd ready{descriptor_, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
        error_ = static_cast<std::uint32_t>(errno);
      }
    } else {
      error_ = written < 0 ? static_cast<std::uint32_t>(errno) : EIO;
    }
  }
  pending_.clear();
}

namespace {

class PosixConsole : public Console {
 public:
  explicit PosixConsole(Texts& texts) : texts_(texts) {}

  void Write(Stream stream, std::string_view text) override {
    StartLine(stream, text);
    Writer(stream).Write(text);
    EndIfRefused(stream);
  }
  void WritePath(Stream stream, std::string_view path) override {
    StartLine(stream, path);
    Writer(stream).WritePath(path);
    EndIfRefused(stream);
  }
  void Flush(Stream stream) override {
    Writer(stream).Flush();
    EndIfRefused(stream);
  }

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

  static bool SameTerminal() {
    struct stat out;
    struct stat err;
    return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 &&
           fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
  }

  // On one terminal a message must not land at the end of the progress text: it starts a line
  // of its own where standard output left one open.
  void StartLine(Stream stream, std::string_view text) {
    if (text.empty()) {
      return;
    }
    if (stream == Stream::Err && sameTerminal_ && outLineOpen_ && !errLineOpen_) {
      Flush(Stream::Out);
      err_.Write("\n");
      outLineOpen_ = false;
    }
    (stream == Stream::Out ? outLineOpen_ : errLineOpen_) = text.back() != '\n';
  }

  // A report that cannot be delivered is not worth walking on for: the first refused write
  // to standard output ends the program. Standard error has nowhere to report its own.
  void EndIfRefused(Stream stream) {
    if (stream != Stream::Out || out_.Error() == 0) {
      return;
    }
    err_.Flush();
    err_.Write(WriteErrorMessage(texts_, out_.Error()));
    err_.Flush();
    // At once: workers may still be reading ahead, and nothing else is left to hand over.
    _exit(kExitFailed);
  }

  Texts& texts_;
  bool sameTerminal_ = SameTerminal();
  bool outLineOpen_ = false;
  bool errLineOpen_ = false;
  StreamWriter out_{STDOUT_FILENO};
  StreamWriter err_{STDERR_FILENO};
};

}  // namespace

std::unique_ptr<Console> MakeConsole(Texts& texts) {
  return std::make_unique<PosixConsole>(texts);
}

}  // namespace marrowby::posix
