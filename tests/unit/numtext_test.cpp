/*
 * Tests the number-to-text and text-to-number helpers. float_text prints doubles in plain
 * positional form with the shortest digits that read back exactly, and has fixed spellings for NaN
 * and the infinities. append_int writes an integer onto the end of a string. parse_int,
 * parse_float and parse_bool trim surrounding white space and return an empty optional for
 * anything they do not accept. Table tests fix the exact outputs. A randomized test checks over
 * random bit patterns that float_text and parse_float round-trip bit for bit and that the printed
 * digits are as short as possible.
 */
#include "lang/numtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kelda {
namespace {

// -0.0 keeps its sign while both NaNs print as plain "NaN". Large values are shortest digits
// padded with zeros: 2^60 is 1152921504606846976, which prints as the 16 shortest digits
// 1152921504606847 followed by three zeros.
TEST(FloatText, Display) {
  struct Case {
    double x;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {3.0, "3"},
      {1.0, "1"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      // Shortest digits padded with zeros, not the exact integer 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-2.2250738585072014e-308, "-0." + std::string(307, '0') + "22250738585072014"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // Streaming c.x names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(float_text(c.x), c.want) << c.x;
}

// Counts significant digits of a positional decimal (leading and trailing zeros aside).
size_t significant_digits(const std::string& s) {
  // Keeps only the digit characters, so signs and the decimal point drop out. For example,
  // "-0.00120" becomes "000120", giving lo 3 and hi 4, so 2 significant digits.
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  size_t lo = d.find_first_not_of('0');
  // An all-zero string such as "0" or "-0" counts as one digit, which matches the single "0" of
  // the scientific mantissa of zero.
  if (lo == std::string::npos) return 1;
  size_t hi = d.find_last_not_of('0');
  return hi - lo + 1;
}

// Checks three things for each value: the text is positional, it reads back to the same bits, and
// it has no more significant digits than the shortest scientific form.
TEST(FloatText, RandomDoublesReadBackWithShortestDigits) {
  // A fixed seed makes every run draw the same 200000 values, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int k = 0; k < 200000; ++k) {
    // Reinterpreting 64 random bits reaches every exponent, subnormals included. NaN and infinity
    // patterns are skipped on the next line because their text cannot round-trip as a finite
    // number.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    std::string text = float_text(x);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // The whole text must be consumed by from_chars, not just a prefix of it.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Comparing bit patterns rather than values separates -0 from +0.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x)) << text;
    // No digit string shorter than the shortest scientific form reads back as x.
    char sci[32];
    // to_chars in scientific format without a precision gives the shortest round-trip digits.
    // Cutting at 'e' leaves the mantissa, so "1.2345e+100" becomes "1.2345", which has 5 digits.
    auto s = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    std::string mantissa(sci, std::find(sci, s.ptr, 'e'));
    // Zeros that pad a positional number are not significant, so equal counts mean float_text used
    // no more digits than the shortest form.
    ASSERT_EQ(significant_digits(text), significant_digits(mantissa)) << text;
    ASSERT_EQ(parse_float(text), x) << text;
  }
}

// append_int appends without clearing out. INT64_MIN is included because its magnitude does not
// fit in a positive int64.
TEST(NumText, AppendInt) {
  std::string out = "n=";
  append_int(out, 0);
  out += ',';
  append_int(out, -42);
  out += ',';
  append_int(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "n=0,-42,-9223372036854775808");
}

// Accepts an optional single sign and ASCII decimal digits surrounded by ASCII or Unicode white
// space. Values just past either end of the int64 range are rejected rather than wrapped.
TEST(NumText, ParseInt) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  std::vector<Case> cases = {
      {"42", 42},
      {"  42 ", 42},
      {"\t\n+7\r", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"\u00a0 12\u3000", 12},  // Unicode white space is trimmed too
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"4.2", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"- 5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
      {"\uff11\uff12", std::nullopt},  // full-width digits are not decimal digits here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.want) << "[" << c.in << "]";
}

// Accepts decimal, exponent, infinity and NaN spellings, the last two case-insensitive. Overflow
// gives a signed infinity and underflow gives zero, while hex forms, suffixes and separators are
// rejected.
TEST(NumText, ParseFloat) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {"  1.25\n", 1.25},
      {"1E-2", 0.01},
      {"2.5e+2", 250.0},
      {"007.5", 7.5},
      {"0.1", 0.1},
      {"5e-324", 5e-324},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"+iNfInItY", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.7976931348623159e308", inf},  // rounds past the largest double
      {"1e-400", 0.0},
      {"0.001e-322", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1,5", std::nullopt},
      {"1f", std::nullopt},
      {"0x1p3", std::nullopt},
      {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"in f", std::nullopt},
      {"1_0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_float(c.in);
    // Presence is checked first, with ASSERT, so *c.want below is only read when a value is
    // expected.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "[" << c.in << "]";
    if (got) {
      // Bit comparison makes "1e-400" give +0 and not -0.
      EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*c.want))
          << "[" << c.in << "] gave " << *got;
    }
  }
  // Underflow keeps the sign, as IEEE rounding does.
  auto neg_zero = parse_float("-1e-400");
  // Only the failure is asserted here, since dereferencing an empty optional on the next line
  // would be undefined.
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(*neg_zero == 0.0 && std::signbit(*neg_zero));
  // NaN never equals itself, so these inputs are checked with isnan rather than the table's bit
  // comparison.
  for (const char* s : {"nan", "NaN", " NAN ", "-nan"}) {
    auto r = parse_float(s);
    ASSERT_TRUE(r) << s;
    EXPECT_TRUE(std::isnan(*r)) << s;
  }
}

// Only the exact lowercase words are accepted, even though surrounding white space is trimmed.
TEST(NumText, ParseBool) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  };
  std::vector<Case> cases = {
      {"true", true},         {"false", false},       {" false\n", false},
      {"True", std::nullopt}, {"TRUE", std::nullopt}, {"1", std::nullopt},
      {"", std::nullopt},     {"yes", std::nullopt},  {"truee", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace kelda
