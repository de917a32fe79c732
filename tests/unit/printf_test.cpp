#include "interp/printf.h"

#include <gtest/gtest.h>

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
  std::vector<Case> cases = {
      {"100%", FmtError::EndsInVerb},
      {"%", FmtError::EndsInVerb},
      {"%5", FmtError::EndsInVerb},
      {"%5.", FmtError::EndsInVerb},
      {"%.", FmtError::EndsInVerb},
      {"%5.3", FmtError::EndsInVerb},
      {"%d %", FmtError::EndsInVerb},
      {"%1048577d", FmtError::WidthTooLarge},
      {"%99999999999999999999999999d", FmtError::WidthTooLarge},
      {"%18446744073709551617d", FmtError::WidthTooLarge},
      {"%.1048577f", FmtError::PrecisionTooLarge},
      {"%.99999999999999999999999999f", FmtError::PrecisionTooLarge},
      {"%5.1048577", FmtError::PrecisionTooLarge},
  };
  for (const auto& c : cases) {
    auto r = parse(c.format);
    ASSERT_FALSE(r.has_value()) << c.format;
    EXPECT_EQ(r.error().kind, c.want) << c.format;
  }
}

TEST(PrintfParse, ErrorTexts) {
  EXPECT_EQ(FmtError{FmtError::EndsInVerb}.msg("printf"), "printf: format ends inside a verb");
  EXPECT_EQ(FmtError{FmtError::WidthTooLarge}.msg("printf"), "printf: width too large");
  EXPECT_EQ(FmtError{FmtError::PrecisionTooLarge}.msg("sprintf"), "sprintf: precision too large");
}

}  // namespace
}  // namespace kelda::printf_fmt
