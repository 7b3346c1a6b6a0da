// Lossless conversion between UTF-16 and WTF-8 (UTF-8 that also carries unpaired surrogates),
// so that every name the system hands over survives the trip through the logic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marrowby {

std::string Utf16ToWtf8(std::u16string_view text);
std::u16string Wtf8ToUtf16(std::string_view text);
// UTF-8 proper: each unpaired surrogate becomes U+FFFD; a surrogate pair that two joined
// texts spell as two halves becomes its one character.
std::string Wtf8ToUtf8(std::string_view text);
// The length of the character that starts at text[i], with its code point; 0 where the bytes
// there are none. Surrogates count as characters only when allowed (WTF-8, not UTF-8).
std::size_t DecodeAt(std::string_view text, std::size_t i, bool surrogates, char32_t& cp);
// How many UTF-16 units the text becomes.
std::size_t Utf16Length(std::string_view text);

}  // namespace marrowby
