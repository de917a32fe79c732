/*
 * Tests the kelda.toml manifest. Project::load reads a root's manifest into a Project record and
 * falls back to defaults for missing or mistyped values. manifest_text renders a record from
 * scratch with sorted, quoted and escaped keys. save edits an existing manifest in place, keeping
 * what a person wrote, and writes a fresh one when none exists; edit_manifest does the same edit
 * on text alone. Most tests write text into a TempDir, load it, change or save the record, then
 * load it again, so reading and writing are checked against each other. The rest cover
 * requirement_lines, cheap_hash, manifest_stamp, Project::find and venv.
 */
#include "project/manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kelda {
namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::TempDir;
using test_files::write;

// Builds an expected record and leaves root at its default. Load fills root from the directory, so
// tests that compare with a loaded record set root themselves.
Project make(std::string name, std::string python, std::optional<std::string> kelda,
             std::map<std::string, PyDep> deps) {
  Project p;
  p.name = std::move(name);
  p.python = std::move(python);
  p.kelda = std::move(kelda);
  p.py_deps = std::move(deps);
  return p;
}

// A dependency with no module unless one is given. dep("*") is also what a non-string, non-table
// value or a table without a string version reads as.
PyDep dep(std::string version, std::optional<std::string> module = std::nullopt) {
  return PyDep{std::move(version), std::move(module)};
}

// ---- Reading ----

TEST(ProjectLoad, ReadsEachKeyAndFallsBackOnMissingOrMistypedValues) {
  // Each TOML text paired with the record it must load as. The defaults are name "unnamed", python
  // "3.10", no kelda pin and no dependencies; for example `python = 3.11` is a float, so it reads
  // as "3.10".
  struct Case {
    std::string toml;
    Project want;
  };
  std::vector<Case> cases = {
      {"", make("unnamed", "3.10", {}, {})},
      {"[project]\nname = \"x\"\n", make("x", "3.10", {}, {})},
      {"[project]\nname = \"demo\"\npython = \"3.9\"\nkelda = \"0.2.1\"\n",
       make("demo", "3.9", "0.2.1", {})},
      // values of another type read as the defaults
      {"[project]\nname = 5\npython = 3.11\nkelda = true\n", make("unnamed", "3.10", {}, {})},
      {"project = \"x\"\npy-deps = 3\n", make("unnamed", "3.10", {}, {})},
      // a string, a table with version and module, anything else
      {"[py-deps]\nnumpy = \">=1.26\"\nmlflow-skinny = { version = \"*\", module = \"mlflow\" }\n"
       "rich = 3\n",
       make("unnamed", "3.10", {},
            {{"mlflow-skinny", dep("*", "mlflow")}, {"numpy", dep(">=1.26")}, {"rich", dep("*")}})},
      // table members that are missing or mistyped, and the header form of a table
      {"[py-deps]\na = {}\nb = { version = 2, module = [] }\nc = { module = \"cc\" }\n"
       "[py-deps.d]\nversion = \"==1.0\"\n",
       make("unnamed", "3.10", {},
            {{"a", dep("*")}, {"b", dep("*")}, {"c", dep("*", "cc")}, {"d", dep("==1.0")}})},
      // unknown tables and keys are ignored
      {"[tool]\nx = 1\n[project]\nname = \"n\"\nextra = \"y\"\n[py-deps]\n\"zope.interface\" = "
       "\"~=5.0\"\n",
       make("n", "3.10", {}, {{"zope.interface", dep("~=5.0")}})},
  };
  // Each case gets a fresh directory, so no manifest from an earlier case can be read.
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path() / "kelda.toml", c.toml);
    auto got = Project::load(dir.path());
    ASSERT_TRUE(got.has_value()) << c.toml << "\n" << got.error();
    Project want = c.want;
    // Load sets root to the directory it was given, and record equality includes root, so the
    // expected record takes the same root.
    want.root = dir.path();
    EXPECT_EQ(*got, want) << c.toml;
  }
}

