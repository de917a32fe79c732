/*
 * Maps each token kind to the spelling shown for it, and compares tokens by kind and, for kinds
 * that carry a payload, by that payload.
 */
#include "syntax/token.h"

#include <array>

namespace kelda {
namespace {

// Indexed by the numeric value of Tok, so entries must stay in the enum's order.
constexpr std::array<std::string_view, kTokKinds> kSpellings = {
    "identifier",
    "int literal",
    "float literal",
    "string literal",
    "fn",
    "struct",
    "import",
    "py",
    "return",
    "if",
    "else",
    "for",
    "range",
    "break",
    "continue",
    "check",
    "with",
    "none",
    "true",
    "false",
    "(",
    ")",
    "{",
    "}",
    "[",
    "]",
    ",",
    ".",
    ":",
    ":=",
    "=",
    "==",
    "!=",
    "<",
    "<=",
    ">",
    ">=",
    "+",
    "-",
    "*",
    "/",
    "%",
    "@",
    "&&",
    "||",
    "!",
    "?",
    "newline",
};

}  // namespace

std::string_view spelling(Tok kind) {
  return kSpellings[static_cast<size_t>(kind)];
}

bool Token::operator==(const Token& o) const {
  if (kind != o.kind) return false;
  // Other kinds carry no payload, so only the kind decides; with ==, a float 0.0 equals -0.0 and
  // NaN equals nothing.
  if (kind == Tok::Ident || kind == Tok::StringLiteral) return text == o.text;
  if (kind == Tok::IntLiteral) return int_value == o.int_value;
  if (kind == Tok::FloatLiteral) return float_value == o.float_value;
  return true;
}

}  // namespace kelda
