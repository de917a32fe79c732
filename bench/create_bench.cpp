// Time to create an interpreter for a loaded program, as the test runner does once per
// test function: prints the median of many creations for each file given.
//
//   bench_create_bench FILE...
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "interp/resolve.h"
#include "syntax/loader.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  for (int a = 1; a < argc; ++a) {
    auto program = kelda::load(argv[a]);
    if (!program) {
      fmt::print(stderr, "{}: {}\n", argv[a], program.error().display());
      return 1;
    }
    kelda::Resolution res = kelda::resolve(*program);  // made once, shared by every test
    std::vector<double> us;
    for (int i = 0; i < 201; ++i) {
      auto t0 = Clock::now();
      { kelda::Interp in(*program, res); }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + 100, us.end());
    fmt::print("{}: {} declarations, median {:.1f} us per interpreter\n", argv[a],
               program->decls.size(), us[100]);
  }
  return 0;
}
