// The token set of the language. The binary operators occupy the consecutive kinds
// EqEq..OrOr; the parser maps them to operators by their offset from EqEq.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "syntax/diag.h"

namespace kelda {

enum class Tok : uint8_t {
  Ident,
  IntLiteral,
  FloatLiteral,
  StringLiteral,
  KwFn,
  KwStruct,
  KwImport,
  KwPy,
  KwReturn,
  KwIf,
  KwElse,
  KwFor,
  KwRange,
  KwBreak,
  KwContinue,
  KwCheck,
  KwWith,
  KwNone,
  KwTrue,
  KwFalse,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Dot,
  Colon,
  ColonEq,
  Equal,
  EqEq,
  NotEq,
  Less,
  LessEq,
  Greater,
  GreaterEq,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  At,
  AndAnd,
  OrOr,
  Bang,
  Question,
  Newline,
};

inline constexpr int kTokKinds = static_cast<int>(Tok::Newline) + 1;
static_assert(kTokKinds == 48);

// The fixed spelling of a bare kind ("fn", "(", ...); "identifier", "int literal",
// "float literal", "string literal" and "newline" for the others.
std::string_view spelling(Tok kind);

struct Token {
  Tok kind = Tok::Newline;
  std::string text;  // Ident and StringLiteral payload (string contents with escapes resolved)
  int64_t int_value = 0;
  double float_value = 0;

  static Token bare(Tok k) { return Token{k, {}, 0, 0}; }
  // Kinds equal and, for payload kinds, payloads equal (floats numerically).
  bool operator==(const Token& o) const;
};

// A token with the span of its first character. A token never spans lines, so its end
// is the column just past its last character on the same line.
struct Spanned {
  Token tok;
  Span span;
  uint32_t end_col = 0;

  Span end() const { return Span{span.line, end_col}; }
};

}  // namespace kelda