// Every load error is the full manifest path, ": ", then the system message with its "(os error
// N)" suffix or the parser's message with its line and column.
TEST(ProjectLoad, ReportsTheManifestPathWithTheSystemOrParserMessage) {
  struct Case {
    std::optional<std::string> toml;  // none: no manifest at all
    std::string want;                 // after "<root>/kelda.toml: "
  };
  std::vector<Case> cases = {
      {std::nullopt, "No such file or directory (os error 2)"},
      {"[project\nname = \"x\"\n",
       "Error while parsing table header: expected ']', saw '\\n' at line 1, column 9"},
      {"[project]\nname = \"x\"\nname = \"y\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'name' at line 3, "
       "column 8"},
      {"[project]\nname = \"\xff\"\n", "Encountered invalid utf-8 sequence at line 2, column 8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A case with no text writes no file, which gives the "No such file" message.
    if (c.toml) write(dir.path() / "kelda.toml", *c.toml);
    auto got = Project::load(dir.path());
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error(), (dir.path() / "kelda.toml").string() + ": " + c.want);
  }

  TempDir dir;
  // A directory where the manifest should be must be reported, not read as an empty manifest.
  fs::create_directory(dir.path() / "kelda.toml");
  auto got = Project::load(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (dir.path() / "kelda.toml").string() + ": Is a directory (os error 21)");
}

// ---- Writing ----

