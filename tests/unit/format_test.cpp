// The formatter and the import organizer. Before/after pairs live in tests/format/<tool>/
// (<case>.kd in, <case>.want out, or "error: ..." for input that does not parse); each
// pair is a test of its own, and its output must also be a fixed point. With
// KELDA_UPDATE_FORMAT=1 in the environment the .want files are rewritten, for review.
// The properties over the whole corpus and its mutants are fmt_fuzz's (tests/fuzz).
#include "tools/format.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/rewrite.h"
#include "stdlib/install.h"
#include "syntax/parser.h"
#include "tools/imports.h"

namespace fs = std::filesystem;

namespace kelda {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The expected output's path is not stored: it is `input` with its extension replaced by ".want".
struct PairCase {
  std::string tool;  // "fmt" or "imports"
  fs::path input;
};

// Gathers every .kd file under each tool's directory. The error_code overload means a missing
// directory yields no cases instead of throwing, which CasesArePresent catches. Sorting by path
// fixes the test order, since directory_iterator gives no order.
std::vector<PairCase> pair_cases() {
  std::vector<PairCase> out;
  for (std::string tool : {"fmt", "imports"}) {
    fs::path dir = fs::path(KELDA_FORMAT_CASES) / tool;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".kd") out.push_back(PairCase{tool, e.path()});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PairCase& a, const PairCase& b) { return a.input < b.input; });
  return out;
}

class FormatPairs : public testing::TestWithParam<PairCase> {
 protected:
  // Runs once, before any case of the suite is transformed.
  static void SetUpTestSuite() { stdlib::install(); }
};

TEST_P(FormatPairs, MatchesWant) {
  const PairCase& c = GetParam();
  Transform transform = c.tool == "fmt" ? fmt_source : organize_source;
  auto out = transform(slurp(c.input));
  // A parse failure becomes the text "error: <message>" plus a newline. Failing inputs are
  // therefore checked against their .want file just like formatted ones.
  std::string got = out ? *out : "error: " + out.error().display() + "\n";
  fs::path want_path = fs::path(c.input).replace_extension(".want");
  // In update mode the .want file is written before it is read back, so the comparison below then
  // holds by construction.
  if (std::getenv("KELDA_UPDATE_FORMAT") != nullptr) std::ofstream(want_path) << got;
  ASSERT_TRUE(fs::exists(want_path)) << want_path << " is missing";
  EXPECT_EQ(got, slurp(want_path));
  // Only successful output is checked for being a fixed point: transforming it a second time must
  // give the same text.
  if (out) {
    auto again = transform(*out);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *out) << "not a fixed point";
  }
}

// Each case is named tool, underscore, file stem, so a file case.kd under fmt runs as fmt_case.
INSTANTIATE_TEST_SUITE_P(Cases, FormatPairs, testing::ValuesIn(pair_cases()),
                         [](const testing::TestParamInfo<PairCase>& info) {
                           return info.param.tool + "_" + info.param.input.stem().string();
                         });

// Without this check, an empty or misplaced case directory would silently produce no parameterized
// tests at all.
TEST(FormatPairs, CasesArePresent) {
  auto cases = pair_cases();
  auto count = [&](std::string_view tool) {
    return std::count_if(cases.begin(), cases.end(),
                         [&](const PairCase& c) { return c.tool == tool; });
  };
  EXPECT_GE(count("fmt"), 15);
  EXPECT_GE(count("imports"), 15);
}

