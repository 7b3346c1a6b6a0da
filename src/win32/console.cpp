// The standard streams: UTF-16 to a console, UTF-8 with CRLF line ends to a file or a pipe.
#include <algorithm>
#include <cstdlib>

#include "marrowby.h"
#include "text/visible.h"
#include "text/wtf8.h"
#include "win32_layer.h"

namespace marrowby::win32 {

StreamWriter::StreamWriter(HANDLE handle) : handle_(handle) {
  DWORD mode = 0;
  const DWORD type = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE
                         ? GetFileType(handle_)
                         : static_cast<DWORD>(FILE_TYPE_UNKNOWN);
  console_ = type == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode) != 0;
  pipe_ = type == FILE_TYPE_PIPE;
}

void StreamWriter::Write(std::string_view text) {
  if (broken_) {
    return;
  }
  if (console_) {
    pending_.append(text);
  } else {
    // The text mode's line ends: each "\n" becomes "\r\n"; a lone "\r" stays as it is.
    for (const char c : text) {
      if (c == '\n') {
        pending_ += '\r';
      }
      pending_ += c;
    }
  }
  if (pending_.size() >= 64 * 1024) {
    Flush();
  }
}

void StreamWriter::WritePath(std::string_view path) {
  if (console_) {
    Write(VisibleOnTerminal(path, NameForm::Wtf8));
  } else {
    Write(path);
  }
}

void StreamWriter::Fail() {
  broken_ = true;
  error_ = GetLastError();
}

void StreamWriter::Flush() {
  if (pending_.empty() || broken_) {
    pending_.clear();
    return;
  }
  if (console_) {
    // The console takes UTF-16, an unpaired surrogate included.
    const std::wstring wide = Widen(pending_);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        Fail();
        break;
      }
      done += written;
    }
  } else {
    // A file or a pipe gets UTF-8 proper: what UTF-8 cannot hold becomes U+FFFD.
    const std::string bytes = Wtf8ToUtf8(pending_);
    std::size_t done = 0;
    std::size_t limit = bytes.size();
    while (done < bytes.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, limit));
      if (!WriteFile(handle_, bytes.data() + done, chunk, &written, nullptr)) {
        Fail();
        break;
      }
      if (written > 0) {
        done += written;
        limit = std::min(limit * 2, bytes.size());
      } else if (!pipe_) {
        SetLastError(ERROR_WRITE_FAULT);
        Fail();
        break;
      } else if (chunk > 1) {
        // A pipe in no-wait mode takes nothing that does not fit whole: offer less,
        limit = chunk / 2;
      } else {
        // and once not even one byte fits, wait for its reader.
        Sleep(1);
      }
    }
  }
  pending_.clear();
}

StreamKind KindOfHandle(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      return StreamKind::Pipe;
    case FILE_TYPE_CHAR:
      return StreamKind::Console;
    case FILE_TYPE_DISK:
      return StreamKind::Disk;
    default:
      return StreamKind::Unknown;
  }
}

namespace {

class Win32Console : public Console {
 public:
  explicit Win32Console(Texts& texts)
      : texts_(texts),
        out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        err_(GetStdHandle(STD_ERROR_HANDLE)) {}

  void Write(Stream stream, std::string_view text) override {
    Writer(stream).Write(text);
    EndIfRefused(stream);
  }
  void WritePath(Stream stream, std::string_view path) override {
    Writer(stream).WritePath(path);
    EndIfRefused(stream);
  }
  void Flush(Stream stream) override {
    Writer(stream).Flush();
    EndIfRefused(stream);
  }
  StreamKind StdoutKind() override { return KindOfHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }

 private:
  StreamWriter& Writer(Stream stream) { return stream == Stream::Out ? out_ : err_; }

  // A report that cannot be delivered is not worth walking on for: the first refused write
  // to standard output ends the program, a missing standard output included. Standard error
  // has nowhere to report its own.
  void EndIfRefused(Stream stream) {
    if (stream != Stream::Out || !out_.Broken()) {
      return;
    }
    err_.Flush();
    err_.Write(WriteErrorMessage(texts_, out_.Error()));
    err_.Flush();
    std::exit(kExitFailed);
  }

  Texts& texts_;
  StreamWriter out_;
  StreamWriter err_;
};

}  // namespace

std::unique_ptr<Console> MakeConsole(Texts& texts) {
  return std::make_unique<Win32Console>(texts);
}

}  // namespace marrowby::win32
