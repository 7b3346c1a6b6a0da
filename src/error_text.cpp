/*
 * Words a system error code for messages, trimmed at the end because callers put their own newline
 * after it.
 */
#include <cstdio>

#include "marrowby.h"

namespace marrowby {

std::string ErrorText(Texts& texts, std::uint32_t code) {
  std::string text = texts.SystemMessage(code);
  while (!text.empty()) {
    const char last = text.back();
    if (last != ' ' && last != '\t' && last != '\r' && last != '\n' && last != '\v' &&
        last != '\f') {
      break;
    }
    text.pop_back();
  }
  // Also reached when the message was whitespace alone.
  if (text.empty()) {
    char fallback[64];
    // The decimal is signed: 0x80070005 gives "Error -2147024891 (0x80070005)", which fits the 64
    // bytes.
    std::snprintf(fallback, sizeof fallback, "Error %d (0x%0x)", static_cast<int>(code),
                  static_cast<unsigned>(code));
    text = fallback;
  }
  return text;
}

std::string WriteErrorMessage(Texts& texts, std::uint32_t code) {
  return "marrowby: write error: " + ErrorText(texts, code) + "\n";
}

}  // namespace marrowby
