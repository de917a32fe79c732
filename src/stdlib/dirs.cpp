/*
 * Makes a directory and its missing parents with a stack of paths: the requested path is tried
 * first, and each ENOENT pushes its parent, so mkdir runs only as far up as it must.
 */
#include "stdlib/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace kelda::stdlib {

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int make_dirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::vector<std::string> missing{path};
  // For "a/b/c" where only "a" exists: mkdir "a/b/c" fails with ENOENT, so "a/b" is pushed, made
  // and popped, and then "a/b/c" is tried again and made.
  while (!missing.empty()) {
    const std::string& dir = missing.back();
    if (::mkdir(dir.c_str(), 0777) == 0) {
      missing.pop_back();
      continue;
    }
    int err = errno;
    if (err == EEXIST && is_directory(dir.c_str())) {
      missing.pop_back();  // made meanwhile, or there all along
      continue;
    }
    if (err != ENOENT) return err;
    // Trailing slashes are skipped first, so "a/b/" has the parent "a", not "a/b".
    size_t end = dir.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
    if (slash == std::string::npos) return err;  // no parent to make
    std::string parent = dir.substr(0, slash);
    if (parent.empty()) return err;  // the root itself is missing
    missing.push_back(std::move(parent));
  }
  return 0;
}

}  // namespace kelda::stdlib
