/*
 * Table tests for the string helpers: trimming, splitting text into pieces, searching by character
 * position, repetition, replacement, case mapping, and prefix and suffix checks. Each table pairs
 * an input with the wanted result. Non-ASCII rows show that positions and pieces are counted in
 * whole characters, never bytes. Empty inputs, empty separators and empty needles get rows of
 * their own, because each function treats them differently.
 */
#include "lang/strtext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelda::strtext {
namespace {

// Pieces shown as [a|b|c] so empty pieces stay visible.
std::string show(const std::vector<std::string_view>& pieces) {
  // An empty vector and a vector holding one empty piece both render as [], so the size checks
  // after the table tell those two apart.
  std::string out = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '|';
    out += pieces[i];
  }
  out += ']';
  return out;
}

TEST(StrText, Trim) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"", ""},
      {"   ", ""},
      {"x", "x"},
      {"\t\r\nx\v\f", "x"},
      {"\u00a0x\u3000", "x"},
      {"\u0085é\u2029", "é"},
      {"日本 ", "日本"},
      {" \u3000 ", ""},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is not white space
  };
  // The input is echoed between brackets on failure so that leading and trailing white space can
  // be seen.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << "[" << c.in << "]";
}

TEST(StrText, PiecesOfSplitLinesCharsFields) {
  struct Case {
    const char* what;
    std::vector<std::string_view> got;
    std::string want;
  };
  // An empty separator cuts around every character and also yields an empty piece at each end, as
  // "abc" gives [|a|b|c|]. A non-empty separator is matched left to right without overlap, so
  // "aaa" on "aa" gives an empty piece, then "a". lines drops one final line break, so "\n" is a
  // single empty line and "" is none. A carriage return without a newline stays inside its line.
  std::vector<Case> cases = {
      {"split", split("a,b,,c", ","), "[a|b||c]"},
      {"split", split("abc", ""), "[|a|b|c|]"},
      {"split", split("héllo", ""), "[|h|é|l|l|o|]"},
      {"split", split("", ","), "[]"},  // one empty piece
      {"split", split("", ""), "[|]"},
      {"split", split("aaa", "aa"), "[|a]"},
      {"split", split("a--b--", "--"), "[a|b|]"},
      {"split", split("a→b→c", "→"), "[a|b|c]"},
      {"split", split("x", "xyz"), "[x]"},
      {"lines", lines("x\r\ny\n"), "[x|y]"},
      {"lines", lines(""), "[]"},
      {"lines", lines("\n"), "[]"},
      {"lines", lines("\r\n"), "[]"},
      {"lines", lines("a\n\nb"), "[a||b]"},
      {"lines", lines("a\r"), "[a\r]"},
      {"lines", lines("a\rb\n"), "[a\rb]"},
      {"lines", lines("é\r\nü"), "[é|ü]"},
      {"chars", chars("héllo"), "[h|é|l|l|o]"},
      {"chars", chars("👍a日"), "[👍|a|日]"},
      {"chars", chars(""), "[]"},
      {"fields", fields("  a  b\t"), "[a|b]"},
      {"fields", fields("a\u3000b\u00a0c\nd"), "[a|b|c|d]"},
      {"fields", fields("é ü"), "[é|ü]"},
      {"fields", fields(""), "[]"},
      {"fields", fields(" \u2003 "), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.got), c.want) << c.what;
  // The counts that the rendering above cannot tell apart.
  EXPECT_EQ(split("", ",").size(), 1u);
  EXPECT_EQ(lines("\n").size(), 1u);
  EXPECT_EQ(lines("\r\n").size(), 1u);
  EXPECT_EQ(lines("").size(), 0u);
  EXPECT_EQ(fields("").size(), 0u);
}

