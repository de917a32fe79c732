// The checker's diagnostics, rule by rule: each row is a small program and the exact
// diagnostics it must produce ("line:col: message", in order).
#include "check/checker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/install.h"
#include "support/text.h"
#include "syntax/lexer.h"
#include "syntax/loader.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

// Declarations shared by the rows written as function bodies. They follow the body,
// so body lines keep their numbers.
constexpr std::string_view kSuffix = R"(
struct P { x int }
struct Config { lr float }
fn g() error? { return none }
fn two() (int, error?) { return 1, none }
fn takes(a int, b str) { }
fn ints(xs []int) { }
import py "np"
import "math"
import "os"
import "regex"
import "time"
import "test"
import "proc"
import "ctx"
import "http"
import "file"
)";

// Parameters every body sees.
constexpr std::string_view kParams =
    "o int?, xs []int, m map[str]int, s str, p P, e error?, c Config?";

enum class Kind {
  Prog,      // the text is the whole program
  Body,      // the text is the body of `fn t(params)`, line 2 on
  Fallible,  // the text is the body of `fn u(params) (error?)`, line 2 on
};

// One case: source text plus the exact diagnostics it must produce. An empty want means the
// program must check with no diagnostics at all.
struct Row {
  std::string src;
  std::string want;  // diagnostics joined by "\n"
};

// The checker reads the standard library's declarations, which install puts in place.
std::vector<Diag> check_program(const Program& program, bool needs_main) {
  // Runs before every check so that check_with can see the standard library declarations.
  stdlib::install();
  return check_with(program, needs_main);
}

// Builds the text that is parsed. A Body row becomes "fn t(<kParams>) {\n" + src + "\n}\n"
// followed by kSuffix. kSuffix opens with a newline, so its declarations come after the closing
// brace and never shift the body's line numbers. Fallible does the same with an (error?) result,
// and adds a final "return none" so rows need not end with a return of their own.
std::string program_of(Kind kind, const std::string& src) {
  switch (kind) {
    case Kind::Prog: return src;
    case Kind::Body:
      return "fn t(" + std::string(kParams) + ") {\n" + src + "\n}\n" + std::string(kSuffix);
    case Kind::Fallible:
      return "fn u(" + std::string(kParams) + ") (error?) {\n" + src + "\nreturn none\n}\n" +
             std::string(kSuffix);
  }
  // Reached only if kind holds a value outside the three enumerators; the text is then returned
  // unwrapped.
  return src;
}

// Parses, optionally tags every declaration with a file name, checks, and joins each diagnostic's
// display text with "\n" in the order the checker emits them. There is no trailing newline, so ""
// means no diagnostics. Given file "app.kd", a display changes from "1:1: ..." to "app.kd:1:1:
// ...".
std::string check_text(const std::string& text, bool needs_main,
                       const std::optional<std::string>& file = std::nullopt) {
  auto program = parse(text);
  // A syntax slip in a row becomes this string. It can never equal a want, so the row fails and
  // shows the parser's message instead of being skipped.
  if (!program) return "parse error: " + program.error().display();
  if (file) {
    for (Decl& d : program->decls) set_decl_file(d, *file);
  }
  std::string out;
  // Called with the parsed program. The joined string is compared whole, so both the count and the
  // order of diagnostics matter.
  for (const Diag& d : check_program(*program, needs_main)) {
    if (!out.empty()) out += '\n';
    out += d.display();
  }
  return out;
}

// Rows that share one wrapping kind and one main requirement.
struct Table {
  Kind kind;
  bool needs_main;
  std::vector<Row> rows;
};

// Checks rows independently. EXPECT, not ASSERT, is used so one bad row does not hide the rest,
// and the failing row's source is printed with the mismatch.
void expect_table(const Table& t) {
  for (const Row& r : t.rows) {
    EXPECT_EQ(check_text(program_of(t.kind, r.src), t.needs_main), r.want) << "program:\n" << r.src;
  }
}

// Whole programs without a main requirement. Declaration-level rules are checked here. Importing
// "ctx" makes Ctx a taken struct name. A py import of "torch.nn" binds its first segment, torch.
// Only structs on a by-value cycle are reported, each at its own line. A struct named int is
// accepted, and "v = 1" on an int parameter stays valid.
const Table kProgramPasses{
    Kind::Prog,
    false,
    {
        {"import \"os\"\nimport \"os\"\n", "2:1: duplicate import name: os"},
        {"import py \"torch\"\nimport py \"torch.nn\"\n", "2:1: duplicate import name: torch"},
        {"import \"ctx\"\nstruct Ctx { x int }\n", "2:1: duplicate struct: Ctx"},
        {"struct A { x int }\nstruct A { y int }\n", "2:1: duplicate struct: A"},
        {"struct A { b Missing }\n", "1:1: unknown type: Missing"},
        {"struct A { m map[float]int }\nstruct K { x int }\n"
         "struct B { m map[K]int\n n map[Nope]int }\n",
         "1:1: map key type must be int, str, or bool, got float\n"
         "3:1: map key type must be int, str, or bool, got K\n"
         "3:1: unknown type: Nope"},
        {"struct A { b B }\nstruct B { a A }\nstruct N { next N }\n"
         "struct T { ok T?\n kids []T\n m map[str]T }\n",
         "1:1: recursive struct A: use an option (b: B?)\n"
         "2:1: recursive struct B: use an option (a: A?)\n"
         "3:1: recursive struct N: use an option (next: N?)"},
        // Only structs on a cycle are reported, each at its first field on the cycle; a
        // struct that merely reaches a cycle is not.
        {"struct P { a A }\nstruct A { p int\n z Z\n b B }\nstruct B { c C }\n"
         "struct C { q P?\n a A }\nstruct Z { c C? }\n",
         "2:1: recursive struct A: use an option (b: B?)\n"
         "5:1: recursive struct B: use an option (c: C?)\n"
         "6:1: recursive struct C: use an option (a: A?)"},
        {"fn f(a, b int) {\n}\nfn f() {\n}\n",
         "1:1: parameter a needs a type\n3:1: duplicate function: f"},
        {"import \"nosuch\"\n", "1:1: unknown module: nosuch"},
        {"struct int { x str }\nfn f(v int) {\nv = 1\n}\n", ""},
        {"fn f() int {\nprint(1)\n}\n", "1:1: missing return in f"},
        {"fn f() {\n}\n", ""},  // no main needed
    }};

