// Standard output and standard error: bytes as they are, buffered until flushed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "marrowby.h"
#include "posix_layer.h"
#include "text/visible.h"

namespace marrowby::posix {

namespace {

// Whether the terminal on standard output holds a line it left open (the progress line), for
// a signal to end. Open from the start of a write that leaves it so, closed only once the write
// that closes it is done: a line the terminal may already show is never left open.
std::atomic<bool> TerminalLineOpen = false;
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs on whichever thread the signal picked; it touches nothing the walk holds.
void EndLineAndDie(int signal) {
  if (TerminalLineOpen.exchange(false)) {
    const ssize_t written = write(STDOUT_FILENO, "\n", 1);
    static_cast<void>(written);
  }
  // The default action is back and the signal not blocked: the parent sees this signal.
  raise(signal);
}

}  // namespace

void EndOpenLineOnSignals() {
  if (isatty(STDOUT_FILENO) != 1) {
    return;
  }
  struct sigaction ending = {};
  ending.sa_handler = EndLineAndDie;
  ending.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&ending.sa_mask);
  for (const int signal : kEndingSignals) {
    sigaddset(&ending.sa_mask, signal);
  }
  for (const int signal : kEndingSignals) {
    struct sigaction before = {};
    // A signal the parent ignores (nohup) stays ignored.
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &ending, nullptr);
    }
  }
}

void LetGoOfStreams() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's report comes after the last line.
  constexpr int kStreams[] = {STDOUT_FILENO};
#else
  constexpr int kStreams[] = {STDOUT_FILENO, STDERR_FILENO};
#endif
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const int stream : kStreams) {
    // Never left closed where /dev/null opens: a descriptor opened later would take its number.
    if (nowhere >= 0) {
      dup2(nowhere, stream);
    } else {
      close(stream);
    }
  }
  if (nowhere > STDERR_FILENO) {
    close(nowhere);
  }
}

StreamWriter::StreamWriter(int descriptor)
    : descriptor_(descriptor),
      terminal_(isatty(descriptor) == 1),
      tracksLine_(terminal_ && descriptor == STDOUT_FILENO) {}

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
  const bool endsOpen = !pending_.empty() && pending_.back() != '\n';
  if (tracksLine_ && endsOpen) {
    TerminalLineOpen.store(true);
  }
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
  if (tracksLine_ && error_ == 0 && !pending_.empty()) {
    TerminalLineOpen.store(endsOpen);
  }
  pending_.clear();
}

void StreamWriter::LineEndedElsewhere() {
  if (tracksLine_) {
    TerminalLineOpen.store(false);
  }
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
    // A character device that is no terminal (/dev/null) shows no progress.
    if (S_ISCHR(info.st_mode)) {
      return isatty(STDOUT_FILENO) == 1 ? StreamKind::Console : StreamKind::Unknown;
    }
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
      // Out at once: only then is there no line left for a signal to end.
      err_.Flush();
      out_.LineEndedElsewhere();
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
    LetGoOfStreams();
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
