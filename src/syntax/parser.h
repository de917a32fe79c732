// The parser: the tokens of one source file to a Program. Hand-written recursive
// descent with precedence climbing, line-break aware, and no error recovery: the first
// syntax error is the result. It never sets Diag::file; the loader does.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "syntax/ast.h"
#include "syntax/diag.h"
#include "syntax/token.h"

namespace kelda {

// Brackets of every kind (parentheses, argument lists, indexes, literals, blocks, the
// brackets of types) and prefix operators nested deeper than this fail with "expression
// too deeply nested". Chains (a + b + ..., x.f().g[0] ...) are not nesting: they are
// parsed in loops and may be as long as the source.
inline constexpr int kMaxNesting = 256;

// Lexes and parses one source text. A lexical error is returned as the lexer gave it.
// Nodes are numbered from zero; the Program's `ids` holds the counts.
std::expected<Program, Diag> parse(std::string_view src);
// The same, numbering nodes on from `ids`, which is advanced past them (also on failure),
// so that several sources numbered in turn form one program.
std::expected<Program, Diag> parse(std::string_view src, NodeIds& ids);
// Parses tokens already lexed, for a caller that also wants what the same lexing pass
// kept (lex_trivia), numbering nodes from zero.
std::expected<Program, Diag> parse_tokens(std::vector<Spanned> toks);

}  // namespace kelda