TEST(PushFloat, ShortestPositionalOrExactExpansion) {
  struct Case {
    double value;
    std::string text;
  };
  // No exponent form appears: 0.0001 prints in short form, 0.0000001 prints its full exact binary
  // expansion, and 5e-324 prints "0.", then 323 zeros, then "5".
  const Case cases[] = {
      {0.0, "0.0"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {3.0, "3.0"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {0.0000001, "0.0000000999999999999999954748111825886258685613938723690807819366455078125"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    std::string out;
    push_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

// Round trip through the parser: the literal, found at decls[0], body[0], in the Define's value,
// must equal v exactly, including the largest double, subnormals and infinity.
TEST(PushFloat, ReadsBackAsTheSameValue) {
  for (double v : {1e300, 1.7976931348623157e308, 2.2250738585072014e-308, 1e-310, 123.456,
                   std::numeric_limits<double>::infinity()}) {
    std::string src = "fn f() {\n    x := ";
    push_float(src, v);
    src += "\n}\n";
    auto p = parse(src);
    ASSERT_TRUE(p.has_value()) << src;
    const auto& define = std::get<Define>(std::get<FnDecl>(p->decls[0]).body[0].kind);
    EXPECT_EQ(std::get<FloatLit>(define.value.kind).value, v) << src;
  }
}

TEST(PushStrLit, EscapesOnlyFourCharacters) {
  std::string out;
  push_str_lit(out, "a\tb\nc\"d\\e\rf\x01g\u00e9");
  // Only tab, newline, double quote and backslash are escaped. The carriage return, the 0x01 byte
  // and the UTF-8 é are copied raw.
  EXPECT_EQ(out, "\"a\\tb\\nc\\\"d\\\\e\rf\x01g\u00e9\"");
}

TEST(PathOrder, ComparesComponentByComponent) {
  // Components are compared one at a time. Here "a" sorts before "a.kd" because it is a shorter
  // prefix, so "src/a/b.kd" comes before "src/a.kd" even though '/' sorts after '.' as a byte.
  EXPECT_TRUE(path_less("src/a/b.kd", "src/a.kd"));
  EXPECT_FALSE(path_less("src/a.kd", "src/a/b.kd"));
  EXPECT_TRUE(path_less("a", "a/b"));
  EXPECT_TRUE(path_less("B.kd", "a.kd"));  // byte order: upper case first
  EXPECT_FALSE(path_less("x/y.kd", "x/y.kd"));
  EXPECT_TRUE(path_less("x/y.kd", "x/z.kd"));
}

// ---- Long chains ----

// Runs f on a thread with a small stack, where recursing once per link of a long chain
// would overflow.
void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // A captureless lambda converts to the plain function pointer pthread_create needs. It casts the
  // void* back to the std::function it points to, which stays alive because the caller joins the
  // thread before returning.
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

Expr name_expr(std::string_view n) {
  return Expr{Name{Symbol(n)}, {}};
}

// Takes a chain apart link by link, so that freeing it does not recurse either.
void dismantle(Expr& e) {
  while (true) {
    Box<Expr>* left = nullptr;
    if (auto* b = std::get_if<Binary>(&e.kind)) left = &b->lhs;
    if (auto* f = std::get_if<Field>(&e.kind)) left = &f->object;
    if (auto* m = std::get_if<MethodCall>(&e.kind)) left = &m->receiver;
    if (left == nullptr) return;
    // The left child is moved into a local first. Assigning from a part of e straight into e would
    // destroy that part mid-assignment. Each step frees one node whose left child is already
    // empty, so depth never grows.
    Expr next = std::move(**left);
    e = std::move(next);
  }
}

Program program_of(Expr value) {
  FnDecl f;
  f.name = Symbol("main");
  f.body.push_back(Stmt{Define{{Symbol("x")}, std::move(value)}, {}});
  Program p;
  p.decls.emplace_back(std::move(f));
  return p;
}

// Reaches the exact position where program_of placed the value, so it relies on that layout.
Expr& value_of(Program& p) {
  return std::get<Define>(std::get<FnDecl>(p.decls[0]).body[0].kind).value;
}

constexpr int kLinks = 100000;

TEST(LongChain, BinaryChainPrintsWithoutDeepRecursion) {
  Expr chain = name_expr("a");
  for (int i = 0; i < kLinks; ++i) {
    // The chain nests to the left to a depth of kLinks, alternating Add and Sub so the expected
    // text alternates " + b" and " - b".
    chain =
        Expr{Binary{i % 2 == 0 ? BinOp::Add : BinOp::Sub, std::move(chain), name_expr("b")}, {}};
  }
  Program p = program_of(std::move(chain));
  std::expected<std::string, Diag> out;
  Usage usage;
  // Both the formatter and Usage::collect walk the chain on the small stack. Recursing once per
  // link in either one would overflow it.
  on_small_stack([&] {
    out = fmt_program(p, "");
    usage.collect(p);
  });
  ASSERT_TRUE(out.has_value());
  std::string want = "fn main() {\n    x := a";
  for (int i = 0; i < kLinks; ++i) want += i % 2 == 0 ? " + b" : " - b";
  want += "\n}\n";
  EXPECT_EQ(*out, want);
  EXPECT_TRUE(usage.values.contains(Symbol("b")));
  // Frees the chain link by link before p is destroyed at the end of the test.
  dismantle(value_of(p));
}

TEST(LongChain, PostfixChainPrintsWithoutDeepRecursion) {
  Expr chain = name_expr("math");
  for (int i = 0; i < kLinks; ++i) {
    // Even steps wrap the chain as a field's object (".f"); odd steps wrap it as a method call's
    // receiver (".g(y)").
    if (i % 2 == 0) {
      chain = Expr{Field{std::move(chain), Symbol("f")}, {}};
    } else {
      std::vector<Expr> args;
      args.push_back(name_expr("y"));
      chain = Expr{MethodCall{std::move(chain), Symbol("g"), std::move(args), {}}, {}};
    }
  }
  Program p = program_of(std::move(chain));
  std::expected<std::string, Diag> out;
  Usage usage;
  on_small_stack([&] {
    out = fmt_program(p, "");
    usage.collect(p);
  });
  ASSERT_TRUE(out.has_value());
  std::string want = "fn main() {\n    x := math";
  for (int i = 0; i < kLinks; ++i) want += i % 2 == 0 ? ".f" : ".g(y)";
  want += "\n}\n";
  EXPECT_EQ(*out, want);
  // The chain's root name "math" is recorded as a receiver, and the argument "y" is recorded as a
  // value.
  EXPECT_TRUE(usage.receivers.contains(Symbol("math")));
  EXPECT_TRUE(usage.values.contains(Symbol("y")));
  dismantle(value_of(p));
}

}  // namespace
}  // namespace kelda
