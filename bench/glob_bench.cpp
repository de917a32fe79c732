// Glob walk over generated trees of growing size (files spread over nested
// directories, with a link back to the top in every tenth directory). Prints the time
// per path for each size, which stays flat when the walk is linear.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "stdlib/glob.h"

namespace fs = std::filesystem;

namespace {

// `files` files, 50 per directory, directories nested four deep in fan-outs of 8.
void build_tree(const fs::path& root, int files) {
  int dirs = (files + 49) / 50;
  for (int d = 0; d < dirs; ++d) {
    fs::path dir = root / fmt::format("a{}", d % 8) / fmt::format("b{}", d / 8 % 8) /
                   fmt::format("c{}", d / 64 % 8) / fmt::format("d{}", d / 512);
    fs::create_directories(dir);
    if (d % 10 == 0) fs::create_directory_symlink(root, dir / "top");
    for (int f = 0; f < 50 && d * 50 + f < files; ++f) {
      std::ofstream(dir / fmt::format("f{}.{}", f, f % 2 == 0 ? "kd" : "txt"));
    }
  }
}

double seconds_for(const std::string& pattern, size_t& found) {
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kelda::glob_paths(pattern);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      fmt::print(stderr, "glob {}: {}\n", pattern, r.error());
      exit(1);
    }
    found = r->size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kelda-glob-bench-XXXXXX").string();
  fs::path base = ::mkdtemp(tmpl.data());
  for (int files : {25000, 50000, 100000}) {
    fs::path root = base / fmt::format("t{}", files);
    build_tree(root, files);
    fs::current_path(root);
    for (const char* pattern : {"**/*.kd", "*/*/*/*/f1?.KD", "**"}) {
      size_t found = 0;
      double s = seconds_for(pattern, found);
      fmt::print(
          "glob {:>15} over {:>6} files: {:>7} paths, best of 3: {:7.1f} ms, {:.2f} us/file\n",
          pattern, files, found, s * 1e3, s * 1e6 / files);
    }
  }
  fs::current_path(base.parent_path());
  fs::remove_all(base);
}
