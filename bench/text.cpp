// Throughput of the text routines the interpreter calls in hot loops: float display,
// %f, printf format parsing, number parsing and the string methods on ASCII and
// non-ASCII text. Prints nanoseconds per call; run the release build.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lang/numtext.h"
#include "lang/printf.h"
#include "lang/strtext.h"

namespace {

size_t g_sink = 0;  // keeps results observable so the calls are not optimised away

// Times one pass of `reps` calls and prints the mean; there is no best-of, so run it on a quiet
// machine.
template <class F>
void bench(const char* name, int reps, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  // Adding each result to the global sink keeps the call from being removed as having no effect.
  for (int i = 0; i < reps; ++i) g_sink += f(i);
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
  std::printf("%-34s %12.1f ns/call\n", name, ns);
}

// A fixed seed of 7 makes the text identical on every run, so the ASCII and non-ASCII timings can
// be compared.
std::string make_text(bool ascii, size_t words) {
  uint32_t state = 7;
  const char* ascii_words[] = {"alpha", "beta", "gamma", "delta", "kelda", "fn", "x"};
  const char* wide_words[] = {"héllo", "日本語", "straße", "ΣΑΣ", "ünï", "👍", "x"};
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    state = state * 1664525u + 1013904223u;  // a fixed word sequence; quality is irrelevant
    // Takes bits from 16 upward to pick one of the seven words.
    size_t w = (state >> 16) % 7;
    s += ascii ? ascii_words[w] : wide_words[w];
    // The tenth word of every ten ends a line, and words at indices divisible by 3 take ", ": word
    // 0 gets ", ", word 9 gets "\n" (the newline check comes first), word 1 gets a space.
    s += (i % 10 == 9) ? "\n" : (i % 3 == 0 ? ", " : " ");
  }
  return s;
}

}  // namespace

int main() {
  using namespace kelda;
  std::mt19937_64 rng(1);
  std::vector<double> doubles(4096);
  // Seeded with 1, so the same 4,096 values in [-1e6, 1e6) are formatted on every run.
  for (auto& d : doubles) d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);

  bench("float_text (random)", 1'000'000, [&](int i) {
    std::string out;
    // i & 4095 cycles the index through the 4,096 doubles.
    append_float(out, doubles[i & 4095]);
    return out.size();
  });
  bench("float_text (integral)", 1'000'000, [&](int i) {
    std::string out;
    // Integers 0 to 999,999 test the path for floats with no fractional part.
    append_float(out, static_cast<double>(i));
    return out.size();
  });
  bench("append_fixed %f", 1'000'000, [&](int i) {
    std::string out;
    printf_fmt::append_fixed(out, doubles[i & 4095], std::nullopt);
    return out.size();
  });
  bench("printf parse \"%5d: %s=%.2f\\n\"", 1'000'000,
        [&](int) { return printf_fmt::parse("%5d: %s=%.2f\n")->size(); });
  bench("parse_int \" 12345 \"", 1'000'000, [&](int) { return *parse_int(" 12345 "); });
  bench("parse_float \"-1234.5e-3\"", 1'000'000,
        [&](int) { return static_cast<size_t>(*parse_float("-1234.5e-3") < 0); });

  for (bool ascii : {true, false}) {
    std::string text = make_text(ascii, 20000);  // ~130 KB
    std::printf("-- %s text, %zu bytes\n", ascii ? "ASCII" : "non-ASCII", text.size());
    bench("split \", \"", 200, [&](int) { return strtext::split(text, ", ").size(); });
    bench("split \"\" (chars)", 200, [&](int) { return strtext::split(text, "").size(); });
    bench("fields", 200, [&](int) { return strtext::fields(text).size(); });
    bench("lines", 200, [&](int) { return strtext::lines(text).size(); });
    bench("trim", 200, [&](int) { return strtext::trim(text).size(); });
    // "zzz" is in neither word list, so the search always scans the whole text.
    bench("index (missing)", 200, [&](int) { return strtext::index(text, "zzz").has_value(); });
    // "x" is in both word lists, so the replacement has matches to rewrite in both texts.
    bench("replace \"x\" -> \"yy\"", 200,
          [&](int) { return strtext::replace(text, "x", "yy").size(); });
    bench("to_upper", 200, [&](int) { return strtext::to_upper(text).size(); });
    bench("to_lower", 200, [&](int) { return strtext::to_lower(text).size(); });
    bench("repeat x8", 200, [&](int) { return strtext::repeat(text, 8)->size(); });
  }
  // Printing the sink makes every result observable.
  std::printf("(sink %zu)\n", g_sink);
}
