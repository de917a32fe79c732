// Throughput of the rewrite commands: `kelda fmt --check` and `kelda imports --check`
// over a generated tree of source files (by default 1,000 files of 500 lines each), as
// whole runs of the real executable, in lines per second; then the same work in this
// process split into its stages (lexing with trivia, parsing, printing, organizing).
// The files are written already formatted and organized, so the checks read, transform
// and compare every file and find nothing to report.
//
//   bench_fmt_bench [--kelda PATH] [--files N] [--lines-per-file N] [--runs N] [--keep DIR]
//
// --keep writes the tree to DIR and leaves it there (for profiling the command).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stdlib/install.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "tools/format.h"
#include "tools/imports.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One function of about 25 lines mixing the common forms, with comments and blank lines.
void emit_function(std::string& out, int i) {
  out += fmt::format("// work{} folds the list into a total.\n", i);
  out += fmt::format("fn work{}(xs []int, cfg Config, scale float) (int, error?) {{\n", i);
  out += "    total := 0  // running sum\n";
  out += "    names := map[str]int{\"a\": 1, \"b\": 2}\n";
  out += "\n";
  out += "    for j, x := range xs {\n";
  out += "        if x % 2 == 0 && j < cfg.limit {\n";
  out += "            total = total + x * 3 - j\n";
  out += "        } else if x > 100 {\n";
  out += "            return 0, error.new(sprintf(\"too big: %d\", x))\n";
  out += "        } else {\n";
  out += "            names[str(x)] = len(xs[0:j])\n";
  out += "        }\n";
  out += "    }\n";
  out += "    // Build the point.\n";
  out += "    p := Point{x: float(total) * scale, y: -1.5, tags: []str{\"k\", cfg.name}}\n";
  out += "    f := fn(v int) int { return v + 1 }\n";
  out += "    n := check helper(f(total), p.x, math.sqrt(scale), label: \"run\")\n";
  out += "    args := os.args()\n";
  out += "    for total > 0 {\n";
  out += "        total = total / 2\n";
  out += "    }\n";
  out += "    return n + total + len(args), none\n";
  out += "}\n\n";
}

std::string generate_file(int file, int lines) {
  std::string out = fmt::format("// Generated module {}.\n\n", file);
  out += "import (\n    \"math\"\n    \"os\"\n)\n\n";
  out += "struct Point {\n    x float\n    y float\n    tags []str\n}\n\n";
  out += "struct Config {\n    limit int\n    name str\n}\n\n";
  int i = 0;
  while (std::count(out.begin(), out.end(), '\n') + 25 <= lines) emit_function(out, i++);
  for (long n = std::count(out.begin(), out.end(), '\n'); n < lines; ++n) out += "// end\n";
  return out;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  double wall = 0;
  double cpu = 0;  // user and system time of the command
};

// Runs the command and times it; exits the benchmark when it fails.
Timing time_command(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Timing t;
  t.wall = seconds_since(start);
  auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  t.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed (status {})\n", argv[1], status);
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kelda = KELDA_BIN;
  int files = 1000, lines_per_file = 500, runs = 5;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--kelda") kelda = argv[i + 1];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--lines-per-file") lines_per_file = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--keep") keep = argv[i + 1];
  }
  kelda::stdlib::install();

  fs::path dir = !keep.empty()
                     ? fs::path(keep)
                     : fs::temp_directory_path() / fmt::format("kelda-fmt-bench-{}", getpid());
  fs::remove_all(dir);
  std::vector<std::string> texts;
  long total_lines = 0;
  for (int f = 0; f < files; ++f) {
    auto text = kelda::organize_source(generate_file(f, lines_per_file));
    if (!text) {
      fmt::print(stderr, "generated file does not parse: {}\n", text.error().display());
      return 1;
    }
    fs::path p = dir / fmt::format("pkg{}", f % 20) / fmt::format("mod{}.kd", f);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << *text;
    total_lines += std::count(text->begin(), text->end(), '\n');
    texts.push_back(std::move(*text));
  }
  fmt::print("tree: {} files, {} lines, in {}\n", files, total_lines, dir.string());

  for (std::string cmd : {"fmt", "imports"}) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
      Timing t = time_command({kelda, cmd, "--check", dir});
      wall.push_back(t.wall);
      cpu.push_back(t.cpu);
    }
    double w = median(wall), c = median(cpu);
    fmt::print(
        "kelda {} --check, median of {}: wall {:.3f} s = {:.2f} M lines/s; cpu {:.3f} s = {:.2f} "
        "M lines/s\n",
        cmd, runs, w, total_lines / w / 1e6, c, total_lines / c / 1e6);
  }

  // The same work in this process, stage by stage (best of the runs).
  auto stage = [&](const char* name, auto&& work) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
      auto start = Clock::now();
      for (const std::string& t : texts) work(t);
      best = std::min(best, seconds_since(start));
    }
    fmt::print("  {:<24} {:.3f} s  {:.2f} M lines/s\n", name, best, total_lines / best / 1e6);
  };
  fmt::print("in process, best of {}:\n", runs);
  stage("lex_trivia", [](const std::string& t) { (void)kelda::lex_trivia(t); });
  stage("parse", [](const std::string& t) { (void)kelda::parse(t); });
  stage("parse_source (both)", [](const std::string& t) { (void)kelda::parse_source(t); });
  stage("fmt_source", [](const std::string& t) { (void)kelda::fmt_source(t); });
  stage("organize_source", [](const std::string& t) { (void)kelda::organize_source(t); });
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
