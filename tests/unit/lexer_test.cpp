/*
 * Tests the lexer through its public results. A compact rendering of token streams is compared
 * with expected strings, and spans and token ends are checked as line:column counted in
 * characters. Error messages are checked with their positions, along with comment and blank-line
 * trivia, token and diagnostic equality and printing. A seeded random byte run checks that any
 * input yields either tokens or one positioned diagnostic, and one very long line checks token
 * count and column.
 */
#include "syntax/lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelda {
namespace {

// Compact rendering of a token stream: kinds by spelling, payloads in brackets.
std::string render(const std::vector<Spanned>& toks) {
  std::string out;
  for (const auto& s : toks) {
    if (!out.empty()) out += ' ';
    const Token& t = s.tok;
    if (t.kind == Tok::Ident) {
      out += "id(" + t.text + ")";
    } else if (t.kind == Tok::IntLiteral) {
      out += "int(" + std::to_string(t.int_value) + ")";
    } else if (t.kind == Tok::FloatLiteral) {
      // std::to_string prints six decimals, so 1.5 renders as float(1.500000).
      out += "float(" + std::to_string(t.float_value) + ")";
    } else if (t.kind == Tok::StringLiteral) {
      out += "str(" + t.text + ")";
    } else if (t.kind == Tok::Newline) {
      out += "NL";
    } else {
      // Keywords and punctuation render as their spelling, so their cases read like source.
      out += spelling(t.kind);
    }
  }
  return out;
}

struct LexCase {
  std::string src;
  std::string want;
};

TEST(Lexer, TokenStreams) {
  // Runs of blank and comment lines give one NL, with none at the start and one at the end. A
  // shebang is dropped only on the first line. CRLF is one line break. "-5" is a minus and an int,
  // and leading zeros are dropped.
  std::vector<LexCase> cases = {
      {"a\n\n\n// c\nb", "id(a) NL id(b)"},
      {"}", "}"},
      {"x := 1.5", "id(x) := float(1.500000)"},
      {"x=1", "id(x) = int(1)"},
      {"1.x", "int(1) . id(x)"},
      {"-5", "- int(5)"},
      {"9223372036854775807", "int(9223372036854775807)"},
      {"\"a\\tb\\\"c\\\\\\n\"", "str(a\tb\"c\\\n)"},
      {"fn struct import py return if else for range break continue check with none true false",
       "fn struct import py return if else for range break continue check with none true false"},
      {"( ) { } [ ] , . : := = == != < <= > >= + - * / % @ && || ! ?",
       "( ) { } [ ] , . : := = == != < <= > >= + - * / % @ && || ! ?"},
      {"Fn int map main", "id(Fn) id(int) id(map) id(main)"},
      {"#!/usr/bin/env kd\nx", "id(x)"},
      {"#!only", ""},
      {"\n\nx\n", "id(x) NL"},
      {"a // trailing\n", "id(a) NL"},
      {"007", "int(7)"},
      {"\"é ü\"", "str(é ü)"},
      {"a\r\nb", "id(a) NL id(b)"},
  };
  for (const auto& c : cases) {
    auto r = lex(c.src);
    ASSERT_TRUE(r.has_value()) << c.src << ": " << r.error().display();
    EXPECT_EQ(render(*r), c.want) << c.src;
  }
}

TEST(Lexer, Spans) {
  auto r = lex("#!x\nab  \"é \"cd\n  x");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& s : *r) got.push_back(to_string(s.span));
  // "ab" at 2:1, the string at 2:5, "cd" 4 characters later, the line break, "x".
  EXPECT_EQ(got, (std::vector<std::string>{"2:1", "2:5", "2:9", "2:11", "3:3"}));
}

TEST(Lexer, TokenEnds) {
  // Each token ends just past its last character, counted in characters as written.
  auto r = lex("a1 := \"\u00e9\\n\" && 007 <= 10.50 || !x?\n");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& s : *r) got.push_back(to_string(s.span) + "-" + to_string(s.end()));
  EXPECT_EQ(got, (std::vector<std::string>{"1:1-1:3", "1:4-1:6", "1:7-1:12", "1:13-1:15",
                                           "1:16-1:19", "1:20-1:22", "1:23-1:28", "1:29-1:31",
                                           "1:32-1:33", "1:33-1:34", "1:34-1:35", "1:35-1:36"}));
}

