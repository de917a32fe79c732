/*
 * Checks the printf-style formatter one function at a time. parse splits a format into literal and
 * verb pieces or returns a typed error, and verb_arg says which argument kind each verb takes.
 * append_fixed, append_quoted and pad_left write text into a string the caller owns. Each test
 * compares text against a table of cases.
 */
#include "lang/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelda::printf_fmt {
namespace {

// Compact rendering of parsed pieces: literals in brackets, verbs as %width.precision verb.
std::string show(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (const auto* l = std::get_if<Lit>(&p)) {
      out += '[';
      out += l->text;
      out += ']';
    } else {
      const auto& v = std::get<Verb>(p);
      out += '%';
      out += std::to_string(v.width);
      if (v.precision) {
        out += '.';
        out += std::to_string(*v.precision);
      }
      // Verbs below 0x80 print as their own character; any other code point prints as U+ and its
      // value in decimal, so é (0xE9) shows as U+233.
      if (v.verb < 0x80) {
        out.push_back(static_cast<char>(v.verb));
      } else {
        out += "U+";
        out += std::to_string(static_cast<uint32_t>(v.verb));
      }
    }
  }
  return out;
}

TEST(PrintfParse, Pieces) {
  struct Case {
    std::string format;
    std::string want;
  };
  // Leading zeros are absorbed into the width, so %05d is width 5 with no padding flag. The
  // character after the number is the verb whatever it is: in %-5d the '-' is the verb and 5d is
  // literal, and in %.. the second dot is the verb. A dot with no digits, as in %.f, gives no
  // precision, unlike %.0f.
  std::vector<Case> cases = {
      {"", ""},
      {"plain", "[plain]"},
      {"100%%", "[100%]"},
      {"%%", "[%]"},
      {"a%%b%%c", "[a%b%c]"},
      {"%d", "%0d"},
      {"x=%d, y=%s!", "[x=]%0d[, y=]%0s[!]"},
      {"%5.2f", "%5.2f"},
      {"%05d", "%5d"},
      {"%-5d", "%0-[5d]"},
      {"%.f", "%0f"},
      {"%.0f", "%0.0f"},
      {"%3.q", "%3q"},
      {"%d%d", "%0d%0d"},
      {"%%%d%%", "[%]%0d[%]"},
      {"é%vü", "[é]%0v[ü]"},
      {"%é", "%0U+233"},
      {"%..", "%0."},
      {"%1048576d", "%1048576d"},
      {"%.1048576f", "%0.1048576f"},
      {"%0000000000000000000000007d", "%7d"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.format);
    ASSERT_TRUE(r.has_value()) << c.format << ": " << r.error().msg("printf");
    EXPECT_EQ(show(*r), c.want) << c.format;
  }
}

TEST(PrintfParse, Errors) {
  struct Case {
    std::string format;
    FmtError::Kind want;
  };
  // Widths and precisions above 1048576 are refused, including 2^64+1, which must not come back as
  // 1. %5.1048577 also ends inside a verb but reports the precision, so the limit is checked while
  // the digits are read.
  std::vector<Case> cases = {
      {"100%", FmtError::Kind::EndsInVerb},
      {"%", FmtError::Kind::EndsInVerb},
      {"%5", FmtError::Kind::EndsInVerb},
      {"%5.", FmtError::Kind::EndsInVerb},
      {"%.", FmtError::Kind::EndsInVerb},
      {"%5.3", FmtError::Kind::EndsInVerb},
      {"%d %", FmtError::Kind::EndsInVerb},
      {"%1048577d", FmtError::Kind::WidthTooLarge},
      {"%99999999999999999999999999d", FmtError::Kind::WidthTooLarge},
      {"%18446744073709551617d", FmtError::Kind::WidthTooLarge},
      {"%.1048577f", FmtError::Kind::PrecisionTooLarge},
      {"%.99999999999999999999999999f", FmtError::Kind::PrecisionTooLarge},
      {"%5.1048577", FmtError::Kind::PrecisionTooLarge},
  };
  for (const auto& c : cases) {
    auto r = parse(c.format);
    ASSERT_FALSE(r.has_value()) << c.format;
    EXPECT_EQ(r.error().kind, c.want) << c.format;
  }
}

TEST(PrintfParse, ErrorTexts) {
  // msg puts the given function name and a colon before the fixed text for each kind.
  EXPECT_EQ(FmtError{FmtError::Kind::EndsInVerb}.msg("printf"),
            "printf: format ends inside a verb");
  EXPECT_EQ(FmtError{FmtError::Kind::WidthTooLarge}.msg("printf"), "printf: width too large");
  EXPECT_EQ(FmtError{FmtError::Kind::PrecisionTooLarge}.msg("sprintf"),
            "sprintf: precision too large");
}

