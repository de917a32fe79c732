#include "interp/py_api.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "support/env.h"

namespace kelda {
namespace {

constexpr const char* kModuleName = "kelda_py.so";

// The bridge takes the process's environment lock from its host (support/env.h), like
// every other function it shares with the toolchain. Naming one of them here links
// them into each executable that can load the bridge, whether it uses them or not.
[[gnu::used]] const void* const kHostEnvForBridge = reinterpret_cast<const void*>(&env_get);
constexpr const char* kEntry = "kelda_py_api";

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::expected<const PyApi*, std::string> find_and_load() {
  std::string exe = self_exe();
  std::vector<std::string> tried = py_module_candidates(exe);
  for (const std::string& path : tried) {
    if (::access(path.c_str(), F_OK) == 0) return load_py_api(path);
  }
  return std::unexpected(fmt::format("cannot load the python bridge: {} not found at {}",
                                     kModuleName, fmt::join(tried, " or ")));
}

}  // namespace

std::vector<std::string> py_module_candidates(const std::string& exe) {
  std::string dir = exe.substr(0, exe.rfind('/') + 1);
  if (dir.empty()) dir = "./";
  return {dir + "../lib/kelda/" + kModuleName, dir + kModuleName};
}

std::expected<const PyApi*, std::string> load_py_api(const std::string& path) {
  // Global, so that Python's own extension modules, which are not linked against
  // libpython, find its symbols when Python loads them.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    return std::unexpected(fmt::format("cannot load the python bridge: {}", ::dlerror()));
  }
  auto entry = reinterpret_cast<const PyApi* (*)()>(::dlsym(lib, kEntry));
  if (entry == nullptr) {
    return std::unexpected(fmt::format("cannot load the python bridge: {}", ::dlerror()));
  }
  const PyApi* api = entry();
  if (api == nullptr || api->size != sizeof(PyApi)) {
    return std::unexpected(
        fmt::format("cannot load the python bridge: {} was built for another kelda", path));
  }
  return api;
}

const std::expected<const PyApi*, std::string>& py_api() {
  static const std::expected<const PyApi*, std::string> loaded = find_and_load();
  return loaded;
}

}  // namespace kelda
