#include "stdlib/glob.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelda {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

// A real tree in a temporary directory, the working directory while a test runs:
//
//   main.kd util.kd .hidden.kd a.txt b.txt Notes.TXT
//   src/lib.kd src/deep/x.kd src/deep/y.py src/.git/config.kd
//   .cache/c.kd  docs/guide.md
//   cyc/c1/f.kd cyc/c1/to2 -> ../c2   cyc/c2/g.kd cyc/c2/to1 -> ../c1
//   odd/bad<FF>.kd odd/Ünï.txt odd/a*b odd/]x
//   loop -> .   dangling -> nowhere
//   ext -> ../outside/shared   ext2 -> ../outside/shared
//
// and beside it outside/shared/s.kd, outside/shared/sub/t.kd.
class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelda-glob-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ / "root";
    for (const char* f : {"main.kd", "util.kd", ".hidden.kd", "a.txt", "b.txt", "Notes.TXT",
                          "src/lib.kd", "src/deep/x.kd", "src/deep/y.py", "src/.git/config.kd",
                          ".cache/c.kd", "docs/guide.md", "cyc/c1/f.kd", "cyc/c2/g.kd",
                          "odd/bad\xff.kd", "odd/\xc3\x9cn\xc3\xaf.txt", "odd/a*b", "odd/]x"}) {
      touch(root_ / f);
    }
    touch(base_ / "outside/shared/s.kd");
    touch(base_ / "outside/shared/sub/t.kd");
    fs::create_directory_symlink("../c2", root_ / "cyc/c1/to2");
    fs::create_directory_symlink("../c1", root_ / "cyc/c2/to1");
    fs::create_directory_symlink(".", root_ / "loop");
    fs::create_symlink("nowhere", root_ / "dangling");
    fs::create_directory_symlink("../outside/shared", root_ / "ext");
    fs::create_directory_symlink("../outside/shared", root_ / "ext2");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  fs::path base_, root_, old_cwd_;
};