TEST(ManifestText, WritesSortedKeysQuotedAndEscaped) {
  // manifest_text writes [project] keys in name order (kelda, name, python). It leaves out the
  // kelda line when there is no pin and leaves out [py-deps] when there are no dependencies.
  // Dependency keys follow in byte order, so "" and "Zope.Interface" come before the lowercase
  // names.
  struct Case {
    Project project;
    std::string want;
  };
  // Keys that are not bare TOML keys, such as the empty one or one with a dot, are quoted. A
  // dependency with a module becomes an inline table, module before version.
  std::vector<Case> cases = {
      {make("demo", "3.10", {}, {}), "[project]\nname = \"demo\"\npython = \"3.10\"\n"},
      {make("demo", "3.10", "0.2.1",
            {{"torch", dep(">=2.1")},
             {"mlflow-skinny", dep("*", "mlflow")},
             {"Zope.Interface", dep("*")},
             {"", dep("*")}}),
       "[project]\nkelda = \"0.2.1\"\nname = \"demo\"\npython = \"3.10\"\n\n[py-deps]\n"
       "\"\" = \"*\"\n\"Zope.Interface\" = \"*\"\n"
       "mlflow-skinny = { module = \"mlflow\", version = \"*\" }\ntorch = \">=2.1\"\n"},
      // quotes, backslashes and control characters are escaped; other text is kept
      {make("a\"b\\c\td\ne\x01\x7f f\xc3\xbc\xe2\x82\xac", "3.10", {}, {}),
       "[project]\nname = \"a\\\"b\\\\c\\td\\ne\\u0001\\u007F f\xc3\xbc\xe2\x82\xac\"\n"
       "python = \"3.10\"\n"},
  };
  for (const auto& c : cases) {
    // The result is an expected value because text TOML cannot hold, such as invalid UTF-8, is
    // refused; the save tests show those messages.
    auto got = manifest_text(c.project);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Saving edits the manifest in place: each case loads `before`, changes the record,
// saves, and must find exactly `after`, which loads back as the changed record.
TEST(ProjectSave, KeepsWhatAPersonWroteAndRewritesOnlyWhatChanged) {
  // name labels a failure; change is applied to the loaded record before it is saved.
  struct Case {
    std::string name;
    std::string before;
    std::function<void(Project&)> change;
    std::string after;
  };
  // Hand-written layout the editor must keep: comments, single quotes, aligned `=`, an unknown
  // key, an inline table with an extra member and a [py-deps.torch] header table. The multi-line
  // string under [tool.x] holds text that looks like a [py-deps] header, so the scanner must step
  // over it rather than edit it.
  const std::string kWritten =
      "# my project\n"
      "[project]\n"
      "python = \"3.10\"   # pinned\n"
      "name    = 'demo'\n"
      "author = \"me\"\n"
      "\n"
      "[py-deps]\n"
      "mlflow-skinny = { module = \"mlflow\", extras = [\"x\"] }\n"
      "numpy = '>=1.26'  # arrays\n"
      "# rich prints\n"
      "rich = \"*\"\n"
      "\n"
      "[py-deps.torch]\n"
      "version = \"==2.1\"\n"
      "index = \"cpu\"\n"
      "\n"
      "[tool.x]\n"
      "notes = \"\"\"\n"
      "[py-deps]\n"
      "fake = 1\n"
      "\"\"\"\n"
      "list = [\n"
      "  1, # one\n"
      "  { a = 2 },\n"
      "]\n";
  // One value of each hard kind: datetimes, literal strings with backslashes, multi-line strings
  // ending in extra quotes, an escaped quote and a `#` inside a string, nested arrays, inline
  // tables and a quoted, spaced table header. A scanner that misread any of them would place the
  // new key wrongly; it must land just before "zope.interface".
  const std::string kEveryKind = R"(when = 1979-05-27 07:32:00Z
day = 1979-05-27 # c
'lit.key' = 'C:\x'
ml = '''a '''''
"q.k" = "\" \u00e9 # not a comment"
m2 = """x\""""""
arr = [[1, 2], ['a', "]"], { x = [ {} ] }]
[ "py-deps" ]
"zope.interface" = "1"
)";
  // Returns a change that sets one dependency. It captures by value, so the closure keeps name and
  // d after add returns; PyDep::any() is written as "*".
  auto add = [](std::string name, PyDep d = PyDep::any()) {
    return [=](Project& p) { p.py_deps[name] = d; };
  };
  std::vector<Case> cases = {
      {"nothing changed", kWritten, [](Project&) {}, kWritten},
      {"a dependency joins its table in name order, above the next one's comment", kWritten,
       add("pandas"),
       "# my project\n[project]\npython = \"3.10\"   # pinned\nname    = 'demo'\nauthor = "
       "\"me\"\n\n"
       "[py-deps]\nmlflow-skinny = { module = \"mlflow\", extras = [\"x\"] }\n"
       "numpy = '>=1.26'  # arrays\npandas = \"*\"\n# rich prints\nrich = \"*\"\n\n"
       "[py-deps.torch]\nversion = \"==2.1\"\nindex = \"cpu\"\n\n[tool.x]\nnotes = \"\"\"\n"
       "[py-deps]\nfake = 1\n\"\"\"\nlist = [\n  1, # one\n  { a = 2 },\n]\n"},
      {"first and last in name order", "[py-deps]\n  b = \"1\"\n  c = \"2\"\n",
       [](Project& p) {
         // "a" sorts before the existing "b", so it goes above it with the table's two-space
         // indent.
         p.py_deps["a"] = PyDep::any();
         // Having a module, "d" is written as an inline table below "c".
         p.py_deps["d"] = PyDep{">=1", "dee"};
       },
       "[py-deps]\n  a = \"*\"\n  b = \"1\"\n  c = \"2\"\n"
       "  d = { module = \"dee\", version = \">=1\" }\n"},
      {"a changed version is replaced where it is written", kWritten,
       [](Project& p) { p.py_deps["numpy"].version = "==2.0"; },
       "# my project\n[project]\npython = \"3.10\"   # pinned\nname    = 'demo'\nauthor = "
       "\"me\"\n\n"
       "[py-deps]\nmlflow-skinny = { module = \"mlflow\", extras = [\"x\"] }\n"
       "numpy = \"==2.0\"  # arrays\n# rich prints\nrich = \"*\"\n\n"
       "[py-deps.torch]\nversion = \"==2.1\"\nindex = \"cpu\"\n\n[tool.x]\nnotes = \"\"\"\n"
       "[py-deps]\nfake = 1\n\"\"\"\nlist = [\n  1, # one\n  { a = 2 },\n]\n"},
      {"tables keep their other keys", kWritten,
       [](Project& p) {
         // mlflow-skinny's inline table had no version; the version is appended inside its braces,
         // and extras stays.
         p.py_deps["mlflow-skinny"].version = "<3";
         // torch is a header table, so its module becomes a new line after that table's last key.
         p.py_deps["torch"].module = "torch";
         // rich was a plain string; once it has a module, it is rewritten in place as an inline
         // table.
         p.py_deps["rich"].module = "rich_";
       },
       "# my project\n[project]\npython = \"3.10\"   # pinned\nname    = 'demo'\nauthor = "
       "\"me\"\n\n"
       "[py-deps]\nmlflow-skinny = { module = \"mlflow\", extras = [\"x\"], version = \"<3\" }\n"
       "numpy = '>=1.26'  # arrays\n# rich prints\n"
       "rich = { module = \"rich_\", version = \"*\" }\n\n"
       "[py-deps.torch]\nversion = \"==2.1\"\nindex = \"cpu\"\nmodule = \"torch\"\n\n[tool.x]\n"
       "notes = \"\"\"\n[py-deps]\nfake = 1\n\"\"\"\nlist = [\n  1, # one\n  { a = 2 },\n]\n"},
      {"removed dependencies and pins go with their lines", kWritten + "[more]\nx = 1",
       [](Project& p) {
         // numpy's line goes along with its trailing comment, while the comment line above rich
         // stays.
         p.py_deps.erase("numpy");
         // Removing torch removes its whole [py-deps.torch] section but leaves the blank lines
         // around it, hence three line breaks before [tool.x].
         p.py_deps.erase("torch");
         // Clearing the module removes only that member from the inline table.
         p.py_deps["mlflow-skinny"].module.reset();
       },
       "# my project\n[project]\npython = \"3.10\"   # pinned\nname    = 'demo'\nauthor = "
       "\"me\"\n\n"
       "[py-deps]\nmlflow-skinny = { extras = [\"x\"] }\n# rich prints\nrich = \"*\"\n\n\n"
       "[tool.x]\nnotes = \"\"\"\n[py-deps]\nfake = 1\n\"\"\"\nlist = [\n  1, # one\n  { a = 2 "
       "},\n]\n"
       "[more]\nx = 1"},
      {"project keys are replaced, added after the last, or removed",
       "[project] # p\nkelda = \"0.1\"\npython = 3\n\n[py-deps]\n",
       [](Project& p) {
         // `python = 3` is an integer, which reads as the default, yet its line is still where the
         // new pin is written. The kelda line is removed, and name, absent before, is added after
         // the last project key.
         p.kelda.reset();
         p.python = "3.11";
         p.name = "n";
       },
       "[project] # p\npython = \"3.11\"\nname = \"n\"\n\n[py-deps]\n"},
      {"a missing table is added at the end", "# only a comment\n[tool]\nx = 1",
       [](Project& p) {
         // Neither table exists, so both are appended after a blank line, project first and
         // dependencies in name order. A break is added after the unterminated last line.
         p.name = "n";
         p.py_deps["b"] = PyDep::any();
         p.py_deps["a"] = PyDep{"1", {}};
       },
       "# only a comment\n[tool]\nx = 1\n\n[project]\nname = \"n\"\n\n[py-deps]\na = \"1\"\nb = "
       "\"*\"\n"},
      {"an empty file", "", add("x y"), "[py-deps]\n\"x y\" = \"*\"\n"},
      {"line breaks stay as written", "[py-deps]\r\nb = \"1\"\r\n", add("c"),
       "[py-deps]\r\nb = \"1\"\r\nc = \"*\"\r\n"},
      {"a last line without a break", "[py-deps]\nb = \"1\"", add("c"),
       "[py-deps]\nb = \"1\"\nc = \"*\"\n"},
      {"dotted keys", "py-deps.b = \"1\"\nproject.name = \"x\"\n[tool]\n", add("a"),
       "py-deps.a = \"*\"\npy-deps.b = \"1\"\nproject.name = \"x\"\n[tool]\n"},
      {"dotted keys of a dependency", "[py-deps]\nb.version = \"1\"\nb.extra = 2\n",
       [](Project& p) { p.py_deps["b"].module = "bee"; },
       "[py-deps]\nb.version = \"1\"\nb.extra = 2\nb.module = \"bee\"\n"},
      {"inline tables", "py-deps = { b = \"1\", c = \"2\" }\nproject = {}\n",
       [](Project& p) {
         // In inline-table form the edit happens inside the braces: a is added, c is dropped and
         // the empty project table gains name.
         p.py_deps["a"] = PyDep::any();
         p.py_deps.erase("c");
         p.name = "n";
       },
       "py-deps = { a = \"*\", b = \"1\" }\nproject = { name = \"n\" }\n"},
      {"a key that reads as no table becomes one", "project = \"x\"\npy-deps = 3\n",
       [](Project& p) {
         // Load ignores a string and a number where tables belong; save replaces each with an
         // inline table holding the new values.
         p.name = "n";
         p.py_deps["a"] = PyDep::any();
       },
       "project = { name = \"n\" }\npy-deps = { a = \"*\" }\n"},
      {"every kind of value is stepped over", kEveryKind, add("aa"),
       std::string(kEveryKind).replace(kEveryKind.find("\"zope"), 0, "aa = \"*\"\n")},
      {"a table there only through its sub-tables", "[py-deps.a]\nversion = \"1\"\n", add("b"),
       "[py-deps.a]\nversion = \"1\"\n\n[py-deps]\nb = \"*\"\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path() / "kelda.toml", c.before);
    // The change starts from the loaded record, so it carries the root that save writes to.
    auto p = Project::load(dir.path());
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error();
    c.change(*p);
    auto saved = p->save();
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
    EXPECT_EQ(read(dir.path() / "kelda.toml"), c.after) << c.name;
    // The saved text must load back as exactly the changed record, not just look right.
    auto back = Project::load(dir.path());
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    EXPECT_EQ(*back, *p) << c.name;
    // Exactly one entry may remain in the directory, so any other file made while saving must be
    // gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name << ": only the manifest is left";
  }
}

// With no manifest on disk, save writes exactly manifest_text's output. The record holds quotes, a
// backslash, control characters, non-ASCII text and a key with a space and a dot, all of which
// must survive the round trip.
TEST(ProjectSave, WritesANewManifestAfreshAndKeepsALinkALink) {
  TempDir dir;
  Project odd = make("x\"\\\x1f\x7f\xc3\xa9", "3.10", "\t", {{"a b.c", dep("\n", "m\"")}});
  odd.root = dir.path();
  ASSERT_TRUE(odd.save().has_value());
  EXPECT_EQ(read(dir.path() / "kelda.toml"), *manifest_text(odd));
  auto back = Project::load(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, odd);

  fs::create_directory(dir.path() / "p");
  fs::rename(dir.path() / "kelda.toml", dir.path() / "real.toml");
  // The manifest becomes a relative link to ../real.toml. Saving must write the link's target and
  // leave the link a link.
  fs::create_symlink("../real.toml", dir.path() / "p" / "kelda.toml");
  back->root = dir.path() / "p";
  back->name = "linked";
  ASSERT_TRUE(back->save().has_value());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "p" / "kelda.toml"));
  EXPECT_NE(read(dir.path() / "real.toml").find("name = \"linked\""), std::string::npos);
}

