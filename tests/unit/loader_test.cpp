#include "syntax/loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "long_inputs.h"
#include "show_tree.h"
#include "syntax/parser.h"

namespace kelda {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string src;
  std::string want;
};

// ---- Qualifying one module ----

TEST(RenameModule, QualifiesTopLevelNamesOutsideLocalScopes) {
  std::vector<Case> cases = {
      // own names, calls, struct literals and types everywhere a type occurs
      {"fn Train() { step() }\nfn step() {}", "fn m.Train() () {(call m.step)}\nfn m.step() () {}"},
      {"struct U { next U?, all []map[str]U }\nfn f(u U, g fn(U) U) (U, error?) { return U{a: u} }",
       "struct m.U {next (m.U)?; all []map[str]m.U}\n"
       "fn m.f(u m.U, g fn(m.U)(m.U)) (m.U, (error)?) {return m.U{ a:u }}"},
      {"struct U {}\nfn f() { x := []U{} + map[U]U{} + []U(y) + fn(a U) U { return a } }",
       "struct m.U {}\nfn m.f() () {x := (+ (+ (+ []m.U{ } map[m.U]m.U{ }) (conv []m.U y)) "
       "(fn (a m.U) (m.U) {return a}))}"},
      // field, method, named-argument and literal field names stay as written
      {"fn g() {}\nfn f() { g.g(g: g).g = G{g: g} }",
       "fn m.g() () {}\nfn m.f() () {(. (.g m.g g=m.g) g) = G{ g:m.g }}"},
      // other names (builtins, other modules, locals) stay as written
      {"fn f() { print(os.args(), util.X, x) }",
       "fn m.f() () {(call print (.args os) (. util X) x)}"},
      // a parameter shadows for the whole function
      {"fn step() {}\nfn f(step int) { step() }",
       "fn m.step() () {}\nfn m.f(step int) () {(call step)}"},
      // := shadows the following statements of its block and nested blocks, not before
      {"fn step() {}\nfn f() { step()\n step := step()\n if a { step() }\n}",
       "fn m.step() () {}\nfn m.f() () {(call m.step); step := (call m.step); if a {(call step)}}"},
      // ...and not after its block
      {"fn s() {}\nfn f() { if a { s := 1 } else { s() }\n s() }",
       "fn m.s() () {}\nfn m.f() () {if a {s := 1} else {(call m.s)}; (call m.s)}"},
      // range names shadow inside the loop only; the range expression sees the outer name
      {"fn s() {}\nfn f() { for i, s := range s() { s() }\n s() }",
       "fn m.s() () {}\nfn m.f() () {for [i, s] range (call m.s) {(call s)}; (call m.s)}"},
      // literal parameters shadow inside the literal only, types included
      {"struct s {}\nfn f() { g := fn(s s) s { return s }\n h := s{} }",
       "struct m.s {}\nfn m.f() () {g := (fn (s s) (s) {return s}); h := m.s{ }}"},
      // a local named like a struct keeps the type name unqualified in its scope
      {"struct User {}\nfn f() { User := 1\n x := []User{} }",
       "struct m.User {}\nfn m.f() () {User := 1; x := []User{ }}"},
      // imports are not top-level names
      {"import \"os\"\nfn f() { os.exit(1) }", "import \"os\"\nfn m.f() () {(.exit os 1)}"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.src);
    ASSERT_TRUE(r.has_value()) << c.src << ": " << r.error().display();
    rename_module(r->decls, "m");
    EXPECT_EQ(show_program(*r), c.want) << c.src;
  }
  EXPECT_EQ(qualified("util", "Train"), "util.Train");
}

// ---- Loading files ----

class Loading : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelda-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string load_text(const std::string& rel) {
    auto r = load((dir / rel).string());
    if (!r) return "ERROR " + r.error().display();
    return show_program(*r, false, true);
  }
};

TEST_F(Loading, JoinsModulesDependencyFirst) {
  write("main.kd",
        "import (\n \"b.kd\"\n py \"torch\"\n \"lib/c.kd\"\n \"os\"\n)\nfn main() { b.B() }");
  write("b.kd", "import \"lib/c.kd\"\nfn B() { c.C() }");
  write("lib/c.kd", "fn C() { helper() }\nfn helper() {}");
  EXPECT_EQ(load_text("main.kd"),
            "fn c.C() () {(call c.helper)} [c.kd]\n"
            "fn c.helper() () {} [c.kd]\n"
            "import \"c\" [b.kd]\n"
            "fn b.B() () {(.C c)} [b.kd]\n"
            "import \"b\" [main.kd]\n"
            "import py \"torch\" [main.kd]\n"
            "import \"c\" [main.kd]\n"
            "import \"os\" [main.kd]\n"
            "fn main() () {(.B b)} [main.kd]");
}

TEST_F(Loading, LoadsEachFileOnceByCanonicalPath) {
  write("main.kd", "import \"a.kd\"\nimport \"sub/../a.kd\"\nimport \"link.kd\"\nfn main() {}");
  write("a.kd", "fn A() {}");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "a.kd", dir / "link.kd");
  EXPECT_EQ(load_text("main.kd"),
            "fn a.A() () {} [a.kd]\nimport \"a\" [main.kd]\nimport \"a\" [main.kd]\n"
            "import \"a\" [main.kd]\nfn main() () {} [main.kd]");
}

