// Directories as the library's members make them: a path and its missing parents, with
// the system's own error for the first step that fails.
#pragma once

#include <string>

namespace kelda::stdlib {

// Whether the path names a directory, following symbolic links.
bool is_directory(const char* path);
// Creates `path` and its missing parents (bits 0o777 before umask), walking up only as
// far as needed: the errno of the first failure, or 0 (an existing directory included).
int make_dirs(const std::string& path);

}  // namespace kelda::stdlib