// Save checks every text for valid UTF-8 and names the field in its message. The package name
// appears with its invalid byte replaced.
TEST(ProjectSave, ReportsTextTomlCannotHoldAndWriteFailures) {
  TempDir dir;
  struct Case {
    Project project;
    std::string want;
  };
  std::vector<Case> cases = {
      {make("a\xff", "3.10", {}, {}), "serialize kelda.toml: project.name is not valid UTF-8"},
      {make("a", "3.10", {}, {{"ok", dep("*")}, {"n\xc3", dep("*")}}),
       "serialize kelda.toml: the package name \"n\xef\xbf\xbd\" is not valid UTF-8"},
      {make("a", "3.10", {}, {{"pkg", dep("*", "\xe2\x82")}}),
       "serialize kelda.toml: the module of \"pkg\" is not valid UTF-8"},
  };
  for (auto& c : cases) {
    c.project.root = dir.path();
    auto got = c.project.save();
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error(), c.want);
    // A record that cannot be serialised leaves no file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "kelda.toml"));
  }

  Project p;
  // Write failures use the "write kelda.toml:" prefix and serialise failures "serialize
  // kelda.toml:". Neither carries the full path that load errors carry.
  p.root = dir.path() / "missing";
  auto got = p.save();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "write kelda.toml: No such file or directory (os error 2)");
}