TEST_F(Loading, Failures) {
  write("cycle/main.kd", "import \"a.kd\"\nfn main() {}");
  write("cycle/a.kd", "import \"b.kd\"");
  write("cycle/b.kd", "import \"a.kd\"");
  write("self/main.kd", "import \"main.kd\"");
  write("missing/main.kd", "import \"lib/gone.kd\"");
  write("bad/main.kd", "import \"lib/util.kd\"\nfn main() {}");
  write("bad/lib/util.kd", "fn Train() {\n  x :=\n}");
  write("binary/main.kd", "import \"data.kd\"");
  write("binary/data.kd", "fn \xff() {}");
  write("rootbad.kd", "fn main() {\n\n  if x {\n  }\n  else {}\n}");
  fs::create_directories(dir / "folder/d.kd");
  write("folder/main.kd", "import \"d.kd\"");
  // Devices and pipes would read without end or block: only regular files are sources.
  write("device/main.kd", "import \"zero.kd\"");
  fs::create_symlink("/dev/zero", dir / "device/zero.kd");
  write("pipe/main.kd", "import \"p.kd\"");
  ASSERT_EQ(mkfifo((dir / "pipe/p.kd").c_str(), 0600), 0);
  std::string d = dir.string();
  std::vector<Case> cases = {
      {"cycle/main.kd", "import cycle: main.kd -> a.kd -> b.kd -> a.kd"},
      {"self/main.kd", "import cycle: main.kd -> main.kd"},
      {"missing/main.kd",
       "cannot read import " + d + "/missing/lib/gone.kd: No such file or directory (os error 2)"},
      {"bad/main.kd", "util.kd:2:7: expected expression"},
      {"binary/main.kd",
       "cannot read import " + d + "/binary/data.kd: stream did not contain valid UTF-8"},
      {"rootbad.kd", "rootbad.kd:5:3: expected expression"},
      {"folder/main.kd", "cannot read import " + d + "/folder/d.kd: Is a directory (os error 21)"},
      {"device/main.kd", "cannot read import " + d + "/device/zero.kd: not a regular file"},
      {"pipe/main.kd", "cannot read import " + d + "/pipe/p.kd: not a regular file"},
      {"pipe/p.kd", "cannot read import " + d + "/pipe/p.kd: not a regular file"},
      {"nowhere.kd",
       "cannot read import " + d + "/nowhere.kd: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(c.src), "ERROR " + c.want) << c.src;

  // The loader's own errors carry neither file nor span.
  auto r = load((dir / "cycle/main.kd").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().file.has_value());
  EXPECT_FALSE(r.error().span.has_value());
}

TEST_F(Loading, NamesModulesByTheResolvedFile) {
  // Sources are UTF-8, but a link may resolve to a name that is not.
  write("main.kd", "import \"link.kd\"\nfn main() {}");
  write("o\xcc.kd", "fn F() {}");
  fs::create_symlink(dir / "o\xcc.kd", dir / "link.kd");
  EXPECT_EQ(load_text("main.kd"),
            "fn o\xef\xbf\xbd.F() () {} [o\xef\xbf\xbd.kd]\n"
            "import \"o\xef\xbf\xbd\" [main.kd]\nfn main() () {} [main.kd]");
}

TEST_F(Loading, RefusesFilesNamedLikeStandardModules) {
  const std::vector<std::string_view> reserved = {"math", "test"};
  write("main.kd", "import \"util.kd\"\nfn main() {}");
  write("util.kd", "fn U() {}\n\nimport (\n  \"os\"\n  \"lib/test.kd\"\n)");
  write("lib/test.kd", "fn T() {}");
  auto r = load((dir / "main.kd").string(), reserved);
  ASSERT_FALSE(r.has_value());
  // Reported at the import, in the importing file.
  EXPECT_EQ(r.error().display(),
            "util.kd:5:3: module name test is taken by the standard library: rename lib/test.kd");
  // The entry file is not a module: its name is free.
  write("math.kd", "fn main() {}");
  EXPECT_TRUE(load((dir / "math.kd").string(), reserved).has_value());
}

// Runs `body` on a thread with a 256 KiB stack.
void on_tiny_stack(const std::function<void()>& body) {
  test_inputs::on_stack(size_t{256} << 10, body);
}

TEST_F(Loading, FollowsLongImportChainsWithoutRecursing) {
  // m0 imports m1, which imports m2, ... : one file per level, far more levels than a
  // small stack holds frames of a recursive loader.
  const int n = 5000;
  write("main.kd", "import \"m0.kd\"\nfn main() { m0.F() }");
  for (int i = 0; i < n; ++i) {
    std::string next = i + 1 < n ? fmt::format("import \"m{}.kd\"\n", i + 1) : "";
    std::string body = i + 1 < n ? fmt::format("m{}.F()", i + 1) : "";
    write(fmt::format("m{}.kd", i), fmt::format("{}fn F() {{ {} }}", next, body));
  }
  on_tiny_stack([&] {
    auto r = load((dir / "main.kd").string());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Dependency first: the deepest file's function comes first, the entry's last.
    ASSERT_EQ(r->decls.size(), size_t{2 * n + 1});
    EXPECT_EQ(std::get<FnDecl>(r->decls.front()).name, fmt::format("m{}.F", n - 1));
    EXPECT_EQ(std::get<FnDecl>(r->decls.back()).name, "main");
  });
  // The last file closes a cycle when it imports the first.
  write(fmt::format("m{}.kd", n - 1), "import \"m0.kd\"\nfn F() {}");
  on_tiny_stack([&] {
    auto r = load((dir / "main.kd").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().msg.starts_with("import cycle: main.kd -> m0.kd -> m1.kd -> "));
    EXPECT_TRUE(r.error().msg.ends_with(fmt::format(" -> m{}.kd -> m0.kd", n - 1)));
  });
}

}  // namespace
}  // namespace kelda
