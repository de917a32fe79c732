/*
 * Implements the string methods over UTF-8 bytes: helpers classify a byte or decode one character
 * with utf8_next, and each routine steps through the input by character length so no piece or
 * count splits a multi-byte character. ASCII bytes are decided inline, and decoding or ICU is
 * reached only for bytes at or above 0x80. Slicing routines return views into the input, while
 * repeat, replace and the case maps build new strings.
 */
#include "lang/strtext.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include "support/text.h"

namespace kelda::strtext {

namespace {

// Space plus the control range 0x09..0x0D: tab, line feed, vertical tab, form feed and carriage
// return.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Outside ASCII, white space lies only at these code points or in U+2000..U+205F; the
// check keeps the ICU property lookup off the path of ordinary letters.
bool is_space_above_ascii(char32_t c) {
  bool candidate =
      c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x205F) || c == 0x3000;
  return candidate && is_unicode_space(c);
}

struct CharInfo {
  size_t len;
  bool space;
};

// Length and white-space class of the character at s[i].
inline CharInfo char_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, is_ascii_space(b)};
  size_t j = i;
  // The decoder advances j past the character, so j - i is its byte length.
  char32_t c = utf8_next(s, j);
  return {j - i, is_space_above_ascii(c)};
}

// Start of the character that ends at s[end - 1].
size_t char_start_before(std::string_view s, size_t end) {
  // Requires end >= 1. Steps back over continuation bytes (10xxxxxx) at most three times, since a
  // character spans at most four bytes, so a run of stray continuation bytes cannot pull the scan
  // far back.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

inline size_t char_len(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t j = i;
  utf8_next(s, j);
  return j - i;
}

// ORing every byte leaves the high bit set exactly when some byte is 0x80 or above.
bool all_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t lo = 0;
  while (lo < s.size()) {
    CharInfo c = char_at(s, lo);
    if (!c.space) break;
    lo += c.len;
  }
  size_t hi = s.size();
  while (hi > lo) {
    size_t start = char_start_before(s, hi);
    CharInfo c = char_at(s, start);
    // The character decoded from the found start must end exactly at hi; with malformed bytes it
    // may not, and trimming then stops there.
    if (!c.space || start + c.len != hi) break;
    hi = start;
  }
  return s.substr(lo, hi - lo);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // For "ab" the result is "", "a", "b", "": an empty piece at each end around the characters,
    // hence size + 2.
    out.reserve(s.size() + 2);
    out.push_back(s.substr(0, 0));
    for (size_t i = 0; i < s.size();) {
      size_t n = char_len(s, i);
      out.push_back(s.substr(i, n));
      i += n;
    }
    out.push_back(s.substr(s.size()));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The tail after the last separator is always pushed, so "a,,b" split at "," gives "a", "", "b",
  // and an empty s gives one empty piece.
  out.push_back(s.substr(start));
  return out;
}

std::optional<size_t> index(std::string_view s, std::string_view needle) {
  // A valid UTF-8 needle can only match at a character boundary, so a byte search works.
  size_t at = s.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  // Counts characters in the bytes before the match: "l" in "héllo" is at byte 3, and the prefix
  // "hé" holds 2 characters.
  return utf8_count(s.substr(0, at));
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Stopping when start reaches the size means a final "\n" opens no line: "a\r\nb\n" gives "a",
  // "b", while "\n" alone gives one empty line.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    size_t end = nl > start && s[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> chars(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = char_len(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  const size_t n = s.size();
  size_t i = 0;
  // Bytes below 0x80 are decided inline; only other characters are decoded.
  auto at_space = [&](size_t& len) {
    // The lambda reads i from the enclosing scope and reports the character's byte length through
    // len, so both loops below step whole characters.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      len = 1;
      return is_ascii_space(b);
    }
    CharInfo c = char_at(s, i);
    len = c.len;
    return c.space;
  };
  for (;;) {
    size_t len = 0;
    while (i < n && at_space(len)) i += len;
    if (i == n) break;
    size_t start = i;
    while (i < n && !at_space(len)) i += len;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::expected<std::string, RepeatError> repeat(std::string_view s, int64_t count) {
  if (count < 0) return std::unexpected(RepeatError::NegativeCount);
  if (count == 0 || s.empty()) return std::string();
  auto n = static_cast<uint64_t>(count);
  // Dividing rather than multiplying keeps the check itself from overflowing: for a 3-byte s, any
  // count above kMaxRepeatBytes / 3 is refused before s.size() * n is formed.
  if (n > kMaxRepeatBytes / s.size()) return std::unexpected(RepeatError::TooLarge);
  size_t total = s.size() * n;
  std::string out;
  out.reserve(total);
  out.append(s);
  // Doubling copies: log2(count) appends instead of count.
  while (out.size() * 2 <= total) out.append(out.data(), out.size());
  // Fills the remainder from copies already made: for "ab" three times, "ab" doubles to "abab", a
  // further doubling would pass 6, and two more bytes give "ababab".
  out.append(out.data(), total - out.size());
  return out;
}

std::string replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty from with "ab" and "-" gives "-a-b-": s.size() + 1 copies of to, one before each
    // character and one at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    for (size_t i = 0; i < s.size();) {
      size_t n = char_len(s, i);
      out.append(to);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  size_t start = 0;
  size_t at = s.find(from);
  if (at == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  do {
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search resumes after the match, so "aaa" with "aa" replaced by "b" gives "ba".
    start = at + from.size();
    at = s.find(from, start);
  } while (at != std::string_view::npos);
  out.append(s.substr(start));
  return out;
}

namespace {

enum class Case : uint8_t { Upper, Lower };

std::string map_case(std::string_view s, Case c) {
  std::string out;
  if (all_ascii(s)) {
    out.resize(s.size());
    const char* src = s.data();
    char* dst = out.data();
    // Branch-free with constant bounds and raw pointers, so each loop vectorises.
    switch (c) {
      case Case::Upper:
        for (size_t i = 0; i < s.size(); ++i) {
          auto ch = static_cast<unsigned char>(src[i]);
          // ch - 'a' as an unsigned byte is below 26 only for a..z, and that 0 or 1 shifted by 5
          // subtracts 0 or 32: 'q' (0x71) becomes 'Q' (0x51), other bytes stay; the lower-case
          // loop adds 32 to A..Z the same way.
          dst[i] = static_cast<char>(ch - ((static_cast<unsigned char>(ch - 'a') < 26) << 5));
        }
        break;
      case Case::Lower:
        for (size_t i = 0; i < s.size(); ++i) {
          auto ch = static_cast<unsigned char>(src[i]);
          dst[i] = static_cast<char>(ch + ((static_cast<unsigned char>(ch - 'A') < 26) << 5));
        }
        break;
    }
    return out;
  }
  // One character may map to several, so a quarter more room is reserved.
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::StringPiece in(s.data(), static_cast<int32_t>(s.size()));
  // "" is the root locale: no Turkish or Lithuanian special rules.
  switch (c) {
    case Case::Upper: icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, err); break;
    case Case::Lower: icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, err); break;
  }
  // On an ICU failure the input comes back unmapped rather than as a partial result.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) {
  return map_case(s, Case::Upper);
}
std::string to_lower(std::string_view s) {
  return map_case(s, Case::Lower);
}

}  // namespace kelda::strtext
