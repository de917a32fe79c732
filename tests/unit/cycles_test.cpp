// The cycle collector, through real programs: garbage cycles of every kind of object it
// follows are freed while the program runs, and nothing still in use is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/checker.h"
#include "interp/interp.h"
#include "stdlib/install.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

struct Outcome {
  std::string out;
  size_t live = 0;        // heap blocks in use when main returned
  size_t freed = 0;       // objects the collector had freed by then
  size_t after_full = 0;  // blocks in use after a full collection then
  size_t freed_full = 0;  // objects freed by that collection
};

// Checks and runs `src`, reading the heap's counts when main has returned.
Outcome run(const std::string& src) {
  stdlib::install();
  auto program = parse(src);
  EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
  if (!program) return {};
  for (const Diag& d : check_with(*program, true)) ADD_FAILURE() << d.display();
  Interp in(*program);
  RunEnd end = in.run_named("main");
  if (const auto* f = std::get_if<Fault>(&end.v)) ADD_FAILURE() << f->msg;
  Outcome r{in.out().take(), in.heap().live(), in.heap().cycles().freed, 0, 0};
  Heap::Use use(in.heap());
  collect_cycles(in.heap(), true);
  r.after_full = in.heap().live();
  r.freed_full = in.heap().cycles().freed - r.freed;
  return r;
}

// Each program makes one garbage cycle per iteration, 30,000 times: without the
// collector every one of them would still be in use when main returns.
TEST(Cycles, GarbageCyclesAreFreedWhileTheProgramRuns) {
  struct Case {
    std::string name, decls, body;
  };
  std::vector<Case> cases = {
      {"closure held by the variable it captures",
       "fn make() fn(int) int {\n"
       "    f := fn(n int) int { return 0 }\n"
       "    f = fn(n int) int {\n        if n == 0 {\n            return 0\n        }\n"
       "        return f(n - 1)\n    }\n"
       "    return f\n}\n",
       "        total = total + make()(2)\n"},
      {"list holding a struct whose field is the list",
       "struct Node {\n    items []Node\n    id int\n}\n",
       "        xs := []Node{Node{items: []Node{}, id: 0}}\n"
       "        xs[0] = Node{items: xs, id: i}\n"
       "        total = total + xs[0].id\n"},
      {"map holding a closure that captures the map", "",
       "        m := map[str]fn() int{}\n"
       "        m[\"size\"] = fn() int { return len(m) }\n"
       "        g := m[\"size\"]\n"
       "        if g != none {\n            total = total + g()\n        }\n"},
      {"struct holding a closure that captures the struct's variable",
       "struct Box {\n    f fn() int\n    n int\n}\n",
       "        b := Box{f: fn() int { return 0 }, n: i}\n"
       "        b.f = fn() int { return b.n }\n"
       "        g := b.f\n"
       "        total = total + g()\n"},
      {"structs that held nothing, written through a path",
       "struct Holder {\n    items []Outer\n}\n"
       "struct Inner {\n    next Holder?\n    n int\n}\n"
       "struct Outer {\n    inner Inner\n    id int\n}\n",
       "        xs := [Outer{inner: Inner{next: none, n: 0}, id: i}]\n"
       "        xs[0].inner.next = Holder{items: xs}\n"
       "        total = total + xs[0].id\n"},
  };
  const int n = 30000;
  for (const Case& c : cases) {
    Outcome r = run(c.decls + "fn main() {\n    total := 0\n    for i := range " +
                    std::to_string(n) + " {\n" + c.body + "    }\n    print(total >= 0)\n}\n");
    EXPECT_EQ(r.out, "true\n") << c.name;
    EXPECT_GE(r.freed, size_t{n}) << c.name;
    // What is left is at most the young generation and the old garbage not yet due.
    EXPECT_LT(r.live, size_t{n} / 3) << c.name;
    EXPECT_LT(r.after_full, size_t{200}) << c.name;
  }
}

// Cycles that stay in use long enough to grow old, then are dropped all at once, go
// with the next full collection, which comes once enough else has grown old.
TEST(Cycles, OldCyclesGoOnceDropped) {
  Outcome r =
      run("struct Node {\n    items []Node\n    id int\n}\n"
          "fn main() {\n"
          "    keep := [][]Node{}\n"
          "    for i := range 20000 {\n"
          "        xs := []Node{Node{items: []Node{}, id: 0}}\n"
          "        xs[0] = Node{items: xs, id: i}\n"
          "        keep = append(keep, xs)\n"
          "    }\n"
          "    print(len(keep), keep[19999][0].items[0].id)\n"
          "    keep = [][]Node{}\n"
          "    more := [][]int{}\n"
          "    for i := range 60000 {\n"
          "        more = append(more, [i])\n"
          "    }\n"
          "    print(len(more))\n"
          "}\n");
  EXPECT_EQ(r.out, "20000 19999\n60000\n");
  EXPECT_GE(r.freed, size_t{40000});
}

// A cycle of 200,000 objects, and a live chain as long, are collected and kept without
// one native frame per object.
TEST(Cycles, LongChainsNeedNoDeepRecursion) {
  Outcome r =
      run("struct Link {\n    next []Link\n    id int\n}\n"
          "fn main() {\n"
          "    head := [Link{next: []Link{}, id: 0}]\n"
          "    tail := head\n"
          "    for i := range 200000 {\n"
          "        step := [Link{next: []Link{}, id: i + 1}]\n"
          "        tail[0] = Link{next: step, id: i}\n"
          "        tail = step\n"
          "    }\n"
          "    tail[0] = Link{next: head, id: -1}\n"
          "    kept := [Link{next: []Link{}, id: 0}]\n"
          "    end := kept\n"
          "    for i := range 200000 {\n"
          "        step := [Link{next: []Link{}, id: i + 1}]\n"
          "        end[0] = Link{next: step, id: i}\n"
          "        end = step\n"
          "    }\n"
          "    head = []Link{}\n"
          "    tail = []Link{}\n"
          "    n := 0\n"
          "    at := kept\n"
          "    for len(at[0].next) > 0 {\n"
          "        at = at[0].next\n"
          "        n = n + 1\n"
          "    }\n"
          "    print(n)\n"
          "}\n");
  EXPECT_EQ(r.out, "200000\n");
  EXPECT_GE(r.freed + r.freed_full, size_t{400000});
}

// In a session, whose variables live in the session frame, and through a tuple, which
// only unchecked code can keep.
TEST(Cycles, SessionCyclesAndTuples) {
  Interp in{Program{}};
  auto line = [&](const std::string& text) -> std::string {
    auto prog = parse("fn __repl__() {\n" + text + "\n}\n", in.session_ids());
    if (!prog) return "parse: " + prog.error().display();
    auto& body = std::get<FnDecl>(prog->decls[0]).body;
    auto r = in.repl_stmt(std::move(body[0]));
    if (auto* v = std::get_if<Value>(&r)) return render(*v);
    if (auto* f = std::get_if<Fault>(&r)) return "fault: " + f->msg;
    return "";
  };
  auto decl = [&](const std::string& text) {
    auto prog = parse(text, in.session_ids());
    ASSERT_TRUE(prog.has_value());
    for (Decl& d : prog->decls) EXPECT_FALSE(in.repl_decl(std::move(d)).has_value());
  };
  decl("fn pair(xs []int) ([]int, int) {\n    return xs, 1\n}\n");
  decl(
      "fn churn(n int) int {\n    t := 0\n    for i := range n {\n"
      "        f := fn() int { return 0 }\n        f = fn() int { return f() + 1 }\n"
      "        t = t + i\n    }\n    return t\n}\n");
  EXPECT_EQ(line("fact := fn(n int) int { return 1 }"), "");
  EXPECT_EQ(line("fact = fn(n int) int { if n < 2 { return 1 } else { return n * fact(n - 1) } }"),
            "");
  size_t before = in.heap().cycles().freed;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(line("l := [0]"), "");
    ASSERT_EQ(line("t := pair(l)"), "");
    ASSERT_EQ(line("l[0] = t"), "");  // the list holds a tuple holding the list
    ASSERT_EQ(line("churn(1000) > 0"), "true");
  }
  EXPECT_EQ(line("fact(10)"), "3628800");
  EXPECT_EQ(line("len(l)"), "1");
  Heap::Use use(in.heap());
  collect_cycles(in.heap(), true);
  // The session's own cycle is still in use; every earlier list and tuple pair is not.
  EXPECT_GE(in.heap().cycles().freed - before, size_t{20 * 2000 + 19 * 2});
  EXPECT_EQ(line("fact(5)"), "120");
  EXPECT_EQ(line("len(l)"), "1");
}

// A heap that ends while an object on its rings is still in use hands the rings over,
// even when that object is too large for a size class and so not counted as a block.
TEST(Cycles, HeapEndingWithLargeFollowedObjectHandsItsRingsOver) {
  Value list = Value::list({Value::integer(1)});  // from this thread's own heap
  auto def = Ref<StructDef>::adopt(new StructDef());
  def->name = Symbol("Wide");
  std::vector<Value> fields;
  for (int i = 0; i < 20; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    def->fields.push_back(Symbol(name));
    fields.push_back(i == 0 ? list : Value::integer(i));
  }
  Value wide;
  {
    Heap h;
    Heap::Use use(h);
    wide = StructObj::make(def.get(), fields);
    ASSERT_TRUE(gc_tracked(wide.obj()));
    EXPECT_EQ(h.live(), 0u);
  }
  // Freeing it unlinks it from a ring whose sentinel must still exist.
  wide = Value();
  EXPECT_EQ(list.items().size(), 1u);
}

}  // namespace
}  // namespace kelda
