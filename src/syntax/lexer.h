// The lexer: source text to tokens. `lex` serves compiling; `lex_trivia` also keeps
// the comments and blank lines the formatter must preserve.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/diag.h"
#include "syntax/token.h"

namespace kelda {

struct Comment {
  std::string text;  // everything after "//" up to the line break, without trailing "\r"s
  uint32_t line = 0;
  bool own_line = false;  // no token stood before it on its line
};

struct Trivia {
  std::vector<Comment> comments;
  std::vector<uint32_t> blank_lines;  // ascending
};

struct Lexed {
  std::vector<Spanned> tokens;
  Trivia trivia;
};

// Stops at the first lexical error; the Diag has a span and no file.
std::expected<std::vector<Spanned>, Diag> lex(std::string_view src);
std::expected<Lexed, Diag> lex_trivia(std::string_view src);

}  // namespace kelda
