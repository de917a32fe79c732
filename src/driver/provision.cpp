/*
 * Gates a loaded program's Python imports against its project before checking. Declared package
 * names and import roots are compared after `normalized`. The order is: collect `import py` paths,
 * and pass if there are none or no project is found. Then load the manifest, warn on a different
 * kelda pin, and fail on a different Python pin. For a run with declared dependencies or a lock
 * file, sync the environment and start Python on it. Finally, every import root must be declared
 * or be a module of Python's standard library. The `bridge` lambda loads the Python API only when
 * one of these steps needs it.
 */
#include "driver/provision.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "interp/py_api.h"
#include "project/manifest.h"
#include "project/provision.h"
#include "support/text.h"
#include "support/version.h"

namespace kelda {
namespace {

// Package and module names compare with "-" and "_" alike and case folded.
std::string normalized(std::string_view name) {
  // Only ASCII letters are folded: "Foo-Bar" becomes "foo_bar".
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool lock_exists(const Project& p) {
  struct stat st {};
  // Any successful stat counts, whatever kind of entry the lock path is.
  return ::stat((p.root / "kelda.lock").c_str(), &st) == 0;
}

}  // namespace

std::expected<void, std::string> provision_py(const std::vector<Decl>& decls,
                                              const std::string& entry, bool run) {
  std::vector<const std::string*> imports;
  for (const Decl& d : decls) {
    if (const auto* imp = std::get_if<ImportDecl>(&d); imp != nullptr && imp->py) {
      // Pointers into `decls`, which must outlive this call.
      imports.push_back(&imp->path);
    }
  }
  if (imports.empty()) return {};
  auto root = Project::find(entry);
  if (!root) return {};
  auto project = Project::load(*root);
  if (!project) return std::unexpected(project.error());
  const Project& p = *project;
  // A different kelda pin only warns; a different Python pin below fails.
  if (p.kelda && *p.kelda != kVersion) {
    fmt::print(stderr,
               "warning: project was built against kelda {}; this is {} (update the kelda pin in "
               "kelda.toml after verifying)\n",
               *p.kelda, kVersion);
  }
  if (p.python != embedded_python()) {
    return std::unexpected(fmt::format(
        "project pins python {} but this kelda embeds {}; set python = {} in kelda.toml and rerun "
        "kelda py add",
        p.python, embedded_python(), quote_str(embedded_python())));
  }
  const PyApi* api = nullptr;
  // `api` is set only after a successful load, so a failed load is tried again on the next call.
  auto bridge = [&api]() -> std::expected<const PyApi*, std::string> {
    if (api == nullptr) {
      const auto& loaded = py_api();
      if (!loaded) return std::unexpected(loaded.error());
      api = *loaded;
    }
    return api;
  };
  if (run && (!p.py_deps.empty() || lock_exists(p))) {
    // An environment failure is returned as it is.
    if (auto env = ensure_env(p, "uv"); !env) return env;
    auto b = bridge();
    if (!b) return std::unexpected(b.error());
    (*b)->init(venv(p).string());
  }
  std::vector<std::string> declared;
  declared.reserve(p.py_deps.size());
  for (const auto& [name, dep] : p.py_deps)
    declared.push_back(normalized(dep.module.value_or(name)));
  for (const std::string* path : imports) {
    // "numpy.linalg" gives "numpy"; a path without a dot is used whole.
    std::string_view top = std::string_view(*path).substr(0, path->find('.'));
    std::string key = normalized(top);
    bool found = false;
    for (const std::string& d : declared) found = found || d == key;
    if (found) continue;
    auto b = bridge();
    // If the bridge cannot load, the standard-library test is not made and the import is reported
    // as undeclared.
    if (b && (*b)->is_stdlib(top)) continue;
    return std::unexpected(fmt::format(
        "import py {}: not declared in kelda.toml; run: kelda py add {}", quote_str(*path), top));
  }
  return {};
}

}  // namespace kelda
