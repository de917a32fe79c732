// The standard library's two registries, filled from the same module tables: what
// the checker reads, what the interpreter calls, and the plug-in points for handles
// and Python.
#include "interp/modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interp/interp.h"
#include "lang/modules.h"
#include "stdlib/install.h"
#include "syntax/loader.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

namespace fs = std::filesystem;

// std_member gives a member's kind and type as the checker reads them. It is empty for an unknown
// module, an unknown member, or a member the checker types itself, such as math.abs. Each test
// calls stdlib::install first to fill the registries, and repeated calls must work.
TEST(Sigs, MembersAndStructs) {
  stdlib::install();
  auto env = std_member("os", "env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, Member::Kind::Func);
  EXPECT_EQ(env->ty.display(), "fn(str) str?");
  auto second = std_member("time", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Member::Kind::Const);
  EXPECT_EQ(second->ty, ty_int());
  EXPECT_EQ(std_member("http", "stream")->ty.display(),
            "fn(Ctx, str, str, fn(str)) (Response, error?)");
  EXPECT_EQ(std_member("flag", "parse")->ty.display(), "fn([]str, []Flag) (Parsed, error?)");
  EXPECT_FALSE(std_member("os", "nothing"));
  EXPECT_FALSE(std_member("nomodule", "args"));
  EXPECT_FALSE(std_member("math", "abs"));  // typed by the checker itself

  EXPECT_TRUE(is_std_module("regex"));
  EXPECT_FALSE(is_std_module("util"));
  // Twelve standard modules; this count changes whenever a module is added.
  EXPECT_EQ(std_module_names().size(), 12u);

  // The checker's view adds the fieldless handles to the shared field lists.
  auto show = [](const std::vector<StructType>& types) {
    std::string out;
    for (const auto& st : types) {
      out += st.name.str() + "{";
      for (const auto& [f, t] : st.fields) out += " " + f.str() + " " + t.display();
      out += " }";
    }
    return out;
  };
  // Proc is a handle and is listed fieldless ahead of the struct types the module shares with the
  // interpreter.
  EXPECT_EQ(show(struct_types("proc")),
            "Proc{ }Cmd{ argv []str dir str env map[str]str stdin str log str }"
            "Result{ status int stdout str stderr str }");
  EXPECT_EQ(show(struct_types("regex")), "Re{ }Match{ text str start int end int groups []str }");
  EXPECT_EQ(show(struct_types("ctx")), "Ctx{ }");
  // struct_exprs counts only structs a program can build, so ctx's handle gives none and proc
  // gives two (Cmd and Result).
  EXPECT_EQ(struct_exprs("ctx").size(), 0u);
  EXPECT_EQ(struct_exprs("proc").size(), 2u);
  EXPECT_EQ(show(struct_types("flag")),
            "Flag{ name str short str fallback str usage str toggle bool }"
            "Parsed{ values map[str]str rest []str }");
  EXPECT_TRUE(struct_types("os").empty());
}

TEST(Sigs, ShapedMembersAndHandles) {
  stdlib::install();
  const Member* abs = find_member("math", "abs");
  ASSERT_NE(abs, nullptr);
  // NumSame, AnyTwo and Sig are shapes the checker uses instead of a plain type; Sig marks an
  // ordinary signature such as math.sqrt's.
  EXPECT_EQ(abs->shape, CheckShape::NumSame);
  EXPECT_EQ(abs->params().size(), 1u);
  EXPECT_EQ(find_member("math", "max")->params().size(), 2u);
  EXPECT_EQ(find_member("test", "neq")->shape, CheckShape::AnyTwo);
  EXPECT_EQ(find_member("math", "sqrt")->shape, CheckShape::Sig);

  // A handle declaration carries its module, the text naming how one is made, and its methods with
  // their types, in declared order.
  const HandleDecl* re = find_handle(Symbol("Re"));
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->module, "regex");
  EXPECT_EQ(re->maker, "regex.compile()");
  std::string methods;
  for (const auto& [name, fn] : re->methods) methods += name.str() + " " + fn.display() + "; ";
  EXPECT_EQ(methods,
            "matches fn(str) bool; replace fn(str, str) str; find fn(str) Match?; "
            "find_all fn(str) []Match; ");
  EXPECT_EQ(find_handle(Symbol("Match")), nullptr);  // an ordinary struct
}