TEST(StrText, IndexCountsCharacters) {
  struct Case {
    std::string s, needle;
    std::optional<size_t> want;
  };
  // The result is a character position, not a byte offset. In "héllo" the first l is at 2,
  // although é takes two bytes. An empty needle is found at 0, and a needle longer than the text
  // gives nullopt.
  std::vector<Case> cases = {
      {"héllo", "l", 2},   {"héllo", "z", std::nullopt}, {"abc", "", 0},    {"", "", 0},
      {"日本語", "語", 2}, {"ab", "abc", std::nullopt},  {"aéaé", "aé", 0}, {"xaéaé", "éa", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(index(c.s, c.needle), c.want) << c.s << " / " << c.needle;
}

TEST(StrText, Repeat) {
  EXPECT_EQ(repeat("ab", 0), "");
  EXPECT_EQ(repeat("ab", 3), "ababab");
  EXPECT_EQ(repeat("é", 2), "éé");
  // The limit applies to the result's bytes, not to the count, so an empty text at the largest
  // count still succeeds.
  EXPECT_EQ(repeat("", std::numeric_limits<int64_t>::max()), "");
  EXPECT_EQ(repeat("ab", -1), std::unexpected(RepeatError::NegativeCount));
  EXPECT_EQ(repeat("x", kMaxRepeatBytes + 1), std::unexpected(RepeatError::TooLarge));
  // With a 2-byte text, half the limit plus one copies comes to at least one byte over
  // kMaxRepeatBytes.
  EXPECT_EQ(repeat("ab", kMaxRepeatBytes / 2 + 1), std::unexpected(RepeatError::TooLarge));
  // Three bytes times the largest int64 does not fit in 64 bits, and this must still come back as
  // TooLarge rather than as a wrapped size.
  EXPECT_EQ(repeat("abc", std::numeric_limits<int64_t>::max()),
            std::unexpected(RepeatError::TooLarge));
  // The doubling copy must land exactly on counts that are not powers of two.
  for (int64_t n : {1, 2, 5, 1000, 1001, 65537}) {
    std::string want;
    for (int64_t k = 0; k < n; ++k) want += "abc";
    EXPECT_EQ(repeat("abc", n), want) << n;
  }
}

TEST(StrText, Replace) {
  struct Case {
    std::string s, from, to, want;
  };
  // An empty from inserts to before each character and at the end, counting by characters so é
  // stays whole. Matches do not overlap, so "aaa" with "aa" gives "ba". Inserted text is not
  // searched again, so replacing b with bb in "ab" gives "abb".
  std::vector<Case> cases = {
      {"aaa", "a", "b", "bbb"},
      {"ab", "", "-", "-a-b-"},
      {"", "", "x", "x"},
      {"héllo", "", "|", "|h|é|l|l|o|"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"日本日本", "日本", "x", "xx"},
      {"ab", "b", "bb", "abb"},
      {"é and é", "é", "e", "e and e"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.s, c.from, c.to), c.want) << c.s;
}

TEST(StrText, CaseMapping) {
  struct Case {
    std::string in, upper, lower;
  };
  std::vector<Case> cases = {
      {"Hello, World! 123", "HELLO, WORLD! 123", "hello, world! 123"},
      {"", "", ""},
      {"straße", "STRASSE", "straße"},  // one character maps to two
      {"héllo Ünï", "HÉLLO ÜNÏ", "héllo ünï"},
      {"\ufb01x", "FIX", "\ufb01x"},
      {"ΣΑΣ σας", "ΣΑΣ ΣΑΣ", "σας σας"},  // final sigma in lower case
      {"iİ", "Iİ", "ii\u0307"},           // root locale: no Turkish dotless rules
  };
  // Both directions are checked on every row, so each row also fixes which characters a direction
  // leaves alone, such as ß in lower case.
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  }
}

TEST(StrText, PrefixSuffixContains) {
  // Empty needles, prefixes and suffixes match any text. trim_prefix and trim_suffix remove at
  // most one occurrence and return the text unchanged when it does not match.
  EXPECT_TRUE(contains("héllo", "é"));
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_TRUE(contains("", ""));
  EXPECT_FALSE(contains("abc", "d"));
  EXPECT_TRUE(has_prefix("héllo", "hé"));
  EXPECT_FALSE(has_prefix("héllo", "é"));
  EXPECT_TRUE(has_suffix("héllo", "lo"));
  EXPECT_FALSE(has_suffix("lo", "héllo"));
  EXPECT_EQ(trim_prefix("ab", "b"), "ab");
  EXPECT_EQ(trim_prefix("aab", "a"), "ab");  // one occurrence only
  EXPECT_EQ(trim_prefix("héllo", "hé"), "llo");
  EXPECT_EQ(trim_suffix("abb", "b"), "ab");
  EXPECT_EQ(trim_suffix("ab", "a"), "ab");
}

}  // namespace
}  // namespace kelda::strtext