// With needs_main set, a program must declare fn main with no parameters, returning nothing or
// (error?). Any other shape is reported at main's own line.
const Table kMainShape{Kind::Prog,
                       true,
                       {
                           {"fn f() {\n}\n", "1:1: missing fn main"},
                           {"fn main() int {\nreturn 1\n}\n",
                            "1:1: fn main takes no parameters and returns nothing or (error?)"},
                           {"fn main(a int) {\n}\n",
                            "1:1: fn main takes no parameters and returns nothing or (error?)"},
                           {"fn main() (error?) {\nreturn none\n}\n", ""},
                           {"fn main() {\n}\n", ""},
                       }};

// Body rows, one line offset. := inside an if block declares a new variable that shadows the outer
// one. "_" can be bound but never read. After a count mismatch, the bound names are used without
// further reports. A single name bound to an unhandled error result is left undefined, so its
// later use reports "undefined: v".
const Table kScopesAndDefine{
    Kind::Body,
    false,
    {
        {"x := 1\nx := \"a\"\nx = 2", "3:1: already declared: x\n4:1: expected str, got int"},
        {"x := 1\nif true {\nx := \"a\"\nx = \"b\"\n}\nx = 3", ""},
        {"_ := 1\na, _ := two()\nprint(_)", "4:7: undefined: _"},
        {"x := print(\"a\")\nx = 1", "2:1: x would have no value\n3:1: expected (), got int"},
        {"v := two()\nprint(v)",
         "2:1: error result must be handled: bind it (v, err := ...) or propagate it (v := "
         "check ...)\n3:7: undefined: v"},
        {"a, b, c := two()\nc.foo()", "2:1: expected 3 values, got 2"},
        {"a, b := 1", "2:1: expected 2 values, got 1"},
        {"v, err := np.load(1)\nv = 1\nerr = 2",
         "3:1: expected py, got int\n4:1: expected error?, got int"},
    }};

// A call used as a statement must handle its error result, and the message differs for a single
// error?, a multi-value result and a py call. append and len used as statements are accepted.
// Assignments through py attributes or py indexes, and s[0] on a str, produce nothing.
const Table kAssignAndExprStatements{
    Kind::Body,
    false,
    {
        {"y = 1", "2:1: undefined: y"},
        {"m[\"a\"] = 1\nm[\"b\"] = \"x\"", "3:1: expected int, got str"},
        {"p.x = \"a\"", "2:1: expected int, got str"},
        {"np.x = [1]\nnp.y[0] = p\ns[0] = \"x\"", ""},
        {"g()\ntwo()\nnp.save(1)\nappend(xs, 1)\nlen(s)",
         "2:1: error result must be handled: bind it (err := ...) or prefix with check\n"
         "3:1: error result must be handled: destructure (v, err := ...) or prefix "
         "with check\n"
         "4:1: error result must be handled: prefix the call with check, or "
         "destructure (v, err := ...)"},
    }};

// Inside a fallible function, check may prefix a statement call, and "check two()" yields the int
// part. This is why assigning "a" to x is then an int mismatch.
const Table kAssignAndExprStatements2{
    Kind::Fallible,
    false,
    {{"check g()\nx := check two()\nx = \"a\"", "4:1: expected int, got str"}}};

// Return rules across whole functions. A (int, error?) result cannot be passed straight through
// from a call. A bare return in an int function reports the count with no "got", and none and []
// fit option and list results.
const Table kReturns{
    Kind::Prog,
    false,
    {
        {"fn f() int {\nreturn \"a\"\n}\nfn h() (int, error?) {\nreturn two()\n}\n"
         "fn k() int {\nreturn 1, 2\n}\nfn j() int {\nreturn\n}\nfn l() {\nreturn 1\n}\n"
         "fn two() (int, error?) {\nreturn 1, none\n}\n",
         "2:1: expected int, got str\n"
         "5:1: a multi-value cannot be returned as a unit; bind it first: v, err := "
         "f(); return v, err\n"
         "8:1: expected 1 return values, got 2\n"
         "11:1: expected 1 return values\n"
         "14:1: expected 0 return values, got 1"},
        {"fn f() (int?, error?) {\nreturn none, none\n}\nfn h() []int {\nreturn []\n}\n", ""},
    }};

const Table kReachability{Kind::Body,
                          false,
                          {
                              {"return\nprint(nothing)", "3:1: unreachable code"},
                              {"for {\nbreak\nx := 1\n}", "4:1: unreachable code"},
                          }};

const Table kReachability2{
    Kind::Prog,
    false,
    {{"fn f(c bool) int {\nif c {\nreturn 1\n} else {\nreturn 2\n}\n}\n"
      "fn h(c bool) int {\nif c {\nreturn 1\n} else if !c {\nprint(1)\n} else {\n"
      "return 2\n}\n}\n"
      "fn k() int {\nfor {\n}\n}\n"
      "fn j() int {\nfor {\nbreak\n}\n}\n"
      "fn w(v py) int {\nwith v {\nreturn 1\n}\n}\n"
      "fn n() int {\nfor {\nfor {\nbreak\n}\ncontinue\n}\n}\n",
      "8:1: missing return in h\n21:1: missing return in j"}}};

// Shared message for arithmetic on an option int that has not been narrowed.
const std::string kIntOpt = "cannot apply operator to int? and int";

