/*
 * Finds the running executable's path through /proc/self/exe and derives the two module paths to
 * try beside it.
 */
#include "support/loadable.h"

#include <unistd.h>

#include <climits>

namespace kelda {

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> loadable_candidates(const std::string& exe, std::string_view file) {
  // With no slash, rfind's npos plus one wraps to 0, leaving dir empty, hence "./".
  std::string dir = exe.substr(0, exe.rfind('/') + 1);
  if (dir.empty()) dir = "./";
  return {dir + "../lib/kelda/" + std::string(file), dir + std::string(file)};
}

}  // namespace kelda