TEST(Lexer, Errors) {
  std::vector<LexCase> cases = {
      {"x := \"abc", "1:6: unterminated string"},
      {"x := \"ab\nc\"", "1:6: unterminated string"},
      {"\"a\\rb\"", "1:5: bad escape"},
      {"\"a\\\nb\"", "2:1: bad escape"},
      {"\"a\\", "1:4: bad escape"},
      {"\"\\é\"", "1:4: bad escape"},
      {"9223372036854775808", "1:1: int too large"},
      {"  99999999999999999999999", "1:3: int too large"},
      {"a & b", "1:3: expected &&"},
      {"a | b", "1:3: expected ||"},
      {"a;", "1:2: unexpected character ';'"},
      {"'", "1:1: unexpected character '\\''"},
      {"x # y", "1:3: unexpected character '#'"},
      {"\x1b", "1:1: unexpected character '\\u{1b}'"},
      {"é", "1:1: unexpected character 'é'"},
      {"\\", "1:1: unexpected character '\\\\'"},
      {std::string("a\0b", 3), "1:2: unexpected character '\\0'"},
      {"\xe2\x80\x8b", "1:1: unexpected character '\\u{200b}'"},
  };
  for (const auto& c : cases) {
    auto r = lex(c.src);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().display(), c.want) << c.src;
    EXPECT_FALSE(r.error().file.has_value());
  }
}

TEST(Lexer, Trivia) {
  auto r = lex_trivia("x := 1 // one\n\n// two\ny := 2\n  \t\n");
  ASSERT_TRUE(r.has_value());
  const auto& t = r->trivia;
  ASSERT_EQ(t.comments.size(), 2u);
  EXPECT_EQ(t.comments[0].text, " one");
  EXPECT_EQ(t.comments[0].line, 1u);
  EXPECT_FALSE(t.comments[0].own_line);
  EXPECT_EQ(t.comments[1].text, " two");
  EXPECT_EQ(t.comments[1].line, 3u);
  EXPECT_TRUE(t.comments[1].own_line);
  EXPECT_EQ(t.blank_lines, (std::vector<uint32_t>{2, 5}));
}

TEST(Lexer, TokenEquality) {
  // Floats compare numerically, so 0.0 and -0.0 are equal tokens.
  Token a{Tok::FloatLiteral, {}, 0, 0.0};
  Token b{Tok::FloatLiteral, {}, 0, -0.0};
  EXPECT_EQ(a, b);  // floats compare numerically
  EXPECT_NE((Token{Tok::Ident, "a", 0, 0}), (Token{Tok::Ident, "b", 0, 0}));
  EXPECT_EQ(Token::bare(Tok::Comma), Token::bare(Tok::Comma));
}

TEST(Diag, PrintedForms) {
  // A missing file drops the name and colon, and a missing span drops the line:column.
  EXPECT_EQ((Diag{"m", "a.kd", Span{3, 5}}).display(), "a.kd:3:5: m");
  EXPECT_EQ((Diag{"m", "a.kd", std::nullopt}).display(), "a.kd: m");
  EXPECT_EQ((Diag{"m", std::nullopt, Span{3, 5}}).display(), "3:5: m");
  EXPECT_EQ((Diag{"m", std::nullopt, std::nullopt}).display(), "m");
}

}  // namespace
}  // namespace kelda

namespace kelda {
namespace {

// Arbitrary bytes give tokens or one diagnostic inside the text, never a crash.
TEST(Lexer, ArbitraryBytes) {
  // A fixed seed makes the xorshift sequence, and so every generated input, the same on each run.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  // The alphabet includes token characters, invalid UTF-8 lead bytes and the two bytes of é. About
  // a quarter of the characters are fully random bytes.
  const std::string alphabet = "ab_09 \t\r\n\"\\/.:=<>!&|(){}[]#;'\x80\xc3\xa9\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string src;
    size_t len = next() % 40;
    for (size_t k = 0; k < len; ++k) {
      src +=
          (next() % 4 == 0) ? static_cast<char>(next() % 256) : alphabet[next() % alphabet.size()];
    }
    auto r = lex(src);
    if (!r) {
      ASSERT_TRUE(r.error().span.has_value());
      EXPECT_GE(r.error().span->line, 1u);
      EXPECT_LE(r.error().span->line,
                static_cast<uint32_t>(std::count(src.begin(), src.end(), '\n') + 2));
    }
  }
}

TEST(Lexer, OneHugeLine) {
  // Each "abc + 12 " gives three tokens and no line break, so 200000 repeats give 600000 tokens.
  // The last "12" starts at 199999 * 9 + 7 = 1799998.
  std::string src;
  for (int i = 0; i < 200000; ++i) src += "abc + 12 ";
  auto r = lex(src);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 600000u);
  EXPECT_EQ(r->back().span, (Span{1, 1799998}));
}

}  // namespace
}  // namespace kelda
