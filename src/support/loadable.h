// Where the modules the toolchain loads at run time (the Python bridge, the http
// client) lie: beside the executable in a build tree, in ../lib/kelda once installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelda {

// The running executable's path, empty when it cannot be read.
std::string self_exe();
// The paths to try for the module file `file` of the executable `exe`, in order.
std::vector<std::string> loadable_candidates(const std::string& exe, std::string_view file);

}  // namespace kelda
