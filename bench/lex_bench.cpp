// Lexer throughput on a generated 10 MB source of ordinary code. Prints MB/s.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "syntax/lexer.h"

// Every run lexes the same source, so the best of five times shows the lexer's speed with the
// least noise from the machine.
int main() {
  std::string src;
  // A format template: "{}" becomes the unit's index so each function has its own name, and "{{"
  // and "}}" stay as literal braces.
  const char* unit =
      "// accumulate the weighted totals of one batch\n"
      "fn total_{}(items []Item, scale float) (float, error?) {{\n"
      "    sum := 0.0\n"
      "    for i, it := range items {{\n"
      "        if it.weight >= 0.5 && i % 3 != 0 {{\n"
      "            sum = sum + it.weight * scale // trailing note\n"
      "        }} else {{\n"
      "            print(\"skipping item\\t\", it.name, 12345)\n"
      "        }}\n"
      "    }}\n"
      "    return sum, none\n"
      "}}\n\n";
  // Appends whole units until the source reaches 10,000,000 bytes, so the last unit can take it
  // past that by up to one unit's length.
  for (int i = 0; src.size() < 10 * 1000 * 1000; ++i) src += fmt::format(fmt::runtime(unit), i);
  double best = 1e9;
  size_t tokens = 0;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kelda::lex(src);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      fmt::print(stderr, "lex failed: {}\n", r.error().display());
      return 1;
    }
    // The token count is the same on every run, so keeping the last one is enough.
    tokens = r->size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  // Megabytes here are decimal (1e6 bytes), the same unit as the 10 * 1000 * 1000 target.
  double mb = static_cast<double>(src.size()) / 1e6;
  fmt::print("lex: {:.1f} MB, {} tokens, best of 5: {:.1f} ms, {:.0f} MB/s\n", mb, tokens,
             best * 1e3, mb / best);
}
