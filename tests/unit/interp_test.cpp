#include "interp/interp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "check/checker.h"
#include "long_inputs.h"
#include "stdlib/install.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

// Runs one session line in `in`; the rendered value, "" for none, or "fault: msg".
std::string line(Interp& in, const std::string& text) {
  auto prog = parse("fn __repl__() {\n" + text + "\n}\n", in.session_ids());
  if (!prog) return "parse: " + prog.error().display();
  auto& body = std::get<FnDecl>(prog->decls[0]).body;
  auto r = in.repl_stmt(std::move(body[0]));
  if (auto* v = std::get_if<Value>(&r)) return render(*v);
  if (auto* f = std::get_if<Fault>(&r)) return "fault: " + f->msg;
  return "";
}

TEST(Interp, AnotherInterpreterEndingLeavesThisOnesValuesAlone) {
  Interp keep{Program{}};
  ASSERT_EQ(line(keep, "xs := [[1], [2]]"), "");
  ASSERT_EQ(line(keep, "m := map[str]int{\"a\": 1}"), "");
  ASSERT_EQ(line(keep, "n := 3"), "");
  ASSERT_EQ(line(keep, "f := fn() int { return n }"), "");
  {
    Interp other{Program{}};
    ASSERT_EQ(line(other, "ys := [1, 2]"), "");
  }
  EXPECT_EQ(line(keep, "xs"), "[[1], [2]]");
  EXPECT_EQ(line(keep, "m"), "{a: 1}");
  EXPECT_EQ(line(keep, "f()"), "3");
}

using test_inputs::on_stack;
using test_inputs::repeat;

// Parses, checks and runs `src` on the current thread: the output, then "fault: msg"
// or the diagnostics.
std::string check_and_run(const std::string& src) {
  stdlib::install();
  auto prog = parse(src);
  if (!prog) return "parse: " + prog.error().display();
  auto diags = check_with(*prog, true);
  if (!diags.empty()) return "check: " + diags[0].display();
  Interp in(*prog);
  RunEnd end = in.run_named("main");
  std::string out = in.out().take();
  if (auto* f = std::get_if<Fault>(&end.v)) out += "fault: " + f->msg;
  return out;
}

TEST(Interp, LongChainsCheckAndRunOnASmallStack) {
  // Chains are checked and evaluated in loops: 100000 links need no more than a
  // small stack.
  const size_t n = 100000;
  struct Row {
    std::string expr, want;
  };
  // `first`, then `link` n times, then `last`.
  auto chain = [](std::string first, std::string_view link, size_t n, std::string_view last) {
    for (size_t i = 0; i < n; ++i) first.append(link);
    first.append(last);
    return first;
  };
  std::vector<Row> rows = {
      {chain("1", " + 1", n - 1, ""), "100000"},
      {chain("x", " + x", n - 1, ""), "100000"},
      {chain("1.5", " - 0.5", n, ""), "-49998.5"},
      {chain("len(\"a\"", " +\n\"b\"", n - 1, ")"), "100000"},
      {chain("\"  ab  \"", ".trim()", n, ""), "ab"},
      {chain("\"abc\"", "[0:2]", n, ""), "ab"},
      {chain("[1, 2, 3].sorted()", ".sorted()", n, ""), "[1, 2, 3]"},
      {chain("x > 0", " && x > 0", n, ""), "true"},
      {chain("x < 0", " || x < 0", n, " || x == 1"), "true"},
      {chain("\"a\" < \"b\"", " == true", n - 1, ""), "true"},
  };
  on_stack(size_t{1} << 20, [&] {
    for (const Row& r : rows) {
      std::string src = "fn main() {\n    x := 1\n    print(" + r.expr + ")\n}\n";
      EXPECT_EQ(check_and_run(src), r.want + "\n") << r.expr.substr(0, 40);
    }
  });
}

TEST(Interp, StackRunningLowBeforeTheLimitSaysSo) {
  // Each call runs inside 250 nested loops; a 2 MiB stack holds a few dozen such calls.
  std::string src = "fn f(n int) {\n    if n == 0 {\n        return\n    }\n" +
                    repeat("for range 1 {\n", 250) + "f(n - 1)\n" + repeat("}\n", 250) +
                    "}\n\nfn main() {\n    f(900)\n}\n";
  std::string got;
  on_stack(size_t{2} << 20, [&] { got = check_and_run(src); });
  EXPECT_TRUE(got.starts_with("fault: stack exhausted with ")) << got;
  EXPECT_TRUE(got.ends_with(" calls active")) << got;
}

}  // namespace
}  // namespace kelda