// A save that fails leaves the old manifest as it was and no file beside it.
TEST(ProjectSave, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  Project p = make("n", "3.10", {}, {{"numpy", dep("*")}});
  p.root = dir.path();
  // Counts directory entries; one means that nothing but the manifest is there.
  auto only_the_manifest = [&] {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) == 1;
  };

  const std::string not_toml = "# mine\n[project\nname = \"x\"\n";
  write(dir.path() / "kelda.toml", not_toml);
  auto got = p.save();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "serialize kelda.toml: Error while parsing table header: expected ']', saw '\\n' at "
            "line 2, column 9");
  EXPECT_EQ(read(dir.path() / "kelda.toml"), not_toml);
  EXPECT_TRUE(only_the_manifest());

  // The file system refuses the new text part way: writes beyond 64 bytes fail.
  const std::string old = "# mine\n[project]\nname = \"x\"\n";
  write(dir.path() / "kelda.toml", old);
  p.name = std::string(100, 'n');
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  got = p.save();
  ::setrlimit(RLIMIT_FSIZE, &was);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "write kelda.toml: File too large (os error 27)");
  // The old text must survive a write that fails part way, and nothing may be left beside it.
  EXPECT_EQ(read(dir.path() / "kelda.toml"), old);
  EXPECT_TRUE(only_the_manifest());

  fs::remove(dir.path() / "kelda.toml");
  // A directory in the manifest's place must make save fail and must itself be left as it was.
  fs::create_directory(dir.path() / "kelda.toml");
  got = p.save();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "write kelda.toml: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir.path() / "kelda.toml"));
}

