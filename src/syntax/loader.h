// The module loader: reads, parses and joins every file of a program into one Program.
// Files imported with `import "x.kd"` are loaded once each, depth first, and their
// top-level names are qualified with the module name ("util.Train"), so later stages
// see one flat program in dependency-first order. Every declaration is stamped with the
// name of its file.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/ast.h"
#include "syntax/diag.h"

namespace kelda {

// The entry file and everything it imports. Parse errors carry the file name; the
// loader's own errors carry neither file nor span, except that importing a file whose
// module name is one of `reserved` (the standard library's) is reported at the import.
std::expected<Program, Diag> load(const std::string& entry,
                                  std::span<const std::string_view> reserved = {});

// "{module}.{name}": how a member of a file module is named after loading.
std::string qualified(std::string_view module, std::string_view name);

// Qualifies the top-level names of one module file wherever they are used, except
// where a parameter, a `:=` name, a range name or a literal's parameter shadows them.
void rename_module(std::vector<Decl>& decls, std::string_view module);

// True for a non-Python import whose path names a source file ("util.kd").
bool is_file_import(const ImportDecl& d);

}  // namespace kelda
