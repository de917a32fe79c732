// The regex dialect's rewriting into the engine's syntax, and what the rewritten
// patterns match when RE2 runs them.
#include "stdlib/re_dialect.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace kelda::stdlib {
namespace {

constexpr std::string_view W = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view S = "\\t-\\r \\x{85}\\p{Z}";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

TEST(ReDialect, Rewrites) {
  struct Case {
    std::string src, want;
  };
  std::vector<Case> cases = {
      {"abc", "abc"},
      {"\\d+", "[\\p{Nd}]+"},
      {"\\D", "[^\\p{Nd}]"},
      {"\\w", cat({"[", W, "]"})},
      {"\\W", cat({"[^", W, "]"})},
      {"\\s", cat({"[", S, "]"})},
      {"\\S", cat({"[^", S, "]"})},
      {"\\\\d", "\\\\d"},  // an escaped backslash, then d
      {"[\\d_]", "[\\p{Nd}_]"},
      {"[^\\d]", "[^\\p{Nd}]"},
      {"[\\D]", "[\\P{Nd}]"},
      {"[^a\\D]", "[^a\\P{Nd}]"},
      {"[a\\W]", cat({"(?:[a]|[^", W, "])"})},
      {"[\\W\\S]", cat({"(?:[^", W, "]|[^", S, "])"})},
      {"[^\\W]", cat({"[", W, "]"})},
      {"[]\\d]", "[]\\p{Nd}]"},
      {"[^]a]", "[^]a]"},
      {"[[:alpha:]\\d]", "[[:alpha:]\\p{Nd}]"},
      {"[\\]\\d]", "[\\]\\p{Nd}]"},
      {"(?<y>a)(?P<m>b)", "(?P<y>a)(?P<m>b)"},
      {"(?<=a)(?<!b)", "(?<=a)(?<!b)"},  // look-behind is left for the engine to refuse
      {"\\(?<x>", "\\(?<x>"},
      {"\\Q\\d[\\E\\d", "\\Q\\d[\\E[\\p{Nd}]"},
      {"\\Q\\d", "\\Q\\d"},
      {"[\\d", "[\\d"},  // unclosed: left for the engine to report
      {"a\\", "a\\"},
      {"\\b\\pL\\x{41}", "\\b\\pL\\x{41}"},
      {"é\\d", "é[\\p{Nd}]"},
  };
  for (const Case& c : cases) {
    auto d = translate_pattern(c.src);
    ASSERT_TRUE(d.has_value()) << c.src << ": " << d.error();
    EXPECT_EQ(d->pattern, c.want) << c.src;
    EXPECT_EQ(d->from.size(), d->pattern.size()) << c.src;
  }
}

TEST(ReDialect, NegatedSetsInANegatedClassAreRefused) {
  for (std::string_view src : {"[^a\\W]", "[^\\S\\d]", "[^\\W\\S]"}) {
    auto d = translate_pattern(src);
    ASSERT_FALSE(d.has_value()) << src;
    EXPECT_EQ(d.error(), "\\W and \\S cannot be combined with other items in a negated class");
  }
}

// Each rewritten byte points back into the source, so errors can show where they are.
TEST(ReDialect, PositionsPointIntoTheSource) {
  auto d = translate_pattern("é\\w(");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->from.front(), 0u);
  EXPECT_EQ(d->from[2], 2u);  // the class starts where \w did
  EXPECT_EQ(d->from.back(), 4u);
}

TEST(ReDialect, MatchesUnicodeClasses) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  std::vector<Case> cases = {
      {"^\\d+$", "٣٤5", true},       // Arabic-Indic digits
      {"^\\d$", "²", false},         // a superscript is not a decimal digit
      {"^\\w+$", "naïve_Σ1", true},  // letters, marks, digits, underscore
      {"^\\w$", "-", false},        {"^\\s+$", "\u3000\u00a0\u0085\t", true},
      {"^\\S$", "\u2028", false},  // a line separator is white space
      {"^[\\W]+$", ", ", true},     {"^[x\\S]+$", "xé", true},
      {"^[^\\W]+$", "wörd", true},
  };
  for (const Case& c : cases) {
    auto d = translate_pattern(c.pattern);
    ASSERT_TRUE(d.has_value()) << c.pattern;
    RE2 re(d->pattern, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.want) << c.pattern << " on " << c.text;
  }
}

// Patterns spliced from pieces the scanner treats specially: every rewrite keeps its
// byte map whole and in the source, never reads past the end, and what the engine is
// given either compiles or is refused with an error, never a crash. Patterns without
// a shorthand or a (?< pass through unchanged.
TEST(ReDialect, RandomPatternsKeepTheirInvariants) {
  const std::vector<std::string_view> pieces = {
      "\\", "\\d", "\\W", "\\s", "\\S", "\\Q", "\\E", "[",   "]", "^",      "[:alpha:]", "(?<",
      "n>", "(",   ")",   "a",   "é",   "-",   "*",   "{2}", "|", "\\p{L}", "=",         "!"};
  std::mt19937 rng(17);
  for (int round = 0; round < 1000; ++round) {
    std::string src;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) src += pieces[rng() % pieces.size()];
    auto d = translate_pattern(src);
    if (!d) continue;
    ASSERT_EQ(d->from.size(), d->pattern.size()) << src;
    for (uint32_t at : d->from) ASSERT_LT(at, std::max<size_t>(src.size(), 1)) << src;
    bool plain = src.find("(?<") == std::string::npos;
    for (char c : std::string_view("dDwWsS")) {
      plain = plain && src.find(std::string("\\") + c) == std::string::npos;
    }
    if (plain) EXPECT_EQ(d->pattern, src);
    RE2 re(d->pattern, RE2::Quiet);
    (void)re.ok();
  }
}

}  // namespace
}  // namespace kelda::stdlib
