// Checker throughput on a generated program of 50,000 lines: structs, functions with
// loops, narrowing, closures, maps, method calls and fallible calls. Prints the best of
// five checking times and lines per second (parsing is not timed). Then the same for
// chains of structs each holding the next by value, 10,000 and 100,000 long: the time
// per struct stays flat when the recursive-struct search is linear.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "check/checker.h"
#include "stdlib/install.h"
#include "syntax/parser.h"

namespace {

const char* kUnit =
    "struct Item{0} {{\n"
    "    name str\n"
    "    weight float\n"
    "    tags []str\n"
    "    next Item{0}?\n"
    "}}\n"
    "\n"
    "fn score_{0}(items []Item{0}, scale float) (float, error?) {{\n"
    "    total := 0.0\n"
    "    for i, it := range items {{\n"
    "        if it.weight >= 0.5 && i % 3 != 0 {{\n"
    "            total = total + it.weight * scale\n"
    "        }} else if it.tags.contains(\"skip\") {{\n"
    "            continue\n"
    "        }}\n"
    "        names := it.tags.map(fn(t) {{ t.to_upper() }})\n"
    "        print(names.join(\",\"), len(it.name))\n"
    "    }}\n"
    "    heavy := items.filter(fn(x) {{ x.weight > 1.0 }})\n"
    "    if len(heavy) == 0 {{\n"
    "        return 0.0, error.new(\"empty\")\n"
    "    }}\n"
    "    m := map[str]int{{\"a\": 1}}\n"
    "    m[\"b\"] = len(heavy)\n"
    "    n := m[\"a\"]\n"
    "    if n != none {{\n"
    "        total = total + float(n)\n"
    "    }}\n"
    "    return total, none\n"
    "}}\n"
    "\n"
    "fn run_{0}() (error?) {{\n"
    "    items := []Item{0}{{}}\n"
    "    items = append(items, Item{0}{{name: \"x\", weight: 1.5, tags: [\"a\"], next: none}})\n"
    "    s := check score_{0}(items, 2.0)\n"
    "    printf(\"%s %f\\n\", \"score\", s)\n"
    "    return none\n"
    "}}\n"
    "\n";

// Best of five checking times of `src`, in seconds; negative after printing why when it
// does not parse or reports something other than `diags` diagnostics.
double best_check(const std::string& src, size_t diags) {
  auto program = kelda::parse(src);
  if (!program) {
    fmt::print(stderr, "parse failed: {}\n", program.error().display());
    return -1;
  }
  double best = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = kelda::check_with(*program, false);
    auto t1 = std::chrono::steady_clock::now();
    if (got.size() != diags) {
      fmt::print(stderr, "{} diagnostics, want {}\n", got.size(), diags);
      return -1;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// Struct chains: open (no cycle) and closed into a ring (every struct reported).
int struct_chains() {
  for (int n : {10000, 100000}) {
    std::string src;
    for (int i = 0; i + 1 < n; ++i) src += fmt::format("struct S{} {{ next S{} }}\n", i, i + 1);
    for (bool ring : {false, true}) {
      std::string last = ring ? "next S0" : "end int";
      double t = best_check(src + fmt::format("struct S{} {{ {} }}\n", n - 1, last),
                            ring ? static_cast<size_t>(n) : 0);
      if (t < 0) return 1;
      fmt::print("check: {} structs by value{}, best of 5: {:.1f} ms, {:.2f} us/struct\n", n,
                 ring ? " in a ring" : "", t * 1e3, t * 1e6 / n);
    }
  }
  return 0;
}

}  // namespace

int main() {
  kelda::stdlib::install();
  std::string src = "fn main() {\n}\n\n";
  size_t lines = 3;
  for (int i = 0; lines < 50000; ++i) {
    std::string unit = fmt::format(fmt::runtime(kUnit), i);
    for (char c : unit) lines += c == '\n';
    src += unit;
  }
  auto program = kelda::parse(src);
  if (!program) {
    fmt::print(stderr, "parse failed: {}\n", program.error().display());
    return 1;
  }
  double best = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto diags = kelda::check_with(*program, true);
    auto t1 = std::chrono::steady_clock::now();
    if (!diags.empty()) {
      fmt::print(stderr, "unexpected diagnostic: {}\n", diags[0].display());
      return 1;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  fmt::print("check: {} lines, best of 5: {:.1f} ms, {:.0f} lines/s\n", lines, best * 1e3,
             static_cast<double>(lines) / best);
  return struct_chains();
}
