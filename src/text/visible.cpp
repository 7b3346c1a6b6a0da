#include "visible.h"

namespace marrowby {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the character that starts at text[i] and its code point; 0 when the bytes
// there are not one. Surrogates count as characters only in WTF-8.
std::size_t DecodeAt(std::string_view text, std::size_t i, bool surrogates, char32_t& cp) {
  const auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (byte < 0x80) {
    cp = byte;
    return 1;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    length = 2;
    cp = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    length = 3;
    cp = byte & 0x0F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    length = 4;
    cp = byte & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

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
