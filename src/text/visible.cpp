/*
 * Steps through the text with DecodeAt, copying a printable character's bytes as they are and
 * writing an escape for the rest; a byte it rejects is escaped alone, so the scan resumes at the
 * very next byte.
 */
#include "visible.h"

#include "wtf8.h"

namespace marrowby {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string VisibleOnTerminal(std::string_view text, NameForm form) {
  static constexpr const char* kNamed[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = DecodeAt(text, i, form == NameForm::Wtf8, cp);
    if (length == 0) {
      AppendByteEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp >= 0x07 && cp <= 0x0D) {
      // The table starts at U+0007, so a line feed, 0x0A, picks entry 3.
      out += kNamed[cp - 0x07];
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendByteEscape(out, static_cast<unsigned char>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp == '\\' && form == NameForm::Bytes) {
      out += "\\\\";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace marrowby