const Table kConditionsAndNarrowing{
    Kind::Body,
    false,
    {
        {"if 1 {\n}\nfor s {\n}",
         "2:4: condition must be bool, got int\n4:5: condition must be bool, got str"},
        {"if np.x > 0 {\n}",
         "2:9: error result must be handled: prefix with check, destructure (v, err := ...), "
         "or convert (int(...), str(...), ...)\n"
         "2:9: condition must be bool, got py; a py comparison yields py, extract with check "
         "bool(...)"},
        {"if o != none {\ny := o + 1\n}\nz := o + 1", "5:8: " + kIntOpt},
        {"if o == none {\nreturn\n}\ny := o + 1", ""},
        {"if o == none {\nprint(1)\n}\ny := o + 1", "5:8: " + kIntOpt},
        {"if o != none {\n} else {\nreturn\n}\ny := o + 1", ""},
        // the then-body leads past the statement, so its assignment ends the narrowing
        {"if o != none {\no = none\n} else {\nreturn\n}\ny := o + 1", "7:8: " + kIntOpt},
        {"if o != none {\no = none\ny := o + 1\n}", "4:8: " + kIntOpt},
        // the value is read before the assignment ends the narrowing
        {"if o != none {\no = o + 1\ny := o + 1\n}", "4:8: " + kIntOpt},
        // a new variable of the same name does not inherit the old one's narrowing
        {"if o == none {\nreturn\n}\no := \"s\"\ny := o + 1",
         "6:8: cannot apply operator to str and int"},
        {"if o == none {\nreturn\n}\nfor i := range 3 {\ny := o + 1\no = none\n}",
         "6:8: " + kIntOpt},
        {"if o == none {\nreturn\n}\nfor i := range 3 {\ny := o + 1\n}", ""},
        // a function literal that assigns the variable may run between the check and the use
        {"f := fn() { o = none }\nif o != none {\nf()\ny := o + 1\n}", "5:8: " + kIntOpt},
        {"f := fn() { }\nfor i := range 2 {\nif o != none {\nf()\ny := o + 1\n}\n"
         "f = fn() { o = none }\n}",
         "6:8: " + kIntOpt},
        // a literal runs later, when the function may have reassigned the variable
        {"f := fn() int { return 0 }\nif o != none {\nf = fn() int { return o + 1 }\n}\n"
         "o = none",
         "4:25: " + kIntOpt},
        {"if o != none {\nxs.each(fn(v int) { print(o + v) })\n}", ""},
        // the condition runs again after the body has reassigned the variable
        {"if o == none {\nreturn\n}\nfor o + 1 > 0 {\no = none\n}", "5:7: " + kIntOpt},
        {"if o == none {\n} else {\ny := o + 1\n}", ""},
        {"if none != o {\ny := o + 1\n}", ""},
        {"if o != none && true {\ny := o + 1\n}", "3:8: " + kIntOpt},
        {"if o == none {\n} else if true {\ny := o + 1\n}", "4:8: " + kIntOpt},
        {"if c != none {\nprint(c.lr)\n}\nprint(c.lr)",
         "5:8: value might be none; check it before using .lr"},
    }};

// check bool(...) turns a py comparison into a bool, so it is accepted as a condition.
const Table kConditionsAndNarrowing2{Kind::Fallible, false, {{"if check bool(np.x > 0) {\n}", ""}}};

// Range forms. An int takes at most one name and a list two; bool and float cannot be ranged. Map
// keys are str, as are str elements, so "ch + 1" fails, and ranging over a py value gives py. A
// break inside a function literal is outside any loop, even when the literal sits in one.
const Table kLoops{
    Kind::Body,
    false,
    {
        {"for i, v := range 10 {\n}\nfor a, b, c := range xs {\n}\n"
         "for x := range true {\n}\nfor range 1.5 {\n}\nfor k := range m {\nn := k + 1\n}",
         "2:1: cannot range over int with 2 names\n"
         "4:1: cannot range over []int with 3 names\n"
         "6:1: cannot range over bool\n"
         "8:1: cannot range over float\n"
         "11:8: cannot apply operator to str and int"},
        {"for i, ch := range s {\nn := ch + 1\n}", "3:9: cannot apply operator to str and int"},
        {"for i, v := range np.arange(3) {\nv = 1\n}", "3:1: expected py, got int"},
        {"for k, v := range m {\nk = v\n}", "3:1: expected str, got int"},
        {"for a, b := range zzz {\n}", "2:19: undefined: zzz"},
        {"for {\nf := fn() {\ncontinue\n}\nbreak\n}\nbreak",
         "4:1: break or continue outside loop\n8:1: break or continue outside loop"},
        {"with 1 {\n}\nwith np.no_grad() {\n}", "2:1: with needs a py value, got int"},
    }};

// An empty list needs a list type from context. A list's element type comes from its first known
// element, so [zzz, 1, "a"] reports only zzz and "a". Map indexing yields int?. Struct literals
// report each missing or unknown field at the literal, with Cmd's missing fields in the order dir,
// env, stdin, log. Re, Ctx and Proc cannot be built with literal syntax.
const Table kLiteralsAndNames{
    Kind::Body,
    false,
    {
        {"a := []\nb := [1, \"a\"]\nc := []int{1, \"b\"}\nints([])\nd := m[\"k\"] + 1",
         "2:6: cannot infer element type of []; use it where a list type is expected\n"
         "3:10: expected int, got str\n"
         "4:15: expected int, got str\n"
         "6:13: cannot apply operator to int? and int"},
        // the element type is the first element type that is known
        {"a := [zzz, 1, \"a\"]\nb := []\nb = [1, \"x\"]",
         "2:7: undefined: zzz\n2:15: expected int, got str\n"
         "3:6: cannot infer element type of []; use it where a list type is expected\n"
         "4:9: expected int, got str"},
        {"n := map[str]int{\"a\": \"b\", 1: 2}",
         "2:23: expected int, got str\n2:28: expected str, got int"},
        {"print(zzz)\nq := print", "2:7: undefined: zzz\n3:6: undefined: print"},
        {"a := Nope{x: 1}\nb := P{}\nc := P{x: \"s\", y: 1}\nd := Cmd{argv: [\"ls\"]}\n"
         "e := Re{}\nf := Ctx{}\nh := Proc{}",
         "2:6: unknown struct: Nope\n"
         "3:6: missing field: x\n"
         "4:6: expected int, got str\n4:6: unknown field: y\n"
         "5:6: missing field: dir\n5:6: missing field: env\n5:6: missing field: stdin\n"
         "5:6: missing field: log\n"
         "6:6: Re cannot be constructed; use regex.compile()\n"
         "7:6: Ctx cannot be constructed; use ctx.background()\n"
         "8:6: Proc cannot be constructed; use proc.start()"},
        {"r := Response{status: 200, body: \"\", headers: map[str]str{}}\nr.status = \"x\"",
         "3:1: expected int, got str"},
    }};

