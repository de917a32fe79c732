// The step between loading a program and checking it: a program that imports Python
// inside a project must declare every non-standard module in kelda.toml and pin the
// Python this toolchain embeds; before it runs, the project's environment is brought up
// to date and the embedded runtime is started on it. Programs without Python imports,
// and programs outside a project, pass untouched.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "syntax/ast.h"

namespace kelda {

// Checks `decls` (every file of the loaded program) against the project of `entry`;
// with `run`, also syncs the environment and starts Python on it. Prints only the
// warning about another toolchain pin; every failure is the returned text.
std::expected<void, std::string> provision_py(const std::vector<Decl>& decls,
                                              const std::string& entry, bool run);

}  // namespace kelda
