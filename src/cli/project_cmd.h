// The project commands: `kelda new` and `kelda py add`, with the primer's inventory of
// the standard library generated from the one signature table.
#pragma once

#include <optional>
#include <string>

namespace kelda {

// The builtins line and one bullet per module listing its members in name order.
std::string stdlib_inventory();

int new_command(const std::string& name, bool claude_hook);
int py_add_command(const std::string& package, const std::optional<std::string>& module);

}  // namespace kelda