// The first row collects one diagnostic per operator misuse at the operator's column. The second
// row confirms inferred types by assigning a wrong type to each: xs + [] is []int, and 7 % 2 * 3 -
// 1 is int. The third row shows that an undefined operand is reported once, with no follow-up
// operator error.
const Table kOperators{
    Kind::Body,
    false,
    {{"a := np.x && true\nb := 1 @ 2\nc := 1 == none\nd := xs == xs\ne2 := 1 + 2.0\n"
      "f := 2.0 % 1.0\nh := \"a\" - \"b\"\nss := [\"a\"]\ni := xs + ss\n"
      "j := 1 && \"x\"\nk := 1 < \"a\"\nl := e != none && o == none\n"
      "q := true < false\nr := np.x + 1\nu := !1\nv := -\"s\"",
      "2:11: && and || need bool, got py\n"
      "3:8: @ needs py operands; there is no native matrix type\n"
      "4:8: none only compares to option types\n"
      "5:9: cannot compare []int and []int\n"
      "6:9: int and float do not mix\n"
      "7:10: % needs int operands\n"
      "8:10: cannot apply operator to str and str\n"
      "10:9: cannot concat list[int] and list[str]\n"
      "11:6: && and || need bool, got int\n11:11: && and || need bool, got str\n"
      "12:8: cannot compare int and str\n"
      "14:11: cannot compare bool and bool\n"
      "15:1: error result must be handled: bind it (v, err := ...) or propagate it (v "
      ":= check ...)\n"
      "16:6: ! needs bool, got int\n"
      "17:6: - needs int or float, got str"},
     {"a := \"x\" + \"y\"\nb := xs + []\nd := 1.5 / 2.0\nf := 7 % 2 * 3 - 1\n"
      "a = 1\nb = 1\nd = 1\nf = 1.0",
      "6:1: expected str, got int\n7:1: expected []int, got int\n"
      "8:1: expected float, got int\n9:1: expected int, got float"},
     {"a := zzz + 1\nb := zzz == xs\nc := zzz @ 1",
      "2:6: undefined: zzz\n"
      "3:6: undefined: zzz\n"
      "4:6: undefined: zzz"}}};

// Call errors point at the open paren: "x()" reports 3:2. After "len := 3" the local shadows the
// builtin, so "len(s)" is "not callable: int" at 9:9. Error fields work only after narrowing.
// e.cause is error?, module functions cannot be taken as values, and an index or slice bound is
// checked before the indexed type.
const Table kCallsFieldsAndIndexing{
    Kind::Body,
    false,
    {
        {"x := 1\nx()\ntakes(1)\ntakes(\"a\", 1)\ntakes(1, \"b\", lr: 0.1)\n"
         "v, err := np.fit(x, lr: 0.1)\nlen := 3\nn := len(s)",
         "3:2: not callable: int\n"
         "4:6: expected 2 arguments, got 1\n"
         "5:7: expected int, got str\n5:12: expected str, got int\n"
         "6:6: named arguments are only for python calls\n"
         "9:9: not callable: int"},
        {"a := p.y\nb := e.msg\nif e != none {\nc := e.msg + e.pytype + e.origin + e.traceback\n"
         "d := e.cause\nd = 1\nf := e.code\n}\nh := math.sqrt\ni := math.pi + 1.0\n"
         "j := os.nothing\nk := xs.len\nl := time.second * 30\nl = \"a\"",
         "2:7: P has no field y\n"
         "3:7: value might be none; check it before using .msg\n"
         "7:1: expected error?, got int\n"
         "8:7: error has no field code\n"
         "10:10: module functions are not first class in v1; call math.sqrt(...) directly\n"
         "12:8: os has no member nothing\n"
         "13:8: []int has no field len\n"
         "15:1: expected int, got str"},
        {"a := xs[\"a\"]\nb := m[1]\nc := 5[0]\nd := s[1:\"a\"]\nf := 5[0:1]\n"
         "h := s[0] + 1\ni := np.x[0]\nj := xs[1:2]\nj = 1",
         "2:9: index must be int, got str\n"
         "3:8: expected str, got int\n"
         "4:7: cannot index int\n"
         "5:10: slice bound must be int, got str\n"
         "6:7: cannot slice int\n"
         "7:11: cannot apply operator to str and int\n"
         "8:1: error result must be handled: bind it (v, err := ...) or propagate it (v := "
         "check ...)\n"
         "10:1: expected []int, got int"},
        {"print(two())\nprint(np.x)",
         "2:10: multiple values in single-value context\n"
         "3:9: error result must be handled: prefix with check, destructure (v, err := ...), "
         "or convert (int(...), str(...), ...)"},
    }};