// Every module the interpreter can call implements each member it declares, as the
// kind it declares, and nothing else; constants are scalars, which every thread may share.
TEST(Modules, InterpreterImplementsExactlyWhatIsDeclared) {
  // For each module the interpreter registers, the sets of implemented function and constant names
  // must equal the declared ones. Each function pointer must be set, and each constant must be an
  // int, float or bool.
  stdlib::install();
  ASSERT_FALSE(registered_modules().empty());
  for (const ModuleImpl& impl : registered_modules()) {
    SCOPED_TRACE(impl.name.str());
    const ModuleDecl* decl = find_module(impl.name.view());
    ASSERT_NE(decl, nullptr);
    std::set<std::string> funcs, consts, declared_funcs, declared_consts;
    for (const auto& [name, fn] : impl.funcs) {
      EXPECT_NE(fn, nullptr) << name.str();
      funcs.insert(name.str());
    }
    for (const auto& [name, v] : impl.consts) {
      EXPECT_TRUE(v.is(ValueKind::Int) || v.is(ValueKind::Float) || v.is(ValueKind::Bool))
          << name.str();
      consts.insert(name.str());
    }
    // Any member that is not a Func counts as a declared constant.
    for (const auto& [name, m] : decl->members) {
      (m.kind == Member::Kind::Func ? declared_funcs : declared_consts).insert(name.str());
    }
    EXPECT_EQ(funcs, declared_funcs);
    EXPECT_EQ(consts, declared_consts);
  }
}

// What `expr` prints in a program that imports the modules, or the fault it ends with.
std::string outcome(const std::string& expr) {
  // The program is parsed and run without checking, so wrong calls reach the interpreter. The
  // result is the printed text, the parse error or the fault message.
  stdlib::install();
  auto program = parse(
      "import \"math\"\nimport \"os\"\nimport \"time\"\nimport \"error\"\n"
      "fn main() {\n    print(" +
      expr + ")\n}\n");
  if (!program) return "parse error: " + program.error().display();
  Interp in(*program);
  RunEnd end = in.run_named("main");
  if (const auto* f = std::get_if<Fault>(&end.v)) return "fault: " + f->msg;
  return in.out().take();
}

