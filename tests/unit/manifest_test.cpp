#include "project/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelda {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelda-manifest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Project make(std::string name, std::string python, std::optional<std::string> kelda,
             std::map<std::string, PyDep> deps) {
  Project p;
  p.name = std::move(name);
  p.python = std::move(python);
  p.kelda = std::move(kelda);
  p.py_deps = std::move(deps);
  return p;
}

PyDep dep(std::string version, std::optional<std::string> module = std::nullopt) {
  return PyDep{std::move(version), std::move(module)};
}

// ---- Reading ----

TEST(ProjectLoad, ReadsEachKeyAndFallsBackOnMissingOrMistypedValues) {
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
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path() / "kelda.toml", c.toml);
    auto got = Project::load(dir.path());
    ASSERT_TRUE(got.has_value()) << c.toml << "\n" << got.error();
    Project want = c.want;
    want.root = dir.path();
    EXPECT_EQ(*got, want) << c.toml;
  }
}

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
    if (c.toml) write(dir.path() / "kelda.toml", *c.toml);
    auto got = Project::load(dir.path());
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error(), (dir.path() / "kelda.toml").string() + ": " + c.want);
  }

  TempDir dir;
  fs::create_directory(dir.path() / "kelda.toml");
  auto got = Project::load(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (dir.path() / "kelda.toml").string() + ": Is a directory (os error 21)");
}

// ---- Writing ----

TEST(ManifestText, WritesSortedKeysQuotedAndEscaped) {
  struct Case {
    Project project;
    std::string want;
  };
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
    auto got = manifest_text(c.project);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProjectSave, RoundTripsThroughLoadAndDropsWhatTheRecordDoesNotHold) {
  TempDir dir;
  write(
      dir.path() / "kelda.toml",
      "# my project\n[project]\npython = \"3.10\"   # pinned\nname = \"demo\"\nauthor = \"me\"\n\n"
      "[py-deps]\nrich = \"*\"\nnumpy = '>=1.26'\nmlflow-skinny = { module = \"mlflow\" }\n"
      "weird = { version = \"a\\\"b\" }\n\n[tool.x]\ny = 1\n");
  auto first = Project::load(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->save().has_value());
  std::string saved = read(dir.path() / "kelda.toml");
  EXPECT_EQ(saved,
            "[project]\nname = \"demo\"\npython = \"3.10\"\n\n[py-deps]\n"
            "mlflow-skinny = { module = \"mlflow\", version = \"*\" }\nnumpy = \">=1.26\"\n"
            "rich = \"*\"\nweird = \"a\\\"b\"\n");

  auto second = Project::load(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  ASSERT_TRUE(second->save().has_value());
  EXPECT_EQ(read(dir.path() / "kelda.toml"), saved);

  // Every string the record can hold comes back unchanged.
  Project odd = make("x\"\\\x1f\x7f\xc3\xa9", "3.10", "\t", {{"a b.c", dep("\n", "m\"")}});
  odd.root = dir.path();
  ASSERT_TRUE(odd.save().has_value());
  auto back = Project::load(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, odd);
}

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
    EXPECT_FALSE(fs::exists(dir.path() / "kelda.toml"));
  }

  Project p;
  p.root = dir.path() / "missing";
  auto got = p.save();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "write kelda.toml: No such file or directory (os error 2)");
}

// ---- The resolver's input and the fingerprint ----

TEST(RequirementLines, NamePlusVersionUnlessAnyInNameOrder) {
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
  for (const auto& c : cases) EXPECT_EQ(cheap_hash(c.text), c.want) << c.text;
}

TEST(ManifestStamp, FollowsThePythonPinAndDependenciesOnly) {
  Project p = make("one", "3.10", {}, {{"numpy", dep(">=1.26")}, {"rich", dep("*")}});
  EXPECT_EQ(manifest_stamp(p), "# kelda-manifest: 17377816275166553969");
  EXPECT_EQ(manifest_stamp(make("unnamed", "3.10", {}, {})),
            "# kelda-manifest: 7896431991049177916");

  Project renamed =
      make("two", "3.10", "0.1.0", {{"numpy", dep(">=1.26")}, {"rich", dep("*", "rich_module")}});
  renamed.root = "/elsewhere";
  EXPECT_EQ(manifest_stamp(renamed), manifest_stamp(p));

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

  EXPECT_EQ(Project::find(p / "src" / "main.kd"), p);
  EXPECT_EQ(Project::find(p / "src"), p);
  EXPECT_EQ(Project::find(p), p);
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
  EXPECT_EQ(venv(p), fs::path("/work/p/.kelda/venv"));
}

}  // namespace
}  // namespace kelda
