// Text helpers shared by every stage: UTF-8 decoding, character counting, the
// escaped display of characters and strings, and system error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelda {

// Decodes one UTF-8 sequence starting at s[i]; advances i past it. An invalid or
// truncated sequence yields U+FFFD and consumes one byte.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t c);
bool utf8_valid(std::string_view s);
// Replaces each invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Number of characters (Unicode scalar values) of valid UTF-8 text.
size_t utf8_count(std::string_view s);

enum class Quote { Single, Double };
// The escaped form of one character inside a quoted literal: backslash and the quote
// in use are escaped, tab, carriage return, line feed and NUL use short escapes,
// other control characters, non-printable characters and combining marks use \u{hex}.
void escape_char(std::string& out, char32_t c, Quote q);
// 'c' with the character escaped, as diagnostics show a character.
std::string quote_char(char32_t c);
// "text" with every character escaped, as diagnostics show a string.
std::string quote_str(std::string_view s);

bool is_unicode_space(char32_t c);

// "<description> (os error N)" for an errno value, as system failures are worded.
std::string os_error_text(int err);

}  // namespace kelda
