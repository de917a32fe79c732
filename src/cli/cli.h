// The `kelda` command line: the grammar (declared once with CLI11), entry-file
// resolution and dispatch to the subsystems. `kd FILE ARGS...` is `kelda run FILE ARGS...`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelda {

// Runs the command line `args` (without the program name); returns the exit status.
int kelda_main(std::vector<std::string> args);

// The entry file of `run` and `check`: the file given, else the project's src/main.kd.
std::expected<std::string, std::string> resolve_entry(const std::optional<std::string>& file);

}  // namespace kelda