TEST(Modules, DispatchByMemberAndModule) {
  struct Case {
    std::string expr, want;
  };
  // Calls with wrong arguments, calls to unknown members and calls to constants fault with "bad
  // arguments". Reading a function, or a name that is not a constant, as a value faults with "is
  // not implemented yet".
  std::vector<Case> cases = {
      {"math.sqrt(6.25)", "2.5\n"},
      {"math.max(2, 7)", "7\n"},
      {"math.pi", "3.141592653589793\n"},
      {"len(os.args())", "0\n"},
      {"math.sqrt(4)", "fault: math.sqrt: bad arguments"},
      {"math.nope(1.0)", "fault: math.nope: bad arguments"},
      {"math.pi()", "fault: math.pi: bad arguments"},
      {"os.env()", "fault: os.env: bad arguments"},
      {"math.sqrt", "fault: math.sqrt is not implemented yet"},
      {"math.tau", "fault: math.tau is not implemented yet"},
      {"time.second", "1000000000\n"},
      {"time.now(1)", "fault: time.now: bad arguments"},
      {"time.now", "fault: time.now is not implemented yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.expr), c.want) << c.expr;
}

// What a body run unchecked prints, or the fault it ends with: the shapes the checker
// refuses still reach the library when a program is not checked.
std::string unchecked(const std::string& body) {
  // Output printed before a fault is kept ahead of the fault message; bg is bound to
  // ctx.background() for every body.
  stdlib::install();
  auto program = parse(
      "import \"ctx\"\nimport \"time\"\nimport \"proc\"\nimport \"gpu\"\n"
      "fn main() {\n    bg := ctx.background()\n" +
      body + "\n}\n");
  if (!program) return "parse error: " + program.error().display();
  Interp in(*program);
  RunEnd end = in.run_named("main");
  std::string out = in.out().take();
  if (const auto* f = std::get_if<Fault>(&end.v)) return out + "fault: " + f->msg;
  return out;
}

TEST(Modules, SystemModulesRefuseShapesTheCheckerRulesOut) {
  struct Case {
    std::string body, want;
  };
  // A well-formed Cmd; exec_with replaces the first occurrence of one piece of its text to make a
  // single field the wrong type.
  std::string cmd = "Cmd{argv: [\"true\"], dir: \"\", env: map[str]str{}, stdin: \"\", log: \"\"}";
  auto exec_with = [&](const std::string& from, const std::string& to) {
    std::string c = cmd;
    c.replace(c.find(from), from.size(), to);
    return "r, err := proc.exec(bg, " + c + ")\n    print(r, err)";
  };
  // Wrong arguments to ctx, time, gpu and the handle methods fault. Some wrong values given to
  // proc.exec and proc.start come back as a zero result with an error value, naming the field that
  // is wrong.
  std::vector<Case> cases = {
      {"print(ctx.interrupt(1))", "fault: ctx: bad arguments"},
      {"print(ctx.timeout(1, 2))", "fault: ctx: bad arguments"},
      {"print(ctx.timeout(bg))", "fault: ctx.timeout: bad arguments"},
      {"print(ctx.timeout(bg, 1.5))", "fault: ctx.timeout: bad arguments"},
      {"print(ctx.background(1))", "fault: ctx.background: bad arguments"},
      {"print(ctx.nope())", "fault: ctx.nope: bad arguments"},
      {"print(bg.nope())", "fault: Ctx has no method nope"},
      {"print(bg.err(1))", "fault: Ctx has no method err"},
      {"print(time.sleep(1, 2))", "fault: time.sleep: bad arguments"},
      {"print(time.parts(\"x\"))", "fault: time.parts: bad arguments"},
      {"print(time.clock(1))", "fault: time.clock: bad arguments"},
      {"print(proc.run(bg, \"true\"))", "fault: proc.run: bad arguments"},
      {"print(proc.attach(1, [\"true\"]))", "fault: proc.attach: bad arguments"},
      {"print(proc.start())", "fault: proc.start: bad arguments"},
      {"print(proc.nope())", "fault: proc.nope: bad arguments"},
      {"r, err := proc.run(bg, [1, \"true\", 2.5])\n    print(r, err)",
       "Result{status: 0, stdout: , stderr: } none\n"},
      {"r, err := proc.exec(bg, 1)\n    print(r, err)",
       "Result{status: 0, stdout: , stderr: } error(proc: expected a Cmd)\n"},
      {exec_with("[\"true\"]", "[\"true\", 1]"),
       "Result{status: 0, stdout: , stderr: } error(proc: Cmd.argv must be []str)\n"},
      {exec_with("map[str]str{}", "map[str]int{\"A\": 1}"),
       "Result{status: 0, stdout: , stderr: } error(proc: Cmd.env must be map[str]str)\n"},
      {exec_with("map[str]str{}", "[\"A\"]"),
       "Result{status: 0, stdout: , stderr: } error(proc: Cmd.env must be map[str]str)\n"},
      {exec_with("dir: \"\"", "dir: 1"),
       "Result{status: 0, stdout: , stderr: } error(proc: Cmd.dir must be str)\n"},
      {exec_with("stdin: \"\"", "stdin: none"),
       "Result{status: 0, stdout: , stderr: } error(proc: Cmd.stdin must be str)\n"},
      {"p, err := proc.start(1)\n    print(p, err)", "0 error(proc: expected a Cmd)\n"},
      {"p, err := proc.start(" + cmd + ")\n    print(p.wait(1))",
       "fault: Proc has no method wait with those arguments"},
      {"p, err := proc.start(" + cmd + ")\n    print(p.stop())",
       "fault: Proc has no method stop with those arguments"},
      {"p, err := proc.start(" + cmd + ")\n    print(p.nope())",
       "fault: Proc has no method nope with those arguments"},
      {"print(gpu.lock(1, \"x\"))", "fault: gpu.lock: bad arguments"},
      {"print(gpu.trylock(\"0\"))", "fault: gpu.trylock: bad arguments"},
      {"print(gpu.unlock())", "fault: gpu.unlock: bad arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(unchecked(c.body), c.want) << c.body;
}

// A file module named like a library module binds the same name; its functions answer
// before the library's members, and what it lacks still reaches the library. (The
// checker refuses such a program; the interpreter must still decide the same way.)
TEST(Modules, AProgramFunctionWinsOverALibraryMember) {
  // math.kd defines only sqrt, so math.sqrt(4.0) prints the file's 42 while math.floor(2.5)
  // reaches the library and prints 2.
  stdlib::install();
  // Files go under gtest's temporary directory and are removed at the end.
  fs::path dir = fs::path(testing::TempDir()) / "kelda-wins";
  fs::create_directories(dir);
  std::ofstream(dir / "math.kd") << "fn sqrt(x float) float {\n    return 42.0\n}\n";
  std::ofstream(dir / "main.kd")
      << "import \"math.kd\"\n\nfn main() {\n    print(math.sqrt(4.0), math.floor(2.5))\n}\n";
  auto program = load((dir / "main.kd").string());
  ASSERT_TRUE(program.has_value()) << program.error().display();
  Interp in(*program);
  RunEnd end = in.run_named("main");
  ASSERT_TRUE(std::holds_alternative<std::monostate>(end.v));
  EXPECT_EQ(in.out().take(), "42 2\n");
  fs::remove_all(dir);
}

// A handle type made here, as a module would make one.
struct Probe : SharedHandle {
  int id = 0;
};
// Counts drop calls, so the test can see when a shared handle is released.
int g_probe_drops = 0;

// Deletes through Probe, so every handle of either type here must be allocated as a Probe.
void drop_probe(SharedHandle* h) {
  ++g_probe_drops;
  delete static_cast<Probe*>(h);
}

// Handle method: reads the receiver's id; the arguments are ignored.
Ev probe_id(Interp&, const Value& recv, Symbol, std::span<Value>) {
  return Ev::val(Value::integer(static_cast<const Probe*>(recv.handle_ptr())->id));
}

// The show function renders the id; g_plain_type has none and renders as its bare name "plain".
HandleType g_probe_type{
    .name = "probe", .drop = drop_probe, .show = [](std::string& out, const SharedHandle* h) {
      out += "probe#" + std::to_string(static_cast<const Probe*>(h)->id);
    }};
HandleType g_plain_type{.name = "plain", .drop = drop_probe};

// The new Probe is handed to the value, and the type's drop frees it later.
Value probe(HandleType& type, int id) {
  auto* p = new Probe();
  p->type = &type;
  p->id = id;
  return Value::handle(ValueKind::Handle, p);
}

TEST(Handles, TypeGivesDisplayMethodsAndRelease) {
  // Registration only happens while the method list is empty, so running this test again in the
  // same process does not add id twice.
  if (g_probe_type.methods.empty()) {
    std::pair<Symbol, MethodFn> methods[] = {{Symbol("id"), probe_id}};
    register_handle(g_probe_type, methods);
  }
  g_probe_drops = 0;
  // An interpreter over an empty program, needed only to call methods and take the fault.
  Interp in{Program{}};
  {
    Value v = probe(g_probe_type, 7);
    Value copy = v;
    EXPECT_EQ(render(copy), "probe#7");
    // The temporary plain probe is released at the end of this statement, which is the one drop
    // counted so far.
    EXPECT_EQ(render(probe(g_plain_type, 1)), "plain");
    EXPECT_EQ(g_probe_drops, 1);                       // the temporary
    // A handle compared with its own copy is still not equal.
    EXPECT_EQ(eq_value(v, copy, 0), Equality::False);  // handles never compare equal

    Ev r = call_handle_method(in, v, Symbol("id"), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.v.as_int(), 7);
    // A method the type lacks faults, and the message names the type and the method.
    r = call_handle_method(in, v, Symbol("stop"), {});
    EXPECT_EQ(r.k, Ev::K::Fault);
    EXPECT_EQ(in.take_fault().msg, "probe.stop is not implemented yet");
    EXPECT_EQ(g_probe_drops, 1);
  }
  // Leaving the scope releases v and copy together, so drop runs once more, for 2 in total.
  EXPECT_EQ(g_probe_drops, 2);  // once for both copies
}

}  // namespace
}  // namespace kelda
