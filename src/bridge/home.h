// What the embedded runtime needs to know before it starts: a CPython home holding the
// standard library, found by asking interpreters on the PATH and `uv`, and the package
// directories of a virtual environment. Plain processes and files, no Python API, so
// that it can be tested without starting a runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelda::bridge {

// The home of the interpreter `command` (a path, or a name looked up on PATH) when it
// reports exactly `version` and its home passes home_has_stdlib.
std::optional<std::string> find_python_home(const std::string& command, std::string_view version);
// Whether `home`/lib/python{version}/encodings is a directory.
bool home_has_stdlib(std::string_view home, std::string_view version);

struct HomeChoice {
  std::optional<std::string> home;  // none: leave the runtime to its own defaults
  bool warn = false;                // nothing qualified: say so before starting
};
// A preset PYTHONHOME wins without probing (an empty one gives no home). Otherwise the
// first that qualifies of: the base installation `venv` was made from (when one is
// given), "python{version}", "python3", the interpreter named by `uv python find
// {version}`, and `fallback` (the home the toolchain was built against, taken when it
// holds the standard library).
HomeChoice discover_home(std::string_view version, std::string_view fallback,
                         const std::optional<std::string>& venv = std::nullopt);
// The home of the installation a virtual environment was made from, read from its
// pyvenv.cfg without running anything: its `home` (the base interpreter's directory)
// names it, its version must be `version` or a release of it, and the home must pass
// home_has_stdlib. None otherwise.
std::optional<std::string> venv_base_home(const std::string& venv, std::string_view version);
// The text printed when discover_home warns, without the final newline.
std::string no_home_warning(std::string_view version);

// The `site-packages` directories under `venv`/lib/*, in listing order.
std::vector<std::string> venv_site_packages(const std::string& venv);
// The module search path a virtual environment adds: its package directories joined
// with ':', then ':' and `current` (the user's PYTHONPATH, may be null) when that is
// non-empty UTF-8. None when the environment has no package directory.
std::optional<std::string> venv_search_path(const std::string& venv, const char* current);
// Whether `path` is `dir` or lies below it, comparing whole path components.
bool path_within(std::string_view path, std::string_view dir);

}  // namespace kelda::bridge
