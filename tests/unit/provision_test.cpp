/*
 * Tests the uv runner and the project steps built on it. uv runs a tool in the project root,
 * optionally feeding input, and returns its output or an error text. ensure_env and py_add decide
 * from kelda.lock and the .kelda/synced marker whether a tool must run at all. Most tests pass a
 * tool that cannot start, so success proves no tool ran.
 */
#include "project/provision.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "project/manifest.h"
#include "temp_dir.h"

namespace kelda {
namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::TempDir;
using test_files::write;

// No such program: any call of the tool fails, so a success shows that none was made.
constexpr const char* kNoTool = "kelda-no-such-tool";

TEST(UvRunner, FeedsInputWhileReadingOutput) {
  TempDir dir;
  // Larger than a pipe holds, so writing all of it first and reading after would stall.
  std::string input(1 << 20, 'x');
  input += "\nend\n";
  // cat echoes its input, so getting it back whole shows both directions completed.
  auto out = uv(dir.path(), "cat", {}, input);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, input);
}

TEST(UvRunner, ReportsHowTheToolFailed) {
  TempDir dir;
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string want;
  };
  // A tool that cannot start is reported as uv with a hint. A nonzero exit or a signal gives uv,
  // the first argument and "failed", then standard error only, with invalid UTF-8 replaced by
  // U+FFFD; pwd's standard output is dropped.
  const Case cases[] = {
      {kNoTool,
       {"pip"},
       std::nullopt,
       "uv: No such file or directory (os error 2) (is uv installed?)"},
      {"sh",
       {"-c", "pwd; printf 'no \\377\\n' >&2; exit 3"},
       std::nullopt,
       "uv -c failed:\nno \xEF\xBF\xBD\n"},
      {"sh", {"-c", "kill -TERM $$"}, std::nullopt, "uv -c failed:\n"},
      // Exits at once without reading what it was given.
      {"sh",
       {"-c", "exec 0<&-; sleep 0.2"},
       std::string(1 << 20, 'r'),
       "uv stdin: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    auto out = uv(dir.path(), c.tool, c.args, c.input);
    ASSERT_FALSE(out.has_value()) << c.args.back();
    EXPECT_EQ(out.error(), c.want);
  }
  // The working directory is the project root, and the null device is its input.
  auto out = uv(dir.path(), "sh", {"-c", "pwd; cat"}, std::nullopt);
  ASSERT_TRUE(out.has_value());
  // With no input, cat ends at once on the null device, leaving only pwd's line.
  EXPECT_EQ(*out, fs::canonical(dir.path()).string() + "\n");
}

Project project_in(const fs::path& root) {
  Project p;
  p.root = root;
  p.py_deps.emplace("greet-kit", PyDep::any());
  return p;
}

// A project whose lock and environment are current, as a run left them.
void make_current(const Project& p, const std::string& stamp_line_end) {
  std::string lock = manifest_stamp(p) + stamp_line_end + "greet-kit==1.0\n";
  write(p.root / "kelda.lock", lock);
  fs::create_directories(venv(p) / "lib");
  // The marker is 3.10, a colon and the hash of the whole lock text; a match counts as current.
  write(p.root / ".kelda" / "synced", fmt::format("3.10:{}", cheap_hash(lock)));
}

TEST(EnsureEnv, CurrentProjectRunsNoTool) {
  // A stamp ended by CRLF must count as current as well.
  for (std::string end : {"\n", "\r\n"}) {
    TempDir dir;
    Project p = project_in(dir.path());
    make_current(p, end);
    auto done = ensure_env(p, kNoTool);
    EXPECT_TRUE(done.has_value()) << done.error();
  }
}

TEST(EnsureEnv, StaleMarkerDeletesTheEnvironmentBeforeRebuilding) {
  TempDir dir;
  Project p = project_in(dir.path());
  make_current(p, "\n");
  write(venv(p) / "lib" / "old.py", "");
  // Hash 1 does not match the lock, so the environment is removed before uv is tried, and the
  // marker is left as it was.
  write(p.root / ".kelda" / "synced", "3.10:1\n");
  auto done = ensure_env(p, kNoTool);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "uv: No such file or directory (os error 2) (is uv installed?)");
  EXPECT_FALSE(fs::exists(venv(p)));
  EXPECT_EQ(read(p.root / ".kelda" / "synced"), "3.10:1\n");
}

TEST(EnsureEnv, StaleLockIsResolvedAndAFailureKeepsIt) {
  TempDir dir;
  Project p = project_in(dir.path());
  make_current(p, "\n");
  std::string before = read(p.root / "kelda.lock");
  // A changed version makes the stamp stale, so the lock must be resolved again.
  p.py_deps["greet-kit"].version = "==2.0";
  auto done = ensure_env(p, kNoTool);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(read(p.root / "kelda.lock"), before);
}

TEST(EnsureEnv, NoDependenciesDeletesAStaleLockAndKeepsTheEnvironment) {
  TempDir dir;
  Project p = project_in(dir.path());
  make_current(p, "\n");
  // With no dependencies no tool runs: the lock goes and the environment stays.
  p.py_deps.clear();
  auto done = ensure_env(p, kNoTool);
  EXPECT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::exists(p.root / "kelda.lock"));
  EXPECT_TRUE(fs::is_directory(venv(p)));
}

TEST(PyAdd, FailedResolutionPutsTheManifestBack) {
  TempDir dir;
  std::string manifest = "# mine\n[project]\nname = \"p\"   # keep\n";
  write(dir.path() / "kelda.toml", manifest);
  auto p = Project::load(dir.path());
  ASSERT_TRUE(p.has_value());
  // Failure must restore the manifest byte for byte, comments included, and leave no lock.
  auto done = py_add(*p, "numpy", std::string("np"), kNoTool);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(read(dir.path() / "kelda.toml"), manifest);
  EXPECT_FALSE(fs::exists(dir.path() / "kelda.lock"));
}

}  // namespace
}  // namespace kelda
