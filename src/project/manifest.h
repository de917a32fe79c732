// Projects: the directory holding kelda.toml, its manifest record, and the walk over
// its source files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelda {

// One declared Python package.
struct PyDep {
  std::string version = "*";          // a specifier such as ">=2.1"; "*" means any
  std::optional<std::string> module;  // import name when it differs from the package name
};

struct Project {
  std::filesystem::path root;
  std::string name = "unnamed";
  std::string python = "3.10";
  std::optional<std::string> kelda;
  std::map<std::string, PyDep> py_deps;  // ordered by package name, byte-wise

  // The nearest directory, from `start` (a directory, or a file whose parent is used)
  // upwards, that holds kelda.toml. Relative starts are joined to the working
  // directory; symbolic links are not resolved. Never fails.
  static std::optional<std::filesystem::path> find(const std::filesystem::path& start);
};

// Appends every file under `dir` whose extension is exactly "kd", recursing into
// directories (including links to directories) in the order the system lists them.
// Unreadable directories and entries are skipped silently; the caller sorts.
void collect_rk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace kelda