// Lambda parameters need types unless a function type is expected, as in xs.each. c(1) has type
// int, taken from the literal's expression body x * 2. An infinite for satisfies a declared
// result. Conversions: py(none), int(3.5) and []str(xs) are accepted. int("12") yields a result
// that must be handled, and bool(1) is rejected.
const Table kFunctionLiteralsCheckAndConversions{
    Kind::Body,
    false,
    {
        {"a := fn(x) { print(x) }\nb := fn(x int) int { print(x) }\nc := fn(x int) { x * 2 }\n"
         "d := c(1) + \"a\"\nxs.each(fn(v) { print(v + 1) })\nf := fn() (error?) { return none "
         "}\n"
         "h := fn() { check g() }\nk := fn(n int) int { for { } }",
         "2:6: lambda parameter x needs a type here\n"
         "3:6: missing return in lambda\n"
         "5:11: cannot apply operator to int and str\n"
         "8:13: check requires enclosing function to return error?"},
        {"check g()", "2:1: check requires enclosing function to return error?"},
        {"a := float(true)\nb := py([1, 2])\nc := py(none)\nd := int(\"12\")\ne2 := int(3.5)\n"
         "e2 = \"a\"\nf := []int(5)\nh := str(p)\ni, err := int(np.x)\nj := bool(1)\n"
         "k := []str(xs)\nk = 1",
         "2:6: cannot convert bool to float\n"
         "3:6: cannot convert []int to py; pass it to a py call directly\n"
         "5:1: error result must be handled: bind it (v, err := ...) or propagate it (v := "
         "check ...)\n"
         "7:1: expected int, got str\n"
         "8:6: cannot convert int to []int\n"
         "11:6: cannot convert int to bool\n"
         "13:1: expected []str, got int"},
    }};

// check needs a fallible operand. "check np.x.item()" stays py, "check int(s)" is int, and an
// undefined callee is reported at its name, column 12, with no further report for w.
const Table kFunctionLiteralsCheckAndConversions2{
    Kind::Fallible,
    false,
    {{"x := check 5\ny := check np.x.item()\ny = 1\nn := check int(s)\nn = \"a\"\n"
      "check two()\nw := check zzz()\nw = 1",
      "2:6: check needs a fallible expression\n"
      "4:1: expected py, got int\n"
      "6:1: expected int, got str\n"
      "8:12: undefined: zzz"}}};

// Builtin argument rules. When the printf or sprintf format is a literal, its verbs are checked
// against the arguments: count, type, unknown verbs, a verb cut off at the end, and large width or
// precision. %% consumes no argument. A format held in a variable, as in printf(f, "x"), is not
// checked, and an option int does not satisfy %d.
const Table kBuiltins{
    Kind::Body,
    false,
    {
        {"a := len(5)\nb := len(s, s) + 1\nc := char(\"a\")\nd := charcode(1)\nf := clone(3)\n"
         "h := clone(xs)\nh = 1\nappend()\nappend(1, 2)\nappend(xs, \"a\")\nys := append(xs)",
         "2:9: len needs str, list, or map, got int\n"
         "3:9: len takes one argument\n"
         "4:10: char needs int, got str\n"
         "5:14: charcode needs str, got int\n"
         "6:11: clone needs a list or map, got int (value types already copy)\n"
         "8:1: expected []int, got int\n"
         "9:7: append takes a list and values\n"
         "10:7: append needs a list, got int\n"
         "11:12: expected int, got str"},
        {"a := char()\nb := charcode(s, s)\nc := clone()\nd := clone(xs, xs)",
         "2:10: char takes one argument\n"
         "3:14: charcode takes one argument\n"
         "4:11: clone takes one argument\n"
         "5:11: clone takes one argument"},
        {"printf()\nprintf(1)\nprintf(\"%d %s\\n\", 1)\nprintf(\"%d\", 1.5)\nprintf(\"%x\", 1)\n"
         "printf(\"%5\")\nq := sprintf(\"%9999999d\", 1)\nr := sprintf(\"%.9999999f\", 1.0)\n"
         "u := sprintf(\"%v %5.2f %q %t\", xs, 1.5, s, true) + 1\nf := \"%d\"\n"
         "printf(f, \"x\")\nprintf(\"%d\", zzz)\nprintf(\"100%% %d\", o)",
         "2:7: printf needs a format string\n"
         "3:7: printf format must be str, got int\n"
         "4:7: printf: wrong argument count (2 verbs, 1 args)\n"
         "5:7: printf: %d needs int, got float\n"
         "6:7: printf: unknown verb %x\n"
         "7:7: printf: format ends inside a verb\n"
         "8:13: sprintf: width too large\n"
         "9:13: sprintf: precision too large\n"
         "10:50: cannot apply operator to str and int\n"
         "13:14: undefined: zzz\n"
         "14:7: printf: %d needs int, got int?"},
    }};

