// The lexer on arbitrary text: both entry points must agree, and every token must lie
// inside the text, in order.
#include "syntax/lexer.h"

#include <cstdlib>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src;
  if (!kelda::fuzz::as_text(data, size, src)) return -1;
  auto toks = kelda::lex(src);
  auto with_trivia = kelda::lex_trivia(src);
  if (toks.has_value() != with_trivia.has_value()) std::abort();
  if (!toks) {
    if (toks.error().display() != with_trivia.error().display()) std::abort();
    return 0;
  }
  if (toks->size() != with_trivia->tokens.size()) std::abort();
  uint32_t lines = 1;
  for (char c : src) lines += c == '\n';
  kelda::Span prev{0, 0};
  for (size_t i = 0; i < toks->size(); ++i) {
    const kelda::Spanned& t = (*toks)[i];
    if (!(t.tok == with_trivia->tokens[i].tok)) std::abort();
    kelda::Span s = t.span;
    if (s.line < 1 || s.line > lines || s.col < 1) std::abort();
    if (s.line < prev.line || (s.line == prev.line && s.col <= prev.col)) std::abort();
    prev = s;
  }
  return 0;
}
