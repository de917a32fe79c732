// The process environment, owned here: every read and write of it the toolchain makes
// goes through these functions under one process-wide lock. setenv may move the
// table that getenv, a child's spawn and the C library's time-zone code read, and test
// workers, reader threads and Python threads run beside the thread that writes, so an
// unguarded read can see freed memory.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelda {

// Held around C library calls that read the environment themselves (tzset, a spawn
// that passes `environ`); the functions below take it, so never call them while
// holding it.
class EnvLock {
 public:
  EnvLock();
  ~EnvLock();
  EnvLock(const EnvLock&) = delete;
  EnvLock& operator=(const EnvLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The variable's value; none when it is unset or `name` cannot be a variable name
// (empty, or holding "=" or a NUL).
std::optional<std::string> env_get(std::string_view name);
// Sets the variable unless it is set already; false when it was set, or when the name
// or value cannot be stored (a bad name, a NUL in the value).
bool env_set_default(std::string_view name, std::string_view value);
// Each (name, value) pair of `vars` in turn, as env_set_default, under one hold of
// the lock.
void env_set_defaults(const std::vector<std::pair<std::string, std::string>>& vars);
// A copy of the whole environment as "NAME=value" texts, in the table's order.
std::vector<std::string> env_snapshot();

}  // namespace kelda
