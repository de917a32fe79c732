// Projects: the directory holding kelda.toml, the manifest record read from it and
// written back, the fingerprint that ties kelda.lock to the manifest's dependency
// section, and the walk over a project's source files. Owns no state; every operation
// reads or writes the project's files when called.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

// One declared Python package.
struct PyDep {
  std::string version = "*";          // a specifier such as ">=2.1"; "*" means any
  std::optional<std::string> module;  // import name when it differs from the package name

  // What a newly added dependency starts as: any version, module named like the package.
  static PyDep any() { return {}; }
  bool operator==(const PyDep&) const = default;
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

  // Reads <root>/kelda.toml. Values of the wrong type read as their defaults; tables
  // and keys the manifest does not define are ignored. The error names the manifest
  // path, then the system's or the TOML parser's message.
  static std::expected<Project, std::string> load(const std::filesystem::path& root);

  // Writes this record to <root>/kelda.toml. An existing manifest is edited in place
  // (edit_manifest), keeping what a person wrote; a missing one is written afresh
  // (manifest_text). The file is replaced whole or not at all, and a manifest that is a
  // symbolic link stays one. Errors: "serialize kelda.toml: {}" when the text cannot be
  // made, "write kelda.toml: {}" with the system's message.
  std::expected<void, std::string> save() const;

  bool operator==(const Project&) const = default;
};

// A fresh manifest: [project] with kelda (when pinned), name and python, then, when
// there is a dependency, [py-deps] with one line per package in name order: the version
// string, or an inline table { module = ..., version = ... } when the package names its
// module. Fails only on text that is not valid UTF-8, which TOML cannot hold.
std::expected<std::string, std::string> manifest_text(const Project& project);

// The manifest `text` changed to read as `project` and otherwise left as written:
// comments, layout, key order and keys and tables the record does not hold all stay.
// Changed values are replaced where they are written, removed keys are cut with their
// line, new keys join their table (a new dependency before the first that sorts after
// it), and a missing table is added at the end. Fails when `text` is not TOML or the
// edit would not read back as `project`.
std::expected<std::string, std::string> edit_manifest(std::string_view text,
                                                      const Project& project);

// The resolver's input: "name" or "name<version>" per dependency, each ending in "\n".
std::string requirement_lines(const Project& project);

// "# kelda-manifest: N", N fingerprinting the Python pin and the requirement lines only.
std::string manifest_stamp(const Project& project);

// SipHash-1-3 with a zero key over the bytes of `text` followed by one 0xFF byte. Stable
// across runs and machines: it is stored in kelda.lock and .kelda/synced.
uint64_t cheap_hash(std::string_view text);

// <root>/.kelda/venv, the project's Python virtual environment.
std::filesystem::path venv(const Project& project);

// Appends every file under `dir` whose extension is exactly "kd", recursing into
// directories (including links to directories) in the order the system lists them.
// Unreadable directories and entries are skipped silently; the caller sorts.
void collect_rk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace kelda