TEST(PrintfVerbs, ArgumentKinds) {
  EXPECT_EQ(verb_arg('d'), VerbArg::Int);
  EXPECT_EQ(verb_arg('f'), VerbArg::Float);
  EXPECT_EQ(verb_arg('s'), VerbArg::Str);
  EXPECT_EQ(verb_arg('q'), VerbArg::Str);
  EXPECT_EQ(verb_arg('t'), VerbArg::Bool);
  EXPECT_EQ(verb_arg('v'), VerbArg::Any);
  // Only d, f, s, q, t and v take an argument; case matters, so D is no verb.
  for (char32_t c : {U'x', U'D', U'e', U'g', U'%', U'-', U'5', U'\u00e9', U'\0'})
    EXPECT_EQ(verb_arg(c), std::nullopt) << static_cast<uint32_t>(c);
}

TEST(PrintfVerbs, Fixed) {
  struct Case {
    double x;
    std::optional<size_t> precision;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Digits come from the exact binary value rounded half to even: 2.675 is stored just below and
  // gives 2.67, while 0.125 and 0.375 are exact ties that go to 0.12 and 0.38. With no precision,
  // six digits are written; negative zero keeps its sign and NaN drops it.
  std::vector<Case> cases = {
      {3.14159, std::nullopt, "3.141590"},
      {2.675, 2, "2.67"},  // the double lies just below 2.675
      {2.5, 0, "2"},       // ties go to even
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.0, 3, "2.000"},
      {-1234.5678, 3, "-1234.568"},
      {-0.0, std::nullopt, "-0.000000"},
      {-0.0, 0, "-0"},
      {-0.001, 2, "-0.00"},
      {1e-7, std::nullopt, "0.000000"},
      {0.1, 20, "0.10000000000000000555"},
      {1e21, 0, "1000000000000000000000"},
      {1e23, 0, "99999999999999991611392"},  // the exact binary value, not the literal
      {std::nan(""), 2, "NaN"},
      {-std::nan(""), std::nullopt, "NaN"},
      {inf, 3, "inf"},
      {-inf, std::nullopt, "-inf"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    append_fixed(out, c.x, c.precision);
    EXPECT_EQ(out, "<" + c.want) << c.x << " precision " << c.precision.value_or(99);
  }
}

TEST(PrintfVerbs, FixedLargePrecisions) {
  // The smallest subnormal has exactly 1074 digits after the point, ending in ...625.
  std::string exact;
  append_fixed(exact, 5e-324, 1074);
  ASSERT_EQ(exact.size(), 2u + 1074u);
  // 5e-324 is 2^-1074, so its first nonzero digit is the 324th after the point, and the string is
  // 0. plus 1074 digits.
  EXPECT_EQ(exact.substr(0, 2 + 323 + 16), "0." + std::string(323, '0') + "4940656458412465");
  EXPECT_TRUE(exact.ends_with("7544565229087538682506419718265533447265625"));

  // Precisions past the exact digits must add only zeros and leave the exact digits unchanged.
  for (size_t p : {size_t{1100}, size_t{65535}, kMaxPrecision}) {
    std::string out;
    append_fixed(out, 5e-324, p);
    ASSERT_EQ(out.size(), 2 + p) << p;
    EXPECT_EQ(out.substr(0, exact.size()), exact) << p;
    EXPECT_EQ(out.find_first_not_of('0', exact.size()), std::string::npos) << p;
  }
  std::string big;
  append_fixed(big, -1.7976931348623157e308, 65535);
  // The largest double has 309 integer digits, so the size is the sign, 309 digits, the point and
  // 65535 fraction digits.
  EXPECT_EQ(big.size(), 1 + 309 + 1 + 65535u);
  EXPECT_TRUE(big.starts_with("-17976931348623157081452742373170435679807056752584499659891747"));
}

TEST(PrintfVerbs, Quoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\nb", R"("a\nb")"},
      {"t\tr\rz", R"("t\tr\rz")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {R"(back\slash "quoted" it's)", R"("back\\slash \"quoted\" it's")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"e\u0301", R"("e\u{301}")"},            // combining acute accent
      {"\u0915\u0903", "\"\u0915\\u{903}\""},  // a spacing combining mark
      {"\u20dd", R"("\u{20dd}")"},             // an enclosing mark
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"\u0085", R"("\u{85}")"},
      {"héllo 日本 👍", R"("héllo 日本 👍")"},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    append_quoted(out, c.in);
    EXPECT_EQ(out, "x=" + c.want) << c.in;
  }
}

TEST(PrintfVerbs, PadLeftCountsCharacters) {
  struct Case {
    std::string prefix;
    std::string text;
    size_t width;
    std::string want;
  };
  // Width is counted in code points of the text from start onward, and the spaces go in at start,
  // after any prefix.
  std::vector<Case> cases = {
      {"", "42", 5, "   42"},
      {"", "12345", 2, "12345"},
      {"", "12345", 5, "12345"},
      {"", "", 3, "   "},
      {"", "x", 0, "x"},
      {"", "héllo", 6, " héllo"},  // 5 characters in 6 bytes
      {"", "日本", 3, " 日本"},
      {"ab", "cd", 4, "ab  cd"},  // only the text after `start` is measured
  };
  for (const auto& c : cases) {
    std::string out = c.prefix + c.text;
    pad_left(out, c.prefix.size(), c.width);
    EXPECT_EQ(out, c.want) << c.text << " width " << c.width;
  }
}

}  // namespace
}  // namespace kelda::printf_fmt