// Method and stdlib member rules. error.wrap needs a narrowed error, and s.index returns int?.
// Untyped lambda parameters report first, then the function type mismatch. math.max needs two
// arguments of one numeric type, math.floor takes float, and os.env returns str?. A file.read call
// used as a statement must handle its error.
const Table kMethods{
    Kind::Body,
    false,
    {
        {"a := error.new(1)\nb := error.wrap(e, \"x\")\nif e != none {\n"
         "c := error.wrap(e, \"ctx\")\n}\nd := error.nope()\nf := o.foo()\nh := s.nope()\n"
         "i := s.index(\"x\") + 1\nj := m.get(\"k\")\nk := p.do()\nl := 1.foo()\n"
         "n := s.split(1)\nq := s.trim(1)",
         "2:16: expected str, got int\n"
         "3:17: expected error, got error?\n"
         "7:11: error has no member nope\n"
         "8:7: value might be none; check it before calling foo\n"
         "9:7: str has no method nope\n"
         "10:19: cannot apply operator to int? and int\n"
         "11:7: map[str]int has no method get\n"
         "12:7: P has no method do\n"
         "13:7: int has no method foo\n"
         "14:14: expected str, got int\n"
         "15:7: expected 0 arguments, got 1"},
        {"ss := [\"a\"]\na := ss.sum()\nb := xs.join(\",\")\nbs := [true]\nc := bs.sorted()\n"
         "d := xs.map(fn(x) { x * 2 })\nd = 1\nxs.each(fn(a, b) { })\nf := xs.map()\n"
         "h := xs.filter(1)\ni := xs.sorted_by(fn(a, b) { a < b })\ni = 1\n"
         "j := xs.contains(\"a\")\nk := m.keys()\nk = 1\nm.delete(1)\nn := xs.nope()",
         "3:8: sum needs []int or []float, got []str\n"
         "4:8: join needs []str, got []int\n"
         "6:8: sorted needs comparable elements, got []bool\n"
         "8:1: expected []int, got int\n"
         "9:9: lambda parameter a needs a type here\n"
         "9:9: lambda parameter b needs a type here\n"
         "9:3: expected fn(int), got fn(?, ?)\n"
         "10:8: expected one function argument\n"
         "11:8: expected fn(int) bool, got int\n"
         "13:1: expected []int, got int\n"
         "14:18: expected int, got str\n"
         "16:1: expected []str, got int\n"
         "17:10: expected str, got int\n"
         "18:8: []int has no method nope"},
        {"r, err := regex.compile(\"a+\")\na := r.matches(1)\nb := r.nope()\n"
         "cx := ctx.background()\nc := cx.nope()\n"
         "cmd := Cmd{argv: [\"ls\"], dir: \"\", env: map[str]str{}, stdin: \"\", log: \"\"}\n"
         "pr, perr := proc.start(cmd)\nf := pr.nope()\ncode, werr := pr.wait(cx)\n"
         "code = \"a\"\nh := test.eq(1)\ni := test.eq(1, \"a\")\nj := math.max(1, 2.0)\n"
         "k := math.abs(-2.5)\nk = 1\nl := math.abs(\"a\")\nn := math.min(1)\n"
         "q := math.pi()\nu := os.nope()\nv := math.floor(2)\nw := time.second()\n"
         "hs, herr := http.get(cx, \"u\")\n"
         "z, zerr := http.stream(cx, \"u\", \"\", fn(a str, b str) { })\n"
         "env := os.env(\"HOME\")\nt := env + \"x\"\nfile.read(\"x\")",
         "3:16: expected str, got int\n"
         "4:7: Re has no method nope\n"
         "6:8: Ctx has no method nope\n"
         "9:8: Proc has no method nope\n"
         "11:1: expected int, got str\n"
         "12:10: test.eq takes 2 arguments\n"
         "14:10: expected int, got float\n"
         "16:1: expected float, got int\n"
         "17:10: math.abs needs int or float, got str\n"
         "18:10: math.min takes 2 arguments\n"
         "19:10: math.pi is not callable\n"
         "20:8: os has no member nope\n"
         "21:17: expected float, got int\n"
         "22:10: time.second is not callable\n"
         "24:37: expected fn(str), got fn(str, str)\n"
         "26:10: cannot apply operator to str? and str\n"
         "27:1: error result must be handled: destructure (v, err := ...) or prefix with "
         "check"},
        // the second argument must suit the first even when the first is not a number
        {"a := math.max(\"a\", 1)\nb := math.min(true, true)",
         "2:10: math.max needs int or float, got str\n2:10: expected str, got int\n"
         "3:10: math.min needs int or float, got bool"},
    }};

// py values chained through calls, attributes and indexes stay py. A py call, py arithmetic or
// py(1) + 2 bound to one name must be handled, while destructuring or check handles it.
const Table kPythonChains{
    Kind::Fallible,
    false,
    {{"y := check np.model(xs).loss.item()\ny = 1\nv := np.model(xs)\n"
      "n := check int(np.obj[\"k\"])\nn = \"a\"\nw := np.a + np.b * 2\n"
      "u, uerr := np.f(np.g(1), k: np.h)\nwith np.no_grad() {\n}\nq := py(1) + 2",
      "3:1: expected py, got int\n"
      "4:1: error result must be handled: bind it (v, err := ...) or propagate it (v "
      ":= check ...)\n"
      "6:1: expected int, got str\n"
      "7:1: error result must be handled: bind it (v, err := ...) or propagate it (v "
      ":= check ...)\n"
      "11:1: error result must be handled: bind it (v, err := ...) or propagate it (v "
      ":= check ...)"}}};

TEST(Checker, ProgramPasses) {
  expect_table(kProgramPasses);
}

// The loop bound n is also the expected diagnostic count for the ring case.
TEST(Checker, LongChainsOfStructsByValue) {
  // S0 holds S1 by value, S1 holds S2, ...: one walk over the chain, not one per struct.
  const int n = 10000;
  // Emits S0 to S(n-2), each holding the next by value, then S(n-1) with the given field. "end
  // int" ends the chain, and "next S0" closes the ring.
  auto chain = [&](std::string_view last) {
    std::string src;
    // Doubled braces are fmt escapes for the literal braces in the struct text.
    for (int i = 0; i + 1 < n; ++i) src += fmt::format("struct S{} {{ next S{} }}\n", i, i + 1);
    return src + fmt::format("struct S{} {{ {} }}\n", n - 1, last);
  };
  EXPECT_EQ(check_text(chain("end int"), false), "");
  // Closed into a ring, every struct is on the cycle.
  std::string ring = check_text(chain("next S0"), false);
  // n diagnostics joined without a trailing newline contain n-1 newlines, one report per struct.
  EXPECT_EQ(std::count(ring.begin(), ring.end(), '\n'), n - 1);
  EXPECT_TRUE(ring.starts_with("1:1: recursive struct S0: use an option (next: S1?)\n")) << ring;
  EXPECT_TRUE(
      ring.ends_with(fmt::format("recursive struct S{}: use an option (next: S0?)", n - 1)));
}

// The third argument tags declarations with a file, so the missing-main report carries it.
TEST(Checker, MainShape) {
  expect_table(kMainShape);
  // Reported in the file of the last declaration.
  EXPECT_EQ(check_text("fn f() {\n}\n", true, "app.kd"), "app.kd:1:1: missing fn main");
}

TEST(Checker, ScopesAndDefine) {
  expect_table(kScopesAndDefine);
}

// Runs the Body table and then the Fallible table for the same rule group.
TEST(Checker, AssignAndExprStatements) {
  expect_table(kAssignAndExprStatements);
  expect_table(kAssignAndExprStatements2);
}

TEST(Checker, Returns) {
  expect_table(kReturns);
}

TEST(Checker, Reachability) {
  expect_table(kReachability);
  expect_table(kReachability2);
}

