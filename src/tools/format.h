// The formatter: prints a parsed source file in the one canonical layout. The text is
// regenerated from the tree; what the tree does not hold comes from the lexing pass:
// comments and single blank lines (the trivia), and the positions of braces and of the
// last token on each line, which place blocks and trailing comments. It owns nothing
// beyond one run; the import organizer prints through it too.
//
// The printer walks left-leaning chains (a + b + c, x.f().g[0]) iteratively, so a long
// chain never deepens its native recursion; everything else it recurses into is bounded
// by the parser's nesting limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/ast.h"
#include "syntax/diag.h"
#include "syntax/lexer.h"

namespace kelda {

// A "{" and its matching "}".
struct BracePair {
  Span open;
  Span close;
};

// What the printer reads from the lexing pass besides the tree.
struct Layout {
  Trivia trivia;
  std::vector<BracePair> braces;  // every brace pair, ordered by the opening brace
  // Per line, the column just past its last token that is not a ",": code ending there
  // is the last on its line and may take the line's trailing comment. 0: no token.
  std::vector<uint32_t> code_end;
  std::string shebang;  // a first line starting "#!", without its line end; or empty
};

// One source text lexed once, parsed from those tokens, with its layout.
struct ParsedSource {
  Program program;
  Layout layout;
};

// Lexes `src` with trivia and parses the same tokens; the first lexical or syntax error.
std::expected<ParsedSource, Diag> parse_source(std::string_view src);

// The canonical text of `program`, which must have been parsed from the text `layout`
// was taken from (positions are matched against it). Never fails.
std::string print_program(const Program& program, const Layout& layout);

// The formatted text of a source file, or the lexer's or parser's diagnostic unchanged.
std::expected<std::string, Diag> fmt_source(std::string_view src);
// Formats a program parsed from exactly `src`, lexing `src` again for its layout.
std::expected<std::string, Diag> fmt_program(const Program& program, std::string_view src);

// Literal spellings. A float never uses exponent notation and reads back as the same
// value; a string escapes only tab, line feed, double quote and backslash.
void push_float(std::string& out, double value);
void push_str_lit(std::string& out, std::string_view text);

}  // namespace kelda
