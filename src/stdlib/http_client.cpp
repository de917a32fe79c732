#include "stdlib/http_client.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <expected>

#include "support/loadable.h"

namespace kelda::stdlib {
namespace {

constexpr const char* kModuleName = "kelda_http.so";

std::expected<const HttpApi*, std::string> load() {
  std::vector<std::string> tried = loadable_candidates(self_exe(), kModuleName);
  for (const std::string& path : tried) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::unexpected(fmt::format("cannot load {}", ::dlerror()));
    auto entry = reinterpret_cast<const HttpApi* (*)()>(::dlsym(lib, "kelda_http_api"));
    const HttpApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->size != sizeof(HttpApi)) {
      return std::unexpected(fmt::format("{} was built for another kelda", path));
    }
    return api;
  }
  return std::unexpected(
      fmt::format("{} not found at {}", kModuleName, fmt::join(tried, " or ")));
}

}  // namespace

std::optional<HttpFailure> http_exchange(const HttpRequest& req, const HttpLimits& limits,
                                         HttpResponse& resp,
                                         const std::function<bool(std::string_view)>& on_line) {
  static const std::expected<const HttpApi*, std::string> api = load();
  if (!api) return HttpFailure{fmt::format("cannot load the http client: {}", api.error())};
  return (*api)->exchange(req, limits, resp, on_line);
}

}  // namespace kelda::stdlib
