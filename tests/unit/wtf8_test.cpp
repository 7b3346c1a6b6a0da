/*
 * Checks the conversions between UTF-16, WTF-8 and UTF-8 against fixed byte sequences. WTF-8 is
 * UTF-8 that may also hold unpaired surrogates, so such text has to survive the round trip, while
 * plain UTF-8 output and malformed input get U+FFFD instead. The tests share no state and can run
 * in any order.
 */
#include "text/wtf8.h"

#include <gtest/gtest.h>

namespace marrowby {
namespace {

struct RoundTrip {
  const char* label;
  std::u16string wide;
  std::string narrow;
};

// A lone surrogate is coded as three bytes by the usual bit layout, 0xD83D giving ed a0 bd, while
// a proper pair has to become one four-byte sequence.
TEST(Wtf8, ConvertsBothWaysLosslessly) {
  const RoundTrip cases[] = {
      {"empty", u"", ""},
      {"ascii", u"c:\\data\\a.txt", "c:\\data\\a.txt"},
      {"two bytes", u"\u00c4pfel", "\xc3\x84pfel"},
      {"three bytes", u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone lead surrogate", std::u16string{char16_t(0xD83D), u'x'}, "\xed\xa0\xbdx"},
      {"lone trail surrogate", std::u16string{u'a', char16_t(0xDE00)}, "a\xed\xb8\x80"},
      {"trail before lead", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xed\xb0\x80\xed\xa0\x80"},
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(Utf16ToWtf8(c.wide), c.narrow) << c.label;
    EXPECT_EQ(Wtf8ToUtf16(c.narrow), c.wide) << c.label;
  }
}

TEST(Wtf8, ToUtf8ReplacesWhatUtf8CannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"c:\\data\\\xc3\xa9\xf0\x9f\x98\x80", "c:\\data\\\xc3\xa9\xf0\x9f\x98\x80"},
      // Text of the U+D000-U+D7FF block shares the lead byte and stays.
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"a\xed\xa0\xbd", "a\xef\xbf\xbd"},
      {"\xed\xb8\x80z", "\xef\xbf\xbdz"},
      {"\xed\xb0\x80\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      // The two halves of a pair, as two joined texts give them, are the one character.
      {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [wtf8, utf8] : cases) {
    EXPECT_EQ(Wtf8ToUtf8(wtf8), utf8) << wtf8;
  }
}

TEST(Wtf8, ReplacesBytesThatAreNotWtf8) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  EXPECT_EQ(Wtf8ToUtf16("a\xff"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Wtf8ToUtf16("\xc3"), u"\uFFFD");                      // cut short
  EXPECT_EQ(Wtf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(Wtf8ToUtf16("\xf4\x90\x80\x80").front(), u'\uFFFD');  // above U+10FFFF
}

}  // namespace
}  // namespace marrowby
