/*
 * Guards every read and write of the process environment with one function-local mutex. env_get,
 * the default setters and the snapshot each hold it for their whole step, and EnvLock holds the
 * same mutex around caller code. Default setting only ever writes a variable that is not set yet.
 */
#include "support/env.h"

#include <cstdlib>

extern char** environ;

namespace kelda {
namespace {

std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

bool good_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Expects the mutex held. The getenv check and setenv's overwrite flag of 0 both keep an existing
// value, so false covers both an already set name and a refused one.
bool set_default_locked(std::string_view name, std::string_view value) {
  if (!good_name(name) || value.find('\0') != std::string_view::npos) return false;
  std::string n(name);
  if (std::getenv(n.c_str()) != nullptr) return false;
  return ::setenv(n.c_str(), std::string(value).c_str(), 0) == 0;
}

}  // namespace

EnvLock::EnvLock() : lock_(env_mutex()) {}
EnvLock::~EnvLock() = default;

std::optional<std::string> env_get(std::string_view name) {
  if (!good_name(name)) return std::nullopt;
  std::string n(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_set_default(std::string_view name, std::string_view value) {
  std::lock_guard lock(env_mutex());
  return set_default_locked(name, value);
}

void env_set_defaults(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::lock_guard lock(env_mutex());
  for (const auto& [name, value] : vars) set_default_locked(name, value);
}

std::vector<std::string> env_snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace kelda
