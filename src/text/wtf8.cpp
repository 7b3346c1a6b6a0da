/*
 * Converts names between UTF-16, WTF-8 and strict UTF-8. DecodeAt does the checked reading for
 * Wtf8ToUtf16, and AppendCodePoint does the writing for both functions that produce bytes.
 * Wtf8ToUtf8 does not decode: it looks only for encoded surrogates and copies other bytes
 * unchanged, malformed ones included.
 */
#include "wtf8.h"

namespace marrowby {

namespace {

bool IsLeadSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsTrailSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Does not check its input: a surrogate gets three bytes like its neighbours, which Utf16ToWtf8
// relies on. Callers must stay at or below 0x10FFFF.
void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf16ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (IsLeadSurrogate(unit) && i + 1 < text.size() && IsTrailSurrogate(text[i + 1])) {
      char32_t trail = text[++i];
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    } else {
      // An unpaired surrogate is kept as its own three-byte sequence.
      AppendCodePoint(out, unit);
    }
  }
  return out;
}

// The caller must keep i below text.size(), as the first byte is read unchecked. When 0 is
// returned, cp may hold a partial value and must not be used.
std::size_t DecodeAt(std::string_view text, std::size_t i, bool surrogates, char32_t& cp) {
  const auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (byte < 0x80) {
    cp = byte;
    return 1;
  }
  // C0 and C1 could only begin overlong forms, so starting at C2 spares two-byte sequences a check
  // after the loop.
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
  // Overlong and out-of-range forms are neither UTF-8 nor WTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
    // F4 90 80 80, for example, has a valid lead byte but decodes to 0x110000 and is refused here.
    return 0;
  }
  return length;
}

std::u16string Wtf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = DecodeAt(text, i, true, cp);
    if (length == 0) {
      out += u'\uFFFD';
      // Moving one byte on lets a good character right after a bad byte survive. A cut-off E2 82
      // therefore yields two U+FFFD.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, then D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

std::string Wtf8ToUtf8(std::string_view text) {
  // A surrogate is the only thing WTF-8 holds that UTF-8 does not: ED A0..BF xx.
  const auto surrogateAt = [&text](std::size_t i) -> char32_t {
    // The second byte decides: ED 80..9F is an ordinary character from U+D000 to U+D7FF. Zero can
    // mean "none" because no surrogate has that value.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      return 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    }
    return 0;
  };
  // An encoded surrogate starts with ED, so text without that byte needs no scan.
  if (text.find('\xED') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t unit = surrogateAt(i);
    if (unit == 0) {
      out += text[i++];
      continue;
    }
    // Near the end of the text surrogateAt's own bound check returns 0, so a final lead counts as
    // unpaired.
    const char32_t trail = IsLeadSurrogate(unit) ? surrogateAt(i + 3) : 0;
    if (IsTrailSurrogate(trail)) {
      AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
      i += 6;
    } else {
      AppendCodePoint(out, 0xFFFD);
      // Only the unpaired half is consumed, so a lead that follows another lead can still find its
      // trail.
      i += 3;
    }
  }
  return out;
}

std::size_t Utf16Length(std::string_view text) {
  return Wtf8ToUtf16(text).size();
}

}  // namespace marrowby
