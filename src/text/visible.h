// Text as a terminal may be given it: a path's control characters shown, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace marrowby {

enum class NameForm {
  // Names are bytes: a backslash is a character of a name, and bytes need not be UTF-8.
  Bytes,
  // Names are WTF-8 (UTF-16 underneath): a backslash only ever separates.
  Wtf8,
};

// The text with each control character (U+0000-U+001F, U+007F, U+0080-U+009F) as a visible
// escape: \a \b \t \n \v \f \r, \xNN for the other C0 codes and DEL, \uNNNN for C1. For Bytes,
// a backslash is doubled and a byte that begins no UTF-8 character is shown as \xNN, so that
// every escape reads one way only.
std::string VisibleOnTerminal(std::string_view text, NameForm form);

}  // namespace marrowby
