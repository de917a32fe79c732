// The `kelda` command line: the grammar (declared once with CLI11), entry-file
// resolution and dispatch to the subsystems. `kd FILE ARGS...` is `kelda run FILE ARGS...`.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelda {

// Runs the command line `args` (without the program name); returns the exit status.
int kelda_main(std::vector<std::string> args);

// The entry file of `run` and `check`: the file given, else the project's src/main.kd.
std::expected<std::string, std::string> resolve_entry(const std::optional<std::string>& file);

// `kelda test PATHS... [--jobs N]`: runs the test files, printing results to `out` and
// command failures to `err`; returns the exit status. `jobs` 0 means one per hardware
// thread.
int test_command(const std::vector<std::string>& paths, unsigned jobs, std::FILE* out,
                 std::FILE* err);

}  // namespace kelda
