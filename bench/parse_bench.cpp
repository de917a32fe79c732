// Front-end throughput: parsing a generated 100,000-line program (time, and the heap the
// finished tree holds), and loading chains of files that import each other (100, 200,
// 400 files) to show loading is linear.
//
//   bench_parse_bench [lines]
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/loader.h"
#include "syntax/parser.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelda::load;
using kelda::parse;

namespace {

// One function of 20 lines mixing the common statement and expression forms.
void emit_function(std::string& out, int i) {
  // The index in the name makes every generated function distinct; the body is exactly 20 lines,
  // which generate counts on when it adds functions in batches.
  out += fmt::format("fn work{}(xs []int, cfg Config, scale float) (int, error?) {{\n", i);
  out += "  total := 0\n";
  out += "  names := map[str]int{\"a\": 1, \"b\": 2}\n";
  out += "  for j, x := range xs {\n";
  out += "    if x % 2 == 0 && j < cfg.limit {\n";
  out += "      total = total + x * 3 - j\n";
  out += "    } else if x > 100 {\n";
  out += "      return 0, error.new(sprintf(\"too big: %d\", x))\n";
  out += "    } else {\n";
  out += "      names[str(x)] = len(xs[0:j])\n";
  out += "    }\n";
  out += "  }\n";
  out += "  p := Point{x: float(total) * scale, y: -1.5, tags: []str{\"k\", cfg.name}}\n";
  out += "  f := fn(v int) int { return v + 1 }\n";
  // Mixes a fallible call (check) with a named argument, so both forms are parsed on every
  // function.
  out += "  n := check helper(f(total), p.x, label: \"run\")\n";
  out += "  for total > 0 {\n";
  out += "    total = total / 2\n";
  out += "  }\n";
  out += "  return n + total, none\n";
  out += "}\n";
}

// Writes a 15-line header (imports and two structs), then adds batches of 50 functions (1,000
// lines) until the count reaches `lines`. With the default of 100,000, 99 batches give 99,015
// lines, so a 100th batch is added and the result is 100,015 lines.
std::string generate(int lines) {
  std::string out = "import (\n  \"error\"\n  py \"numpy\"\n)\n\n";
  out += "struct Point {\n  x float, y float\n  tags []str\n}\n\n";
  out += "struct Config {\n  limit int\n  name str\n}\n\n";
  int i = 0;
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    std::string fn;
    for (int k = 0; k < 50; ++k) emit_function(fn, i++);
    out += fn;
  }
  return out;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void bench_parse(int lines) {
  std::string src = generate(lines);
  long n_lines = std::count(src.begin(), src.end(), '\n');
  std::vector<double> times;
  // Each tree is dropped at the end of its iteration, so every run starts from the same heap
  // state.
  for (int run = 0; run < 7; ++run) {
    auto t = Clock::now();
    auto prog = parse(src);
    double ms = ms_since(t);
    if (!prog) {
      fmt::print("parse failed: {}\n", prog.error().display());
      exit(1);
    }
    times.push_back(ms);
  }
  std::vector<double> lex_times;
  // Lexing alone, timed the same way, shows how much of the parse time the lexer takes; the tokens
  // are dropped unchecked.
  for (int run = 0; run < 7; ++run) {
    auto t = Clock::now();
    auto toks = kelda::lex(src);
    lex_times.push_back(ms_since(t));
  }
  // Symbols are interned by now, so the growth in heap use is the tree alone.
  size_t before = mallinfo2().uordblks;
  // The tree must stay alive until the second heap reading below, or the growth would be lost.
  auto kept = parse(src);
  // uordblks is the bytes the allocator has handed out and not freed; dividing by 1 << 20 gives
  // MiB.
  double tree_mb = static_cast<double>(mallinfo2().uordblks - before) / (1 << 20);
  std::sort(times.begin(), times.end());
  std::sort(lex_times.begin(), lex_times.end());
  // With seven sorted runs, index 3 is the fourth time, the true median.
  double median = times[times.size() / 2];
  // Lines per millisecond divided by 1000 is millions of lines per second: 100,015 lines in 50 ms
  // is 2,000 lines/ms, printed as 2.00.
  fmt::print(
      "parse: {} lines, {} bytes: median {:.1f} ms (lexing {:.1f} ms), best {:.1f} ms, "
      "{:.2f} M lines/s, tree {:.1f} MiB\n",
      n_lines, src.size(), median, lex_times[lex_times.size() / 2], times.front(),
      n_lines / median / 1000.0, tree_mb);
}

// main.kd imports m0.kd, m{i} imports m{i+1}.kd; each module has a few functions that
// call into the next one.
double bench_chain(const fs::path& dir, int files) {
  // Empties the directory first so that only this chain's modules are in it.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    std::string text;
    // The last module imports nothing, which ends the chain.
    if (i + 1 < files) text += fmt::format("import \"m{}.kd\"\n\n", i + 1);
    for (int k = 0; k < 5; ++k) {
      // Each F{k} calls the local helper and then the same-numbered F in the next module, so every
      // import is used by real calls.
      text += fmt::format("fn F{}(x int) int {{\n  y := helper(x) + {}\n", k, k);
      text +=
          i + 1 < files ? fmt::format("  return m{}.F{}(y)\n}}\n", i + 1, k) : "  return y\n}\n";
    }
    text += "fn helper(x int) int {\n  return x * 2\n}\n";
    std::ofstream(dir / fmt::format("m{}.kd", i)) << text;
  }
  // The entry file reaches the chain only through its import of m0.kd, so loading it must follow
  // all `files` imports.
  std::ofstream(dir / "main.kd") << "import \"m0.kd\"\n\nfn main() {\n  print(m0.F0(1))\n}\n";
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    auto t = Clock::now();
    // The files are written once and loaded seven times; the median of those loads is returned.
    auto prog = load((dir / "main.kd").string());
    double ms = ms_since(t);
    if (!prog) {
      fmt::print("load failed: {}\n", prog.error().display());
      exit(1);
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? atoi(argv[1]) : 100000;
  bench_parse(lines);

  std::string tmpl = (fs::temp_directory_path() / "kelda-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl in place, so after it succeeds tmpl names the new
  // directory.
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  fs::path root(tmpl);
  for (int files : {100, 200, 400}) {
    // Each chain length gets its own subdirectory under the one temporary root, which is removed
    // at the end.
    double ms = bench_chain(root / fmt::format("chain{}", files), files);
    // Microseconds per file = ms * 1000 / files; this stays flat across 100, 200 and 400 files
    // when loading is linear.
    fmt::print("load chain: {} files: median {:.2f} ms, {:.1f} us per file\n", files, ms,
               ms * 1000.0 / files);
  }
  fs::remove_all(root);
  return 0;
}