TEST_F(GlobTree, MatchesEachPatternRule) {
  struct Case {
    std::string pattern;
    Paths want;
  };
  std::vector<Case> cases = {
      // wildcards, hidden names, ASCII case
      {"*.kd", {"main.kd", "util.kd"}},
      {".*.kd", {".hidden.kd"}},
      {"*.KD", {"main.kd", "util.kd"}},
      {"?.txt", {"a.txt", "b.txt"}},
      {"*.txt", {"Notes.TXT", "a.txt", "b.txt"}},
      {"n*", {"Notes.TXT"}},
      {"?otes.txt", {"Notes.TXT"}},
      {"*/c.kd", {}},
      {".cache/*", {".cache/c.kd"}},
      {".c*/c.kd", {".cache/c.kd"}},
      {"src/.git/*.kd", {"src/.git/config.kd"}},
      // literal components are looked up as spelled
      {"Notes.TXT", {"Notes.TXT"}},
      {"notes.txt", {}},
      {"src/deep/y.py", {"src/deep/y.py"}},
      {"missing/*.kd", {}},
      {"dangling", {"dangling"}},
      {"dang*", {"dangling"}},
      // sets, ranges, negation, "]" first, wildcards inside a set
      {"[ab].txt", {"a.txt", "b.txt"}},
      {"[!a].txt", {"b.txt"}},
      {"[A-A].txt", {"a.txt"}},
      {"[m-u]*.kd", {"main.kd", "util.kd"}},
      {"[!.]*.kd", {"main.kd", "util.kd"}},
      {"odd/[]]x", {"odd/]x"}},
      {"odd/a[*]b", {"odd/a*b"}},
      {"odd/a[?]b", {}},
      // characters outside ASCII match only themselves; bad names come out replaced
      {"odd/\xc3\x9c*", {"odd/\xc3\x9cn\xc3\xaf.txt"}},
      {"odd/\xc3\xbc*", {}},
      {"odd/?n?.txt", {"odd/\xc3\x9cn\xc3\xaf.txt"}},
      {"odd/*.kd", {"odd/bad\xef\xbf\xbd.kd"}},
      {"odd/bad?.kd", {"odd/bad\xef\xbf\xbd.kd"}},
      // "**": any number of directory levels, none included; never into hidden ones;
      // each directory once, so the cycles end and ext2 (same place as ext) adds nothing
      {"src/**/*.kd", {"src/deep/x.kd", "src/lib.kd"}},
      {"src/**", {"src", "src/deep"}},
      {"**/x.kd", {"src/deep/x.kd"}},
      {"**/*.kd",
       {"cyc/c1/f.kd", "cyc/c2/g.kd", "ext/s.kd", "ext/sub/t.kd", "main.kd",
        "odd/bad\xef\xbf\xbd.kd", "src/deep/x.kd", "src/lib.kd", "util.kd"}},
      {"**/.git/*", {"src/.git/config.kd"}},
      {"**/**/x.kd", {"src/deep/x.kd"}},
      {"**",
       {"cyc", "cyc/c1", "cyc/c1/to2", "cyc/c2", "cyc/c2/to1", "docs", "ext", "ext/sub", "ext2",
        "loop", "odd", "src", "src/deep"}},
      {"cyc/**/*.kd", {"cyc/c1/f.kd", "cyc/c2/g.kd"}},
      // without "**", links are plain steps, cycles included
      {"loop/loop/*.kd", {"loop/loop/main.kd", "loop/loop/util.kd"}},
      {"ext*/*.kd", {"ext/s.kd", "ext2/s.kd"}},
      {"cyc/c1/to2/to1/*", {"cyc/c1/to2/to1/f.kd", "cyc/c1/to2/to1/to2"}},
      // "..", ".", repeated and trailing "/"
      {"src/../*.kd", {"src/../main.kd", "src/../util.kd"}},
      {"src/deep/../../b*", {"src/deep/../../b.txt"}},
      {"./*.kd", {"./main.kd", "./util.kd"}},
      {"src//deep///x.kd", {"src/deep/x.kd"}},
      {"src//*.kd", {"src/lib.kd"}},
      {"*/", {"cyc/", "docs/", "ext/", "ext2/", "loop/", "odd/", "src/"}},
      {"main.kd/", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = glob_paths(c.pattern);
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST_F(GlobTree, AbsolutePatternsGiveAbsolutePaths) {
  std::string root = root_.string();
  struct Case {
    std::string pattern;
    Paths want;
  };
  std::vector<Case> cases = {
      {root + "/*.kd", {root + "/main.kd", root + "/util.kd"}},
      {"/" + root + "//src/**/*.kd", {root + "/src/deep/x.kd", root + "/src/lib.kd"}},
      {root + "/../outside/*/s.kd", {root + "/../outside/shared/s.kd"}},
      {"/", {"/"}},
  };
  for (const auto& c : cases) {
    auto got = glob_paths(c.pattern);
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST(GlobPattern, ReportsSyntaxErrorsAtTheirCharacterPosition) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  const std::string kRecursive = "recursive wildcards must form a single path component";
  const std::string kWildcards = "wildcards are either regular `*` or recursive `**`";
  const std::string kRange = "invalid range pattern";
  std::vector<Case> cases = {
      {"a**", "0: " + kRecursive},
      {"***", "2: " + kWildcards},
      {"[", "0: " + kRange},
      {"**a", "2: " + kRecursive},
      {"src/a**/b", "4: " + kRecursive},
      {"x/**b", "4: " + kRecursive},
      {"a/****", "4: " + kWildcards},
      {"src/[a", "4: " + kRange},
      {"[!", "0: " + kRange},
      {"[]", "0: " + kRange},
      {"[a/b]", "0: " + kRange},
      {"*.kd/[", "5: " + kRange},
      // positions count characters, not bytes
      {"\xc3\xa9\xc3\xa9/a**", "3: " + kRecursive},
      // the first error from the left wins
      {"[/***", "0: " + kRange},
  };
  for (const auto& c : cases) {
    auto got = glob_paths(c.pattern);
    ASSERT_FALSE(got.has_value()) << c.pattern;
    EXPECT_EQ(got.error(), "Pattern syntax error near position " + c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace kelda
