// The import organizer: rewrites one source file so that its imports are the ones it
// uses, sorted, as one group at the top, then prints it with the formatter. It is
// syntactic and works on the one file: "used" means a name stands in a position that
// reads a module, whatever the name refers to. The standard-library modules and the
// struct types they add are read from the module registry, which must be filled
// (stdlib::install) before the first call.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "support/symbol.h"
#include "syntax/ast.h"
#include "syntax/diag.h"

namespace kelda {

// The names a file uses, gathered in one walk over its tree (iterative, so long chains
// cost no native stack).
struct Usage {
  // Names standing as the object of a field read or the receiver of a method call.
  std::unordered_set<Symbol> receivers;
  // Type names and struct literal names as written ("util.User" whole).
  std::unordered_set<Symbol> type_names;
  // The module part of qualified type and struct literal names ("util").
  std::unordered_set<Symbol> qualifiers;
  // Every other bare name: variables, functions and modules passed as values.
  std::unordered_set<Symbol> values;
  // The structs the file declares itself.
  std::unordered_set<Symbol> declared_structs;

  void collect(const Program& program);
};

// The name an import binds: a Python module's first component ("torch" for
// "torch.optim"), a file module's stem ("util" for "lib/util.kd"), else the path.
std::string binding_name(const ImportDecl& import);

// The organized and formatted text, or the lexer's or parser's diagnostic unchanged.
std::expected<std::string, Diag> organize_source(std::string_view src);

}  // namespace kelda
