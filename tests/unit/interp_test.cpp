#include "interp/interp.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelda
