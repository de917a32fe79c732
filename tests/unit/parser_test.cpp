/*
 * Tests the parser by printing parsed trees with the Show printer and comparing them to expected
 * strings. show_body and show_ranges wrap a snippet in a function body, and error_of prints either
 * the tree or the error's line:column message. The cases cover expression, statement and
 * declaration shapes, token spans, begin/end ranges and error messages. RangeCheck walks every
 * node of the golden .kd programs and matches node boundaries against the lexer's tokens. Further
 * tests run deep, long and truncated inputs on a thread with an 8 MiB stack to check the nesting
 * limit, non-recursive handling of long chains, and that deep copies are independent.
 */
#include "syntax/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "long_inputs.h"
#include "show_tree.h"
#include "syntax/lexer.h"
#include "syntax/loader.h"

namespace kelda {
namespace {

// Parses `src` as the body of a function and prints the body's statements.
std::string show_body(const std::string& src, bool spans = false) {
  auto r = parse("fn f() {\n" + src + "\n}");
  if (!r) return "ERROR " + r.error().display();
  // The wrapper is the only declaration, so at(0) is the FnDecl built from it.
  const auto& fn = std::get<FnDecl>(r->decls.at(0));
  Show s{spans, {}};
  for (size_t i = 0; i < fn.body.size(); ++i) {
    // Statements are joined with "; " so that a multi-statement body fits in one expected string.
    if (i > 0) s.out += "; ";
    s.stmt(fn.body[i]);
  }
  return s.out;
}

std::string error_of(const std::string& src) {
  auto r = parse(src);
  // A source that parses gives the printed program prefixed with "parsed: ", so an error case that
  // unexpectedly succeeds shows what was built.
  if (r) return "parsed: " + show_program(*r);
  // An error that carries a file is reported separately from the plain message.
  if (r.error().file) return "unexpected file " + *r.error().file;
  return r.error().display();
}

// Most tables hold source and printed form. HostileInputsOnDefaultStack and
// LongChainsParseCopyAndDropOnDefaultStack use src as a label and want as the source.
struct Case {
  std::string src;
  std::string want;
};

// ---- Tree shapes ----

TEST(Parser, ExpressionShapes) {
  // The printed form is prefix notation: "(.m recv args)" is a method call, "(. a b)" a field,
  // idx, slice and conv name index, slice and conversion nodes, and a trailing f marks a float
  // literal. For example, "a * b @ c % d / e" shows that *, @, % and / share one level and group
  // to the left.
  std::vector<Case> cases = {
      // precedence and associativity
      {"a + b * c", "(+ a (* b c))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a * b @ c % d / e", "(/ (% (@ (* a b) c) d) e)"},
      {"a || b && c == d < e + f", "(|| a (&& b (== c (< d (+ e f)))))"},
      {"a < b < c", "(< (< a b) c)"},
      {"a != b == c", "(== (!= a b) c)"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"-x * y", "(* (- x) y)"},
      {"!a && b", "(&& (! a) b)"},
      {"- -x", "(- (- x))"},
      {"check a + b", "(+ (check a) b)"},
      {"check f()?.x", "ERROR 2:10: expected newline"},
      {"-a.b(c)[d]", "(- (idx (.b a c) d))"},
      // postfix chains
      {"f(x)(y)", "(call (call f x) y)"},
      {"a.b.c(d).e", "(. (.c (. a b) d) e)"},
      {"xs[i][j:k]", "(slice (idx xs i) j k)"},
      {"m[\n\"k\"\n]", "(idx m \"k\")"},
      {"torch.randn([2], requires_grad: true)", "(.randn torch [list 2] requires_grad=true)"},
      {"f(a, b: 1,\n c: 2,\n)", "(call f a b=1 c=2)"},
      {"f(\n a,\n b\n)", "(call f a b)"},
      {"f()", "(call f)"},
      // literals
      {"1.5", "1.5f"},
      {"\"a\\n\"", "\"a\\n\""},
      {"none", "none"},
      {"[1, 2,\n 3,\n]", "[list 1 2 3]"},
      {"[]", "[list]"},
      {"[[1], []]", "[list [list 1] [list]]"},
      {"map[str]int{\"a\": 1,\n \"b\": 2}", "map[str]int{ \"a\":1 \"b\":2 }"},
      {"map[str][]int?{}", "map[str][](int)?{ }"},
      {"User{name: \"g\", age: 44}", "User{ name:\"g\" age:44 }"},
      {"util.User{a: 1}", "util.User{ a:1 }"},
      {"User{\n a: 1,\n b: 2\n}", "User{ a:1 b:2 }"},
      {"util.User", "(. util User)"},
      // typed list literal versus conversion
      {"[]int{}", "[]int{ }"},
      {"[]int{1,\n 2}", "[]int{ 1 2 }"},
      {"[][]str{[]str{\"a\"}}", "[][]str{ []str{ \"a\" } }"},
      {"[]int(xs)", "(conv []int xs)"},
      {"[]py(xs)", "(conv []py xs)"},
      {"[]fn(int) bool{}", "[]fn(int)(bool){ }"},
      {"int(x) + float(y)", "(+ (conv int x) (conv float y))"},
      {"str(x).len()", "(.len (conv str x))"},
      {"py(x)", "(conv py x)"},
      {"bool(x)", "(conv bool x)"},
      {"int", "int"},
      {"map", "map"},
      // function literals: results absent, present and empty, present
      {"fn() { }", "(fn () {})"},
      {"fn() () { }", "(fn () () {})"},
      {"fn(x int, y) int { return x * 2 }", "(fn (x int, y) (int) {return (* x 2)})"},
      {"fn(a fn(int) bool) (int, error?) {}", "(fn (a fn(int)(bool)) (int, (error)?) {})"},
      {"fn(f fn(int)?) {}", "(fn (f (fn(int)())?) {})"},
      {"fn(f fn() (int, str)) {}", "(fn (f fn()(int, str)) {})"},
      {"fn(f fn() py?) {}", "(fn (f fn()((py)?)) {})"},
      {"fn(m map[str]int?) {}", "(fn (m map[str](int)?) {})"},
      {"fn(xs []int?"
       "?) {}",
       "(fn (xs ([](int)?)?) {})"},
      {"[]int?{none}", "[](int)?{ none }"},
      {"fn(u util.User) {}", "(fn (u util.User) {})"},
      // line breaks after binary operators continue the expression
      {"a +\n b", "(+ a b)"},
      {"a &&\n\n b ||\n c", "(|| (&& a b) c)"},
      {"(\n a\n +\n b\n)", "ERROR 4:2: expected )"},
      {"(\n a +\n b\n)", "(+ a b)"},
      // `??` is not an operator
      {"a ?? b", "ERROR 2:3: expected newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_body(c.src), c.want) << c.src;
}

// else-if chains print as elif, and range loop variables print in brackets, with an empty bracket
// when there are none.
TEST(Parser, StatementShapes) {
  std::vector<Case> cases = {
      {"x := 1", "x := 1"},
      {"v, err := f()", "v, err := (call f)"},
      {"x = 1", "x = 1"},
      {"p.f = 2", "(. p f) = 2"},
      {"m[\"k\"] = 3", "(idx m \"k\") = 3"},
      {"f()", "(call f)"},
      {"check f()", "(check (call f))"},
      {"return", "return"},
      {"return a,\n b", "return a, b"},
      {"return a, none", "return a, none"},
      {"if a { return }", "if a {return}"},
      {"if a {\n} else {\n}", "if a {} else {}"},
      {"if a {\n} else if b {\n x := 1\n} else if c { } else { y() }",
       "if a {} elif b {x := 1} elif c {} else {(call y)}"},
      {"if a {\n}\nb()", "if a {}; (call b)"},
      {"if cfg {\n}", "if cfg {}"},
      {"if (User{a: 1}).ok {\n}", "if (. User{ a:1 } ok) {}"},
      {"if f(User{a: 1}) {\n}", "if (call f User{ a:1 }) {}"},
      {"if x.y {\n}", "if (. x y) {}"},
      {"if a == [User{}] {\n}", "if (== a [list User{ }]) {}"},
      {"for {\n break\n continue\n}", "for {break; continue}"},
      {"for x < 3 {\n}", "for (< x 3) {}"},
      {"for i := range n {\n}", "for [i] range n {}"},
      {"for i, v := range xs {\n}", "for [i, v] range xs {}"},
      {"for range n {\n}", "for [] range n {}"},
      {"for range xs[1:2] { }", "for [] range (slice xs 1 2) {}"},
      {"with torch.no_grad() {\n x := 1\n}", "with (.no_grad torch) {x := 1}"},
      {"with ctx {\n}", "with ctx {}"},
      {"f := fn() {\n return\n}", "f := (fn () {return})"},
      {"{", "ERROR 2:1: expected expression"},
      {"x := 1\n\n\ny := 2", "x := 1; y := 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_body(c.src), c.want) << c.src;
}

// ASSERT stops the case on a failed parse, so show_program never sees an error value. Each import
// in a parenthesized group comes back as its own declaration.
TEST(Parser, DeclarationShapes) {
  std::vector<Case> cases = {
      {"", ""},
      {"\n\n", ""},
      {"fn main() {}", "fn main() () {}"},
      {"fn f() error? { }", "fn f() ((error)?) {}"},
      {"fn f() (error?) { }", "fn f() ((error)?) {}"},
      {"fn f() () { }", "fn f() () {}"},
      {"fn f(a int, b) (int,\n str) { return a, b }", "fn f(a int, b) (int, str) {return a, b}"},
      {"fn f(\n a int,\n b str,\n) {}", "fn f(a int, b str) () {}"},
      {"struct User {\n name str, age int\n tags []str\n}",
       "struct User {name str; age int; tags []str}"},
      {"struct E {}", "struct E {}"},
      {"struct P { x int }", "struct P {x int}"},
      {"import \"os\" fn main() {}", "import \"os\"\nfn main() () {}"},
      {"import py \"torch\"\nimport \"util.kd\"", "import py \"torch\"\nimport \"util.kd\""},
      {"import (\n \"os\"\n py \"numpy\"\n\n \"lib/util.kd\"\n)",
       "import \"os\"\nimport py \"numpy\"\nimport \"lib/util.kd\""},
      {"import ()", ""},
      {"import (\"os\")", "import \"os\""},
      {"#!/usr/bin/env kd\nfn main() {}", "fn main() () {}"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.src);
    ASSERT_TRUE(r.has_value()) << c.src << ": " << r.error().display();
    EXPECT_EQ(show_program(*r), c.want) << c.src;
    // Declarations parsed straight from text carry no file.
    for (const auto& d : r->decls) EXPECT_FALSE(decl_file(d).has_value());
  }
}

// A node's position is printed after it as @line:col. A statement's own position follows its
// contents, so in "x := a + b" the + is at 2:8 and the statement at 2:1.
TEST(Parser, Spans) {
  // Each node carries the span of the token its kind names.
  std::vector<Case> cases = {
      {"x := a + b", "x := (+ a@2:6 b@2:10)@2:8@2:1"},
      {"  f(x).m(y)[0]", "(idx (.m (call f@2:3 x@2:5)@2:4 y@2:10)@2:7 0@2:13)@2:12@2:3"},
      {"s[a:b].f", "(. (slice s@2:1 a@2:3 b@2:5)@2:2 f)@2:7@2:1"},
      {"-!check x", "(- (! (check x@2:9)@2:3)@2:2)@2:1@2:1"},
      {"[1]", "[list 1@2:2]@2:1@2:1"},
      {"[]int{1}", "[]int{ 1@2:7 }@2:1@2:1"},
      {"[]int(x)", "(conv []int x@2:7)@2:1@2:1"},
      {" int(x)", "(conv int x@2:6)@2:2@2:2"},
      {"py(x)", "(conv py x@2:4)@2:1@2:1"},
      {"map[str]int{}", "map[str]int{ }@2:1@2:1"},
      {"u.User{a: 1}", "u.User{ a:1@2:11 }@2:1@2:1"},
      {"f := fn() {}", "f := (fn () {})@2:6@2:1"},
      {"return true, none", "return true@2:8, none@2:14@2:1"},
      {"if a {\n} else if b {\n}", "if a@2:4 {} elif b@3:11 {}@2:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_body(c.src, true), c.want) << c.src;

  // There is no wrapper here, so lines count from 1. Grouped imports take the position of their py
  // keyword or path string, as at 3:2 and 4:2.
  auto r = parse("import \"os\"\nimport (\n py \"np\"\n \"b.kd\"\n)\n  fn f() {}\nstruct S {}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(show_program(*r, true),
            "import \"os\"@1:1\nimport py \"np\"@3:2\nimport \"b.kd\"@4:2\nfn f() () {}@6:3\n"
            "struct S {}@7:1");
}

std::string show_ranges(const std::string& src) {
  auto r = parse("fn f() {\n" + src + "\n}");
  if (!r) return "ERROR " + r.error().display();
  const auto& fn = std::get<FnDecl>(r->decls.at(0));
  // The third Show field switches the printer to begin-end ranges.
  Show s{false, {}, true};
  for (size_t i = 0; i < fn.body.size(); ++i) {
    if (i > 0) s.out += "; ";
    s.stmt(fn.body[i]);
  }
  return s.out;
}

// Ranges are half-open and counted in characters. For example, the literal "\"é\\t\"" runs from
// 2:19 to 2:24, five characters, because é counts as one column.
TEST(Parser, BeginAndEnd) {
  // Each node runs from its first token to just past its last; parentheses belong to
  // the expression they enclose.
  std::vector<Case> cases = {
      {"x := a + b", "x := (+ a@2:6-2:7 b@2:10-2:11)@2:6-2:11@2:1-2:11"},
      {"(a + b) * c", "(* (+ a@2:2-2:3 b@2:6-2:7)@2:1-2:8 c@2:11-2:12)@2:1-2:12@2:1-2:12"},
      {"((a)).b", "(. a@2:1-2:6 b)@2:1-2:8@2:1-2:8"},
      {"a.b(c)[d][e:f].g",
       "(. (slice (idx (.b a@2:1-2:2 c@2:5-2:6)@2:1-2:7 d@2:8-2:9)@2:1-2:10 e@2:11-2:12 "
       "f@2:13-2:14)@2:1-2:15 g)@2:1-2:17@2:1-2:17"},
      {"f(a,\n  k: 1,\n)", "(call f@2:1-2:2 a@2:3-2:4 k@3:3=1@3:6-3:7)@2:1-4:2@2:1-4:2"},
      {"xs[\n  i\n]", "(idx xs@2:1-2:3 i@3:3-3:4)@2:1-4:2@2:1-4:2"},
      {"-!check x", "(- (! (check x@2:9-2:10)@2:3-2:10)@2:2-2:10)@2:1-2:10@2:1-2:10"},
      // literals: width as written, in characters
      {"x := 007 + 1.50 + \"\u00e9\\t\" + true + none",
       "x := (+ (+ (+ (+ 7@2:6-2:9 1.5f@2:12-2:16)@2:6-2:16 \"\u00e9\\t\"@2:19-2:24)@2:6-2:24 "
       "true@2:27-2:31)@2:6-2:31 none@2:34-2:38)@2:6-2:38@2:1-2:38"},
      {"[1, [2]]", "[list 1@2:2-2:3 [list 2@2:6-2:7]@2:5-2:8]@2:1-2:9@2:1-2:9"},
      {"[]int{1}", "[]int{ 1@2:7-2:8 }@2:1-2:9@2:1-2:9"},
      {"map[str]int{\"a\": 1,\n}", "map[str]int{ \"a\"@2:13-2:16:1@2:18-2:19 }@2:1-3:2@2:1-3:2"},
      {"u.User{a: 1}", "u.User{ a@2:8:1@2:11-2:12 }@2:1-2:13@2:1-2:13"},
      {"[]int(x) + py(y) + str(z)",
       "(+ (+ (conv []int x@2:7-2:8)@2:1-2:9 (conv py y@2:15-2:16)@2:12-2:17)@2:1-2:17 "
       "(conv str z@2:24-2:25)@2:20-2:26)@2:1-2:26@2:1-2:26"},
      {"f := fn(x int, y) int {\n  return x\n}",
       "f := (fn (x@2:9-2:14 int, y@2:16-2:17) (int) {return x@3:10-3:11@3:3-3:11})@2:6-4:2"
       "@2:1-4:2"},
      // statements, down to the closing brace of the last block
      {"v, err := f(\n)", "v, err := (call f@2:11-2:12)@2:11-3:2@2:1-3:2"},
      {"m[\"k\"] = v", "(idx m@2:1-2:2 \"k\"@2:3-2:6)@2:1-2:7 = v@2:10-2:11@2:1-2:11"},
      {"if a {\n} else if b {\n  break\n} else {\n}",
       "if a@2:4-2:5 {} elif b@3:11-3:12 {break@4:3-4:8} else {}@2:1-6:2"},
      {"for i := range n { continue }", "for [i] range n@2:16-2:17 {continue@2:20-2:28}@2:1-2:30"},
      {"for {\n}", "for {}@2:1-3:2"},
      {"for x < 3 { }", "for (< x@2:5-2:6 3@2:9-2:10)@2:5-2:10 {}@2:1-2:14"},
      {"with t.g() {\n}", "with (.g t@2:6-2:7)@2:6-2:11 {}@2:1-3:2"},
      {"return", "return@2:1-2:7"},
      {"return a,\n  b", "return a@2:8-2:9, b@3:3-3:4@2:1-3:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_ranges(c.src), c.want) << c.src;

  auto r = parse(
      "import \"os\"\nimport (\n py \"np\"\n)\nstruct S {\n  a int, b []str\n}\n"
      "fn f(x int, y) (int, error?) {\n}");
  ASSERT_TRUE(r.has_value());
  // One printer is reused so all declarations append to the same output.
  Show s{false, {}, true};
  for (const auto& d : r->decls) {
    s.decl(d);
    s.out += "\n";
  }
  EXPECT_EQ(s.out,
            "import \"os\"@1:1-1:12\nimport py \"np\"@3:2-3:9\n"
            "struct S {a@6:3-6:8 int; b@6:10-6:17 []str}@5:1-7:2\n"
            "fn f(x@8:6-8:11 int, y@8:13-8:14) (int, (error)?) {}@8:1-9:2\n");
}

// Checks that every node of a program covers [begin, end) from a token's start to a
// token's end, holds its span, and that children lie inside their parent in order.
class RangeCheck {
 public:
  // Collects every token's start and end. A node boundary is accepted only if it lands on one of
  // these.
  explicit RangeCheck(const std::vector<Spanned>& toks) {
    for (const Spanned& t : toks) {
      starts_.insert(t.span);
      ends_.insert(t.end());
    }
  }
  // Holds one message per broken rule, naming the node's range.
  std::vector<std::string> problems;
  // Counts every node visited, so callers can tell that the walk covered something.
  size_t nodes = 0;

  // Top-level declarations start after 1:1 and use the largest possible Span as their parent end,
  // so only ordering and token boundaries constrain them.
  void program(const Program& p) {
    Span cursor{1, 1};
    for (const Decl& d : p.decls) {
      std::visit(
          [&](const auto& x) {
            node(x.begin, x.end, x.span, cursor, Span{~0u, ~0u}, d);
          },
          d);
    }
  }

 private:
  std::set<Span> starts_, ends_;

  void problem(std::string what, Span b, Span e) {
    problems.push_back(fmt::format("{} at {}-{}", what, to_string(b), to_string(e)));
  }

  // One node in [b, e) with its diagnostic span, after the sibling ending at `cursor`
  // and inside a parent ending at `hi`.
  template <typename N>
  void node(Span b, Span e, std::optional<Span> span, Span& cursor, Span hi, const N& n) {
    // Rules checked: the node starts no earlier than the end of the previous sibling, is
    // non-empty, ends within its parent, has its diagnostic span in [b, e), and begins and ends on
    // token boundaries.
    ++nodes;
    if (b < cursor) problem("overlaps its previous sibling", b, e);
    if (!(b < e)) problem("empty", b, e);
    if (hi < e) problem("leaves its parent", b, e);
    if (span && (*span < b || !(*span < e))) problem("span outside", b, e);
    if (!starts_.contains(b)) problem("begin is no token's start", b, e);
    if (!ends_.contains(e)) problem("end is no token's end", b, e);
    // Advancing the caller's cursor makes the next sibling start at or after this node's end.
    cursor = e;
    // Children get their own cursor starting at this node's begin, so a first child may share its
    // parent's start, as in "a + b".
    Span inner = b;
    // Type expressions are not walked. Params and fields pass no diagnostic span, and named
    // arguments and field inits end at their value's end.
    for_each_child(n, Overloaded{
                          [&](const Expr& c) { node(c.begin, c.end, c.span, inner, e, c); },
                          [&](const Block& blk) {
                            for (const Stmt& s : blk) node(s.begin, s.end, s.span, inner, e, s);
                          },
                          [](const TypeExpr&) {},
                          [&](const Param& p) { node(p.begin, p.end, {}, inner, e, p); },
                          [&](const FieldDecl& f) { node(f.begin, f.end, {}, inner, e, f); },
                          [&](const NamedArg& a) { node(a.begin, a.value.end, {}, inner, e, a); },
                          [&](const FieldInit& f) { node(f.begin, f.value.end, {}, inner, e, f); },
                      });
  }
};

TEST(Parser, EveryNodeCoversItsTokens) {
  namespace fs = std::filesystem;
  // The golden directory is found relative to this source file, as a sibling of the unit test
  // directory.
  fs::path golden = fs::path(__FILE__).parent_path().parent_path() / "golden";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(golden)) {
    if (e.is_regular_file() && e.path().extension() == ".kd") files.push_back(e.path());
  }
  // Sorting fixes the order in which failures are reported.
  std::sort(files.begin(), files.end());
  size_t nodes = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto prog = parse(buf.str());
    // Sources that fail to parse are skipped, since there is no tree to check.
    if (!prog) continue;
    RangeCheck check(*lex(buf.str()));
    check.program(*prog);
    nodes += check.nodes;
    for (const auto& p : check.problems) ADD_FAILURE() << f.string() << ": " << p;
  }
  // The lower bound makes the test fail if few or no golden files were found or parsed, rather
  // than passing with nothing checked.
  EXPECT_GT(nodes, 2000u);
}

// ---- Syntax errors: message and position ----

TEST(Parser, Errors) {
  // Expected messages are line:col plus text. The single success case shows that "return" directly
  // before "}" on the same line parses.
  std::vector<Case> cases = {
      {"x", "1:1: expected fn, struct, or import"},
      {"fn main() {}\n}", "2:1: expected fn, struct, or import"},
      {"fn () {}", "1:4: expected function name"},
      {"fn f {}", "1:6: expected ("},
      {"fn f(a: int) {}", "1:7: parameters are declared Go style: name type, no colon"},
      {"fn f(1) {}", "1:6: expected parameter name"},
      {"fn f(a\n) {}", "1:7: expected type"},
      {"fn f(a int b int) {}", "1:12: expected )"},
      {"fn f()\n{}", "1:7: expected type"},
      {"fn f() (int\n) {}", "1:12: expected )"},
      {"struct {}", "1:8: expected struct name"},
      {"struct S\n{}", "1:9: expected {"},
      {"struct S { a: int }", "1:13: fields are declared Go style: name type, no colon"},
      {"struct S { a int b int }", "1:18: expected }"},
      {"struct S { 1 }", "1:12: expected field name"},
      {"import os", "1:8: expected import path string"},
      {"import os\nfn main() {}", "1:10: expected import path string"},
      {"import", "1:1: expected import path string"},
      {"import py torch\n", "1:16: expected import path string"},
      {"import (\n\"os\" \"x\")", "2:6: expected newline"},
      {"import (\n\"os\"\n", "2:5: expected import path string"},
      {"fn main() {", "1:11: unclosed block"},
      {"fn main() {\n x := 1", "2:7: unclosed block"},
      {"fn main() {\n x := 1\n", "2:8: unclosed block"},
      {"fn main() { x := 1 y := 2 }", "1:20: expected newline"},
      {"fn main() {\n x :=\n}", "2:6: expected expression"},
      {"fn main() {\n a +\n}", "3:1: expected expression"},
      {"fn main() {\n a\n + b\n}", "3:2: expected expression"},
      {"fn main() {\n x.\n}", "2:4: expected member name"},
      {"fn main() {\n x\n .foo\n}", "3:2: expected expression"},
      {"fn main() {\n if a {\n }\n else {\n }\n}", "4:2: expected expression"},
      {"fn main() {\n for i := 0 {\n }\n}", "2:11: expected range"},
      {"fn main() {\n a, b = 1, 2\n}", "2:3: expected newline"},
      {"fn main() {\n f() = 1\n}", "2:8: cannot assign to this expression"},
      {"fn main() {\n a + b = 1\n}", "2:10: cannot assign to this expression"},
      {"fn main() {\n x := []int\n}", "2:12: expected ("},
      {"fn main() {\n x := []int?"
       "?{}\n}",
       "2:14: expected list type before {"},
      {"fn main() {\n x := map[str]int?"
       "?{}\n}",
       "2:20: expected map type"},
      {"fn main() {\n x := int(1, 2) + 1\n}", "2:17: conversion takes one argument"},
      {"fn main() {\n x := str()\n}", "2:12: conversion takes one argument"},
      {"fn main() {\n x := py(a: 1)\n}", "2:15: conversion takes one argument"},
      {"fn main() {\n x := []int(a, b)\n}", "2:18: conversion takes one argument"},
      {"fn main() {\n f(a: 1, 2)\n}", "2:10: positional arguments cannot follow named arguments"},
      {"fn main() {\n f(a b)\n}", "2:6: expected )"},
      {"fn main() {\n xs[1:]\n}", "2:7: expected expression"},
      {"fn main() {\n xs[1\n:2]\n}", "3:1: expected ]"},
      {"fn main() {\n x := py\n}", "2:7: expected expression"},
      {"fn main() {\n else\n}", "2:2: expected expression"},
      {"fn main() {\n x := User{a 1}\n}", "2:14: expected :"},
      {"fn main() {\n x := u.{a: 1}\n}", "2:9: expected member name"},
      {"fn main() {\n x := map[str]{}\n}", "2:15: expected type"},
      {"fn main() {\n var x []int\n}", "2:6: expected newline"},
      {"fn main() {\n x := fn(a []) {}\n}", "2:14: expected type"},
      {"fn main() {\n x := fn(a [int) {}\n}", "2:13: expected ] in slice type"},
      {"fn main() {\n x := fn(a map(int)) {}\n}", "2:15: expected ["},
      {"fn main() {\n x := fn(a fn(int\n)) {}\n}", "2:18: expected )"},
      {"fn main() {\n return a,\n}", "3:1: expected expression"},
      {"fn main() { return }", "parsed: fn main() () {return}"},
      {"fn main() {\n x := 1 +", "2:9: expected expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.src), c.want) << c.src;

  // Lexical errors come back as the lexer gives them.
  EXPECT_EQ(error_of("fn main() {\n x := \"abc\n}"), "2:7: unterminated string");
}

// ---- Inputs that must not crash ----

// Runs `body` on a thread with the platform's default 8 MiB stack.
void on_small_stack(const std::function<void()>& body) {
  // 8 << 20 bytes is 8 MiB.
  test_inputs::on_stack(size_t{8} << 20, body);
}

using test_inputs::repeat;

std::string in_main(const std::string& stmt) {
  return "fn main() {\nx := " + stmt + "\n}\n";
}

TEST(Parser, NestingLimit) {
  // Brackets and prefix operators count one level each; the body's block is the first.
  EXPECT_TRUE(parse(in_main(repeat("(", 255) + "1" + repeat(")", 255))).has_value());
  // The error lands on the first paren past the limit, so 256 and 300 parens report the same
  // column.
  EXPECT_EQ(error_of(in_main(repeat("(", 256) + "1" + repeat(")", 256))),
            "2:261: expression too deeply nested");
  EXPECT_EQ(error_of(in_main(repeat("(", 300) + "1" + repeat(")", 300))),
            "2:261: expression too deeply nested");
  EXPECT_TRUE(parse(in_main(repeat("!", 255) + "x")).has_value());
  EXPECT_EQ(error_of(in_main(repeat("!", 256) + "x")), "2:262: expression too deeply nested");
  // Every kind of bracket shares the budget: calls, indexes, literals, blocks, types.
  EXPECT_TRUE(parse(in_main(repeat("f(a[[", 85) + repeat("]])", 85))).has_value());
  EXPECT_FALSE(parse(in_main(repeat("f(a[[", 86) + repeat("]])", 86))).has_value());
  // 300 nested if blocks plus the closing brace of main. Only the message after the first space is
  // compared.
  std::string blocks = "fn main() {\n" + repeat("if a {\n", 300) + repeat("}\n", 301);
  EXPECT_EQ(error_of(blocks).substr(error_of(blocks).find(' ') + 1),
            "expression too deeply nested");
  // The field type starts at column 14, and column 14 + 2 * 256 = 526 is the 257th "[]".
  EXPECT_EQ(error_of("struct S { a " + repeat("[]", 300) + "int }"),
            "1:526: expression too deeply nested");
  // Operators of rising binding power inside one pair of brackets are not nesting.
  EXPECT_TRUE(parse(in_main(repeat("(a || b && c == d < e + f * -", 85) + "g" + repeat(")", 85)))
                  .has_value());
}

TEST(Parser, HostileInputsOnDefaultStack) {
  // Each input goes far past the limit, so it must be refused with the nesting error before the
  // stack runs out.
  const size_t n = 100000;
  std::vector<Case> deep = {
      {"parens", in_main(repeat("(", n) + "1" + repeat(")", n))},
      {"brackets", in_main(repeat("[", n) + repeat("]", n))},
      {"braces", in_main(repeat("S{a: ", n) + repeat("}", n))},
      {"bangs", in_main(repeat("!", n) + "x")},
      {"negations", in_main(repeat("-", n) + "x")},
      {"checks", in_main(repeat("check ", n) + "x")},
      {"blocks", "fn main() {\n" + repeat("for {\n", n) + repeat("}\n", n + 1)},
      {"fn literals", in_main(repeat("fn() { return ", n) + repeat("}", n))},
      {"list types", in_main(repeat("[]", n) + "int{}")},
      {"map types", in_main("map[str]" + repeat("map[int]", n) + "int{}")},
      {"calls", in_main(repeat("f(", n) + repeat(")", n))},
      {"indexes", in_main(repeat("a[", n) + "0" + repeat("]", n))},
      {"unclosed", in_main(repeat("(", n))},
      {"right operands", in_main(repeat("a + (", n) + "b" + repeat(")", n))},
  };
  on_small_stack([&] {
    for (const auto& c : deep) {
      auto r = parse(c.want);
      if (r) {
        ADD_FAILURE() << c.src << " parsed";
        continue;
      }
      // Only the message is compared; the reported position is not checked.
      EXPECT_EQ(r.error().msg, "expression too deeply nested") << c.src;
    }
  });
}

// The length of the chain of links under `e`.
size_t chain_length(const Expr& e) {
  // Follows spine_child while is_link holds, in a loop, so measuring a 100000-link chain uses no
  // recursion.
  size_t n = 0;
  for (const Expr* at = &e; is_link(*at); at = spine_child(*at)) ++n;
  return n;
}

TEST(Parser, LongChainsParseCopyAndDropOnDefaultStack) {
  // A chain is not nesting: each of these is 100000 links long, and the tree is
  // copied and freed in loops on the platform's default stack.
  const size_t n = 100000;
  std::vector<Case> chains = {
      {"sum", in_main("1" + repeat(" + 1", n))},
      {"concatenation over lines", in_main("\"a\"" + repeat(" +\n\"b\"", n))},
      {"fields", in_main("a" + repeat(".b", n))},
      {"calls", in_main("f" + repeat("()", n))},
      {"indexes", in_main("a" + repeat("[0]", n))},
      {"slices", in_main("a" + repeat("[0:1]", n))},
      {"method calls", in_main("a" + repeat(".m(1)", n))},
      {"postfix mix", in_main("a" + repeat(".m(x.y)[0].f(1)", n / 3))},
      {"operator mix", in_main("a" + repeat(" * b + c - d % e", n / 2))},
      {"conditions", in_main("a" + repeat(" && b || c", n / 2))},
  };
  on_small_stack([&] {
    for (const auto& c : chains) {
      auto r = parse(c.want);
      if (!r) {
        ADD_FAILURE() << c.src << ": " << r.error().display();
        continue;
      }
      // Copying, freeing and renaming all run on the 8 MiB thread, so each of them must handle the
      // long chain as well as parsing does.
      Program copy = *r;
      // Replacing the value with an error destroys the parsed tree, leaving only the copy.
      r = std::unexpected(Diag{});  // frees the original
      // The body's first statement is "x := ...", whose value is the root of the chain.
      const auto& def = std::get<Define>(std::get<FnDecl>(copy.decls.at(0)).body.at(0).kind);
      // n / 2 is the lower bound because the mixed cases repeat fewer times than n, for example n
      // / 3 for the postfix mix.
      EXPECT_GE(chain_length(def.value), n / 2) << c.src;
      rename_module(copy.decls, "m");
    }
  });
}

TEST(Parser, TruncatedProgramsNeverCrash) {
  const std::string program = R"(import (
  "os"
  py "torch"
  "lib/util.kd"
)

struct User {
  name str, age int
  tags []str?
  next fn(int) (bool, error?)
}

fn load(path str, n) (map[str][]int, error?) {
  data, err := file.read(path)
  if err != none {
    return map[str][]int{}, err
  } else if n > 0 && !ok {
    x = -n * (n + 1) % 3
  } else {
  }
  for i, v := range xs[1:n] {
    m["k"] = [1, 2,
      3][i]
    u.f = User{name: "é\t", age: 2}.name.trim() // ünïcode
  }
  for range 3 { break }
  for x < 10 { continue }
  with torch.no_grad() {
    y := []int(py(x)) + []float{1.5} + util.User{a: none}
    f := fn(a int) { return }
    g(a, check h(), lr: 0.1)
  }
  return none, none
}
)";
  // The import group yields three declarations, plus the struct and the function, for 5.
  auto full = parse(program);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->decls.size(), 5u);
  on_small_stack([&] {
    size_t parsed = 0;
    for (size_t cut = 0; cut < program.size(); ++cut) {
      // Every prefix is tried, from the empty string up to one character short of the whole
      // program.
      auto r = parse(std::string_view(program).substr(0, cut));
      if (r) {
        ++parsed;
        continue;
      }
      EXPECT_FALSE(r.error().msg.empty()) << cut;
      // Every failure must carry a span lying within the program's lines.
      ASSERT_TRUE(r.error().span.has_value()) << cut;
      EXPECT_LE(r.error().span->line, 39u) << cut;
    }
    // Only cuts that end between declarations parse.
    EXPECT_LT(parsed, 60u);
    // At least the empty prefix parses, since an empty source is a valid program.
    EXPECT_GT(parsed, 0u);
  });
}

TEST(Parser, DeepCopyIsIndependent) {
  // Clearing the function literal's body in the copy must leave the original's body unchanged.
  auto r = parse("fn f() { g := fn() { return 1 } }");
  ASSERT_TRUE(r.has_value());
  Program copy = *r;
  auto& fn = std::get<FnDecl>(copy.decls[0]);
  auto& lit = std::get<FnLit>(std::get<Define>(fn.body[0].kind).value.kind);
  lit.body.clear();
  EXPECT_EQ(show_program(*r), "fn f() () {g := (fn () {return 1})}");
  EXPECT_EQ(show_program(copy), "fn f() () {g := (fn () {})}");
}

}  // namespace
}  // namespace kelda