// Damaged manifests: every mutation of a sample that still reads as TOML must either be
// edited into a manifest that reads back as the changed record (edit_manifest checks
// that itself) or be refused with a message; never crash, hang or guess.
TEST(ManifestEdit, MutatedManifestsAreEditedOrRefused) {
  // The sample has a comment, an inline table with nested members, a multi-line string version, a
  // header table, an array of tables and a local datetime, so mutations can hit each kind.
  const std::string sample =
      "# c\n[project]\nname = \"n\" # x\npython = '3.10'\n\n[py-deps]\n"
      "a = { version = \"1\", module = \"m\", x = [1, {y = 2}] }\nb = \"\"\"2\"\"\"\n"
      "[py-deps.c]\nversion = '3'\n[[tool.t]]\nk = 1979-05-27 07:32:00\n";
  // A fixed seed makes the same 1000 texts on every run.
  std::mt19937 rng(7);
  // TOML punctuation plus letters from the sample, so mutations tend to break structure rather
  // than only change text.
  const std::string alphabet = "[]{}=.,#\"'\n abcpy-3";
  TempDir dir;
  int edited = 0, refused = 0;
  for (int n = 0; n < 1000; ++n) {
    std::string text = sample;
    for (int k = 0; k < 2; ++k) {
      // Ranges over 0..size, so an insert can append at the end; erase and replace skip that last
      // position.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    write(dir.path() / "kelda.toml", text);
    auto had = Project::load(dir.path());
    // Only texts that still load are edited; the rest are skipped.
    if (!had) continue;  // not TOML any more
    // The expected record adds zz, drops b, pins the first entry py_deps iterates and renames the
    // project, touching both tables.
    Project want = *had;
    want.py_deps["zz"] = PyDep::any();
    want.py_deps.erase("b");
    if (!want.py_deps.empty()) want.py_deps.begin()->second.version = "==9";
    want.name = "renamed";
    // edit_manifest takes the old text and the wanted record and returns new text or a message,
    // without touching a file.
    auto got = edit_manifest(text, want);
    if (got) {
      ++edited;
      write(dir.path() / "kelda.toml", *got);
      auto back = Project::load(dir.path());
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, want) << text;
    } else {
      ++refused;
      EXPECT_FALSE(got.error().empty());

    }
  }
  // Most mutations that stay TOML are edited; the scanner is not refusing wholesale.
  EXPECT_GT(edited, 100);
  // Refusals must stay under a tenth of edits plus one; for example, 300 edited allows at most 30
  // refused.
  EXPECT_LT(refused, edited / 10 + 1);
}

// ---- The resolver's input and the fingerprint ----

TEST(RequirementLines, NamePlusVersionUnlessAnyInNameOrder) {
  // One line per dependency in byte order of the name, so "Torch" comes before "a". The version is
  // appended verbatim, spaces and all, and "*" or an empty version gives the bare name. The module
  // never appears, and a project with no dependencies gives "".
  EXPECT_EQ(requirement_lines(make("p", "3.10", {}, {})), "");
  EXPECT_EQ(
      requirement_lines(make("p", "3.10", {}, {{"rich", dep("*")}, {"numpy", dep(">=1.26")}})),
      "numpy>=1.26\nrich\n");
  EXPECT_EQ(
      requirement_lines(make(
          "p", "3.10", {},
          {{"mlflow-skinny", dep("==2.0", "mlflow")}, {"Torch", dep(" >= 2")}, {"a", dep("")}})),
      "Torch >= 2\na\nmlflow-skinny==2.0\n");
}