TEST(Checker, ConditionsAndNarrowing) {
  expect_table(kConditionsAndNarrowing);
  expect_table(kConditionsAndNarrowing2);
}

TEST(Checker, Loops) {
  expect_table(kLoops);
}

TEST(Checker, LiteralsAndNames) {
  expect_table(kLiteralsAndNames);
}

TEST(Checker, Operators) {
  expect_table(kOperators);
}

TEST(Checker, CallsFieldsAndIndexing) {
  expect_table(kCallsFieldsAndIndexing);
}

TEST(Checker, FunctionLiteralsCheckAndConversions) {
  expect_table(kFunctionLiteralsCheckAndConversions);
  expect_table(kFunctionLiteralsCheckAndConversions2);
}

TEST(Checker, Builtins) {
  expect_table(kBuiltins);
}

TEST(Checker, Methods) {
  expect_table(kMethods);
}

TEST(Checker, PythonChains) {
  expect_table(kPythonChains);
}

// A program of two files as the loader joins them: the module "util" (util.kd), then an
// entry file named `entry_file` that imports it.
std::string check_modules(std::string_view util, std::string_view entry,
                          const std::string& entry_file) {
  // Builds the joined program by hand. Both texts must parse, otherwise a bare "parse error" is
  // returned with no detail.
  auto mod = parse(util);
  auto main = parse(entry);
  if (!mod || !main) return "parse error";
  // The module's declarations are given the module name util before they are tagged with util.kd.
  rename_module(mod->decls, "util");
  Program joined;
  // Module declarations go first and entry declarations after, the order the loader uses.
  for (Decl& d : mod->decls) {
    set_decl_file(d, "util.kd");
    joined.decls.push_back(std::move(d));
  }
  for (Decl& d : main->decls) {
    // get_if yields null for any declaration that is not an import, so only file imports are
    // redirected to the module name util.
    if (auto* imp = std::get_if<ImportDecl>(&d); imp != nullptr && is_file_import(*imp)) {
      imp->path = "util";
    }
    set_decl_file(d, entry_file);
    joined.decls.push_back(std::move(d));
  }
  std::string out;
  for (const Diag& d : check_program(joined, false)) {
    if (!out.empty()) out += '\n';
    out += d.display();
  }
  return out;
}

// Names starting lowercase (step, secret, hidden) are reported when used from another file.
// Capitalized ones (User, Name, Make) are not. util's own Make may set secret and call step
// without a report.
TEST(Checker, ExportRuleAndTrustedFiles) {
  constexpr std::string_view util =
      "struct User {\nName str\nsecret str\n}\nstruct hidden {\nX int\n}\n"
      "fn Make() User {\nreturn User{Name: \"a\", secret: step()}\n}\n"
      "fn step() str {\nreturn \"s\"\n}\n";
  constexpr std::string_view entry =
      "import \"util.kd\"\nfn t() {\nb := util.step()\nu := util.User{Name: \"x\", secret: "
      "\"y\"}\nh := util.hidden{X: 1}\nv := util.Make()\ns := v.secret\nn := v.Name + 1\n}\n";
  const std::string n_line = "8:13: cannot apply operator to str and int";
  // The module's own file and its test file may use everything; any other file may not.
  for (const char* trusted : {"util.kd", "util_test.kd"}) {
    // Files named util.kd or util_test.kd get only the operator error.
    EXPECT_EQ(check_modules(util, entry, trusted), std::string(trusted) + ":" + n_line) << trusted;
  }
  // Near-miss names count as other files: a prefix, an extra extension, or a longer extension.
  for (const char* other : {"main.kd", "xutil.kd", "util_test.kd.bak", "util.kdx"}) {
    std::string f = std::string(other) + ":";
    EXPECT_EQ(check_modules(util, entry, other),
              f + "3:10: step is not exported by util\n" + f +
                  "4:6: util.User has unexported fields (secret); construct it inside util\n" + f +
                  "5:6: hidden is not exported by util\n" + f +
                  "7:7: field secret of util.User is not exported\n" + f + n_line)
        << other;
  }
  // A file import whose module declares nothing is unknown.
  EXPECT_EQ(check_modules("", "import \"util.kd\"\n", "main.kd"),
            "main.kd:1:1: unknown module: util");
}

TEST(Checker, ImportsRepeatedAcrossFiles) {
  // Each file imports what it uses; a module imported by two files is one binding.
  constexpr std::string_view util =
      "import \"os\"\nimport py \"np.linalg\"\nfn N() int {\nreturn len(os.args())\n}\n";
  // os imported in both files is one binding. util's py "np.linalg" binds np, and the entry's py
  // "np" does not clash with it.
  EXPECT_EQ(check_modules(util,
                          "import \"os\"\nimport py \"np\"\nimport \"util.kd\"\n"
                          "fn t() {\nn := len(os.args()) + util.N()\n}\n",
                          "main.kd"),
            "");
  // A name bound to something else, or bound twice in one file, is still a duplicate.
  EXPECT_EQ(check_modules(util, "import py \"os\"\nimport \"os\"\nimport py \"np\"\n", "main.kd"),
            "main.kd:1:1: duplicate import name: os\nmain.kd:2:1: duplicate import name: os");
}

// ---- Robustness: the checker survives any program that parses ----

const std::vector<const Table*> kAllTables = {
    &kProgramPasses,
    &kMainShape,
    &kScopesAndDefine,
    &kAssignAndExprStatements,
    &kAssignAndExprStatements2,
    &kReturns,
    &kReachability,
    &kReachability2,
    &kConditionsAndNarrowing,
    &kConditionsAndNarrowing2,
    &kLoops,
    &kLiteralsAndNames,
    &kOperators,
    &kCallsFieldsAndIndexing,
    &kFunctionLiteralsCheckAndConversions,
    &kFunctionLiteralsCheckAndConversions2,
    &kBuiltins,
    &kMethods,
    &kPythonChains,
};

