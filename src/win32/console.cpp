// The standard streams: UTF-16 to a console, UTF-8 with CRLF line ends to a file or a pipe.
#include <algorithm>

#include "win32_layer.h"

namespace marrowby::win32 {

StreamWriter::StreamWriter(HANDLE handle) : handle_(handle) {
  DWORD mode = 0;
  console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
             GetFileType(handle_) == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode) != 0;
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

void StreamWriter::Flush() {
  if (pending_.empty()) {
    return;
  }
  if (console_) {
    const std::wstring wide = Widen(pending_);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        broken_ = true;
        break;
      }
      done += written;
    }
  } else {
    std::size_t done = 0;
    while (done < pending_.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(pending_.size() - done);
      if (!WriteFile(handle_, pending_.data() + done, chunk, &written, nullptr) || written == 0) {
        broken_ = true;
        break;
      }
      done += written;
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
  Win32Console() : out_(GetStdHandle(STD_OUTPUT_HANDLE)), err_(GetStdHandle(STD_ERROR_HANDLE)) {}

  void Write(Stream stream, std::string_view text) override { Writer(stream).Write(text); }
  void Flush(Stream stream) override { Writer(stream).Flush(); }
  StreamKind StdoutKind() override { return KindOfHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }

 private:
  StreamWriter& Writer(Stream stream) { return stream == Stream::Out ? out_ : err_; }

  StreamWriter out_;
  StreamWriter err_;
};

}  // namespace

std::unique_ptr<Console> MakeConsole() {
  return std::make_unique<Win32Console>();
}

}  // namespace marrowby::win32
