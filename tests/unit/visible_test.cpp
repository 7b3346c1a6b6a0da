#include "text/visible.h"

#include <gtest/gtest.h>

namespace marrowby {
namespace {

TEST(VisibleOnTerminal, ControlCharactersBecomeEscapes) {
  struct Case {
    const char* label;
    std::string text;
    std::string bytes;  // as POSIX shows it
    std::string wtf8;   // as Windows shows it
  };
  const Case cases[] = {
      {"plain", "/data/Été 日本.txt", "/data/Été 日本.txt", "/data/Été 日本.txt"},
      {"named", "a\a\b\t\n\v\f\rz", "a\\a\\b\\t\\n\\v\\f\\rz", "a\\a\\b\\t\\n\\v\\f\\rz"},
      {"terminal title", "\x1b]0;owned\x07", "\\x1b]0;owned\\a", "\\x1b]0;owned\\a"},
      {"nul, unit separator, delete", std::string("\0\x1f\x7f", 3), "\\x00\\x1f\\x7f",
       "\\x00\\x1f\\x7f"},
      {"forged summary line", "x\n\tIndex:\t0x00000000", "x\\n\\tIndex:\\t0x00000000",
       "x\\n\\tIndex:\\t0x00000000"},
      // C1 controls, which some terminals obey as ESC sequences, and the characters around.
      {"C1",
       "\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\xc2\xa0",
       "\\u009b2J\\u0080\\u009f\xc2\xa0", "\\u009b2J\\u0080\\u009f\xc2\xa0"},
      // A backslash is a character of a POSIX name and only a separator on Windows.
      {"backslash", "c:\\dir\\x\\n", "c:\\\\dir\\\\x\\\\n", "c:\\dir\\x\\n"},
      // Bytes that are no UTF-8: shown by value on POSIX, distinct from any character.
      {"not UTF-8", "a\xff\xc3(\xe2\x82", "a\\xff\\xc3(\\xe2\\x82", "a\\xff\\xc3(\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      // An unpaired surrogate is WTF-8 and goes to the console as it is; it is no UTF-8.
      {"lone surrogate", "x\xed\xa0\xbdy", "x\\xed\\xa0\\xbdy", "x\xed\xa0\xbdy"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleOnTerminal(c.text, NameForm::Bytes), c.bytes) << c.label;
    EXPECT_EQ(VisibleOnTerminal(c.text, NameForm::Wtf8), c.wtf8) << c.label;
  }
}

}  // namespace
}  // namespace marrowby
