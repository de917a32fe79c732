// `kelda new`: a ready-to-run project directory with its manifest, a hello-world entry
// file, a .gitignore for the environment, the agent primer AGENTS.md with CLAUDE.md
// pointing to it, and on request a Claude Code hook that type-checks after every edit.
// Every text is fixed but the project name in the manifest and the primer's inventory
// of the standard library, which the caller generates from the signature table.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

struct ScaffoldFile {
  std::string_view path;  // relative to the project directory
  std::string text;
};

// The primer with `inventory` between its generated-section markers.
std::string agents_md(std::string_view inventory);

// The files of a new project named `name`, in the order they are written.
std::vector<ScaffoldFile> scaffold_files(std::string_view name, bool claude_hook,
                                         std::string_view inventory);

// Creates the project at the path `name`, printing the outcome to `out` or `err`;
// answers the exit status. Nothing is written when anything exists at that path.
int new_project(const std::string& name, bool claude_hook, std::string_view inventory,
                std::FILE* out, std::FILE* err);

}  // namespace kelda
