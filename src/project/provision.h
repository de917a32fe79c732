// A project's Python environment, derived from its manifest in two steps: the resolver
// `uv` turns the declared packages into kelda.lock (stamped with the manifest's
// fingerprint), and installs that lock into .kelda/venv (recorded by .kelda/synced).
// Each step is redone only when its source changed, so the unchanged case reads three
// small files and starts no process. Processes of one project that bring the
// environment up to date at the same time take turns on an exclusive lock of
// .kelda/lock. Nothing here prints; every failure is an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/manifest.h"

namespace kelda {

using Done = std::expected<void, std::string>;

// Runs `tool` (looked up on PATH) with `args` in `root`, feeding it `input` when given
// (else the null device), and answers its standard output. Never through a shell.
std::expected<std::string, std::string> uv(const std::filesystem::path& root,
                                           const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::optional<std::string_view> input);

// Resolves the dependencies into kelda.lock, or deletes the lock when there are none.
// A failed resolution leaves the old lock as it was.
Done compile_lock(const Project& project, const std::string& tool);

// Brings kelda.lock and .kelda/venv up to date with the manifest, holding the
// project's provisioning lock.
Done ensure_env(const Project& project, const std::string& tool);

// Declares `package` (an existing entry keeps its version), sets its module when one is
// given, saves the manifest, resolves the lock anew and syncs the environment. When the
// resolution fails, the manifest is put back as it was.
Done py_add(Project& project, const std::string& package, const std::optional<std::string>& module,
            const std::string& tool);

}  // namespace kelda
