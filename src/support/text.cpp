/*
 * Decodes and encodes UTF-8 one scalar value at a time, with utf8_next as the decoder that
 * validity checking, lossy repair and quoting all walk through. Characters are rendered for
 * display by escaping those that ICU classifies as invisible or combining.
 */
#include "support/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstring>

namespace kelda {

char32_t utf8_next(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  // The lead byte picks the length, its payload bits and the smallest value that length may
  // encode, so overlong forms are caught below; for example, C0 80 decodes to 0, which is under
  // 0x80.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or a lead of F8 and above, cannot start a sequence.
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong encodings, values past U+10FFFF and surrogate halves; each bad case consumes
  // one byte, so the next byte is tried as a fresh start.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// Assumes a valid scalar value; anything of 0x10000 or more takes the four-byte form.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    if (utf8_next(s, i) == 0xFFFD) {
      // A literal U+FFFD in the text is valid; only a one-byte step marks an error.
      if (i - start == 1) return false;
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid text is returned unchanged, without a second pass.
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) utf8_append(out, utf8_next(s, i));
  return out;
}

size_t utf8_count(std::string_view s) {
  size_t n = 0;
  // Counts bytes that are not 10xxxxxx continuation bytes, one per lead; for example, "é" (C3 A9)
  // counts 1.
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

namespace {

// Combining marks are all three mark categories: one shown raw would attach to the quote
// or the character before it.
bool needs_unicode_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK: return true;
    // Spaces other than the ASCII space are shown escaped, so a no-break space can be told apart.
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return false;
  }
}

}  // namespace

void escape_char(std::string& out, char32_t c, Quote q) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    case '\'': out += q == Quote::Single ? "\\'" : "'"; return;
    case '"': out += q == Quote::Double ? "\\\"" : "\""; return;
    default: break;
  }
  // Printable ASCII goes out raw; other values go to ICU's category check.
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (needs_unicode_escape(c)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    utf8_append(out, c);
  }
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  escape_char(out, c, Quote::Single);
  out += '\'';
  return out;
}

std::string quote_str(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) escape_char(out, utf8_next(s, i), Quote::Double);
  out += '"';
  return out;
}

bool is_unicode_space(char32_t c) {
  // ASCII counts space and tab through carriage return; other characters ask ICU's White_Space
  // property.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string os_error_text(int err) {
  char buf[256];
  const char* desc = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return fmt::format("{} (os error {})", desc, err);
}

}  // namespace kelda
