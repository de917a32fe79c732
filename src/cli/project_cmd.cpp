/*
 * Builds the standard-library inventory text that new projects receive and runs the new and py add
 * commands, each returning an exit status. The inventory needs the modules installed first, so
 * stdlib_inventory calls stdlib::install before looking any module up. py_add_command finds the
 * project from the current directory, loads its manifest and hands the package to py_add.
 */
#include "cli/project_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "lang/modules.h"
#include "project/manifest.h"
#include "project/provision.h"
#include "project/scaffold.h"
#include "stdlib/install.h"
#include "support/text.h"

namespace kelda {

std::string stdlib_inventory() {
  stdlib::install();
  // The order the primer teaches them in: errors first, then by how often programs
  // reach for them.
  static constexpr std::string_view kOrder[] = {"error", "math", "file", "ctx",   "test", "http",
                                                "gpu",   "time", "os",   "regex", "flag", "proc"};
  std::string text =
      "Builtins: `print`, `printf`, `sprintf`, `len`, `charcode`, `char`, `append`, `clone`\n"
      "(spec chapter 14; str, list, and map methods in 14.9).\n\n"
      "Modules (plain `import \"name\"`, spec chapter 15):\n\n";
  std::vector<std::string_view> modules(std::begin(kOrder), std::end(kOrder));
  // A module added to the library without a place above still shows, at the end.
  for (std::string_view m : std_module_names()) {
    if (std::find(modules.begin(), modules.end(), m) == modules.end()) modules.push_back(m);
  }
  for (std::string_view m : modules) {
    const ModuleDecl* decl = find_module(m);
    // A name with no installed declaration is skipped rather than listed as empty.
    if (decl == nullptr) continue;
    std::vector<std::string_view> names;
    for (const auto& [name, member] : decl->members) names.push_back(name.view());
    // Members are sorted by name, so the order within each bullet does not depend on the
    // declaration's member order.
    std::sort(names.begin(), names.end());
    text += fmt::format("- `{}`: {}\n", m, fmt::join(names, ", "));
  }
  return text;
}

int new_command(const std::string& name, bool claude_hook) {
  return new_project(name, claude_hook, stdlib_inventory(), stdout, stderr);
}

int py_add_command(const std::string& package, const std::optional<std::string>& module) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    fmt::print(stderr, "error: cannot read cwd: {}\n", os_error_text(ec.value()));
    return 1;
  }
  auto root = Project::find(cwd);
  if (!root) {
    fmt::print(stderr, "error: no kelda.toml found; run: kelda new <name>\n");
    return 1;
  }
  auto project = Project::load(*root);
  if (!project) {
    fmt::print(stderr, "error: {}\n", project.error());
    return 1;
  }
  if (auto added = py_add(*project, package, module, "uv"); !added) {
    fmt::print(stderr, "error: {}\n", added.error());
    return 1;
  }
  // Success prints one line to stdout and returns 0; every failure above prints an error and
  // returns 1.
  fmt::print("added {}; lock and env updated\n", package);
  return 0;
}

}  // namespace kelda