// Byte offsets at which the tokens of `text` start.
std::vector<size_t> token_starts(std::string_view text) {
  // Lex failure leaves the list empty, so the caller checks only the whole text.
  auto toks = lex(text);
  std::vector<size_t> out;
  if (!toks) return out;
  // next indexes tokens and i is a byte offset. line and col follow the walk, counting each code
  // point as one column and resetting col to 1 after "\n".
  size_t next = 0, i = 0;
  uint32_t line = 1, col = 1;
  // i may equal text.size(), so a token whose span lies at the very end still gets an offset.
  // Tokens whose spans the walk never meets are dropped.
  while (next < toks->size() && i <= text.size()) {
    const Span& sp = (*toks)[next].span;
    // When the walk reaches a token's line and column, the current byte offset is its start. For
    // "x := 1" the starts are 0, 2 and 5.
    if (sp.line == line && sp.col == col) {
      out.push_back(i);
      ++next;
      continue;
    }
    // Stops before utf8_next would read past the end.
    if (i == text.size()) break;
    // Advances i past one whole character, so each recorded offset is a valid cut between
    // characters.
    char32_t c = utf8_next(text, i);
    if (c == U'\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return out;
}

// checked counts texts that parsed and so reached the checker. The tests use it to confirm the
// fuzzing exercised enough programs.
struct Robustness {
  size_t checked = 0;

  // Checks `text` if it parses; every diagnostic must point into the text.
  void check(const std::string& text) {
    // Texts that fail to parse are skipped and not counted.
    auto program = parse(text);
    if (!program) return;
    ++checked;
    // Line count is newlines plus one, the highest line a diagnostic may point at.
    auto lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n') + 1);
    // Each text is checked with and without the main requirement, since needs_main adds its own
    // report.
    for (bool needs_main : {false, true}) {
      for (const Diag& d : check_program(*program, needs_main)) {
        // ASSERT returns from check at the first diagnostic without a span, before the span is
        // dereferenced below.
        ASSERT_TRUE(d.span.has_value()) << d.display() << "\nin:\n" << text;
        EXPECT_GE(d.span->line, 1u) << text;
        EXPECT_LE(d.span->line, lines) << d.display() << "\nin:\n" << text;
        EXPECT_GE(d.span->col, 1u) << text;
        EXPECT_FALSE(d.msg.empty()) << text;
      }
    }
  }

  // Checks the text itself, every prefix cut at a token start, and then 30 line-reordered texts.
  // The fixed seed makes each row's variants the same on every run.
  void variants(const std::string& text, uint32_t seed) {
    check(text);
    for (size_t cut : token_starts(text)) check(text.substr(0, cut));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // With fewer than two lines there is nothing to reorder.
    if (lines.size() < 2) return;
    std::mt19937 rng(seed);
    auto pick = [&] { return std::uniform_int_distribution<size_t>(0, lines.size() - 1)(rng); };
    // v % 3 cycles through a swap of two lines, a move of one line, and a full shuffle, ten of
    // each.
    for (int v = 0; v < 30; ++v) {
      std::vector<std::string> ls = lines;
      switch (v % 3) {
        // Both picks may be equal, in which case the text is unchanged.
        case 0: std::swap(ls[pick()], ls[pick()]); break;
        case 1: {
          size_t from = pick(), to = pick();
          std::string moved = ls[from];
          ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(from));
          // After the erase the vector is one shorter, so the target is clamped to its end.
          ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(std::min(to, ls.size())), moved);
          break;
        }
        default: std::shuffle(ls.begin(), ls.end(), rng); break;
      }
      std::string joined;
      // Every line gets "\n", so a text without a final newline gains one.
      for (const auto& l : ls) joined += l + "\n";
      check(joined);
    }
  }
};

// Seeds count up in table and row order, so inserting a row changes the variants of every later
// row.
TEST(CheckerRobustness, TruncatedAndShuffledTestPrograms) {
  Robustness r;
  uint32_t seed = 1;
  for (const Table* t : kAllTables) {
    for (const Row& row : t->rows) r.variants(program_of(t->kind, row.src), seed++);
  }
  // Deep trees at the parser's limits.
  std::string sum = "fn f() int {\nreturn 1";
  // 1000 chained additions build a deep expression tree.
  for (int i = 0; i < 1000; ++i) sum += " + 1";
  std::string chain = "fn h(v py) {\nx := v";
  // 1000 attribute reads on a py value build a long chain.
  for (int i = 0; i < 1000; ++i) chain += ".a";
  std::string nest = "fn k(b bool) {\n";
  // 200 nested if blocks, closed by the 200 braces below plus the function's own.
  for (int i = 0; i < 200; ++i) nest += "if b {\n";
  for (int i = 0; i < 200; ++i) nest += "}\n";
  // Deep programs are checked once each, not through variants.
  for (const std::string& deep : {sum + "\n}\n", chain + "\n}\n", nest + "}\n"}) r.check(deep);
  // Most variants fail to parse; enough must parse for the test to mean something.
  EXPECT_GT(r.checked, 2000u) << r.checked;
}

TEST(CheckerRobustness, TruncatedAndShuffledGoldenPrograms) {
  namespace fs = std::filesystem;
  // The golden directory is found two levels up from this source file's path as __FILE__ gives it.
  fs::path golden = fs::path(__FILE__).parent_path().parent_path() / "golden";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(golden)) {
    if (e.is_regular_file() && e.path().extension() == ".kd") files.push_back(e.path());
  }
  // Directory iteration order is unspecified, so sorting fixes which seed each file receives.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  Robustness r;
  uint32_t seed = 1;
  size_t parsed = 0;
  for (const fs::path& f : files) {
    // Binary mode keeps the bytes exactly as stored, so spans and line counts match the file.
    std::ifstream in(f, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // Files that do not parse are skipped without using a seed.
    if (!parse(buf.str())) continue;
    ++parsed;
    r.variants(buf.str(), seed++);
  }
  ASSERT_GT(parsed, 0u);
  // On average each parsed file must yield more than four checked texts, counting itself.
  EXPECT_GT(r.checked, 4 * parsed);
}

}  // namespace
}  // namespace kelda