// Expected values come from an independent SipHash-1-3 (zero key) in Python over the
// text's bytes plus 0xFF; that script reproduces the published SipHash-2-4 vectors when
// run with 2 and 4 rounds. Lengths cover an empty text and both sides of a block edge.
TEST(CheapHash, IsSipHash13WithAZeroKeyOverTheTextAndAnFFByte) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  std::vector<Case> cases = {
      {"", 3476900567878811119ULL},
      {"a", 8186225505942432243ULL},
      {"hello", 16156531084128653017ULL},
      {"1234567", 13377084036623622212ULL},
      {"12345678", 4669193037608055501ULL},
      {"123456789012345", 3235375169477668852ULL},
      {"\xc3\xbc", 9481569684958106388ULL},
      {"3.10\n", 7896431991049177916ULL},
      {"3.10\nnumpy>=1.26\nrich\n", 17377816275166553969ULL},
  };
  // The streamed text is the case's text; the expected hashes are compared as given.
  for (const auto& c : cases) EXPECT_EQ(cheap_hash(c.text), c.want) << c.text;
}

// The stamp values equal cheap_hash of "3.10\n" and "3.10\nnumpy>=1.26\nrich\n" from the cases
// above. So the stamp hashes the python pin, a line break and the requirement lines, after the "#
// kelda-manifest: " prefix.
TEST(ManifestStamp, FollowsThePythonPinAndDependenciesOnly) {
  Project p = make("one", "3.10", {}, {{"numpy", dep(">=1.26")}, {"rich", dep("*")}});
  EXPECT_EQ(manifest_stamp(p), "# kelda-manifest: 17377816275166553969");
  EXPECT_EQ(manifest_stamp(make("unnamed", "3.10", {}, {})),
            "# kelda-manifest: 7896431991049177916");

  // Name, kelda pin, root and module all differ, yet the stamp matches, because none of them is in
  // the hashed text.
  Project renamed =
      make("two", "3.10", "0.1.0", {{"numpy", dep(">=1.26")}, {"rich", dep("*", "rich_module")}});
  renamed.root = "/elsewhere";
  EXPECT_EQ(manifest_stamp(renamed), manifest_stamp(p));

  // A different pin changes the first line of the hashed text and so the stamp.
  Project other_pin = p;
  other_pin.python = "3.11";
  EXPECT_EQ(manifest_stamp(other_pin), "# kelda-manifest: 468122669522442502");
  Project other_version = p;
  other_version.py_deps["rich"].version = ">=13";
  EXPECT_NE(manifest_stamp(other_version), manifest_stamp(p));
}

// ---- Locations ----

TEST(ProjectFind, WalksUpToTheNearestManifest) {
  TempDir dir;
  fs::path p = dir.path() / "p";
  write(p / "kelda.toml", "");
  write(p / "src" / "main.kd", "");
  write(p / "inner" / "kelda.toml", "");
  fs::create_directories(dir.path() / "bare" / "x");

  // Find starts from a file, a directory or a path that does not exist yet, and returns the
  // nearest enclosing directory holding kelda.toml.
  EXPECT_EQ(Project::find(p / "src" / "main.kd"), p);
  EXPECT_EQ(Project::find(p / "src"), p);
  EXPECT_EQ(Project::find(p), p);
  // The inner manifest is nearer, so it wins over p's.
  EXPECT_EQ(Project::find(p / "inner"), p / "inner");
  EXPECT_EQ(Project::find(p / "src" / "not-yet.kd"), p);
  // Only when nothing above the temporary directory holds a manifest can "none" be seen.
  if (!Project::find(dir.path())) {
    EXPECT_EQ(Project::find(dir.path() / "bare" / "x"), std::nullopt);
  }
}

TEST(Venv, IsUnderTheHiddenDirectoryOfTheRoot) {
  Project p;
  p.root = "/work/p";
  // The root need not exist: the result is the root joined with .kelda/venv.
  EXPECT_EQ(venv(p), fs::path("/work/p/.kelda/venv"));
}

}  // namespace
}  // namespace kelda
