// The test runner over real files: tests are isolated from each other whatever the
// number of workers, and the command copes with a directory of many files.
#include "driver/test_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kelda {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelda-runner-XXXXXX").string();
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

// Each test prints its own marker many times, interleaved with work, and most of them
// end differently: a pass, a failed assertion, a fault, the recursion limit, a skip, and
// megabytes of output. Run alone, each one's outcome is fixed; run beside the others on
// any number of workers it must come out the same.
const char* kIsolation = R"(import "test"

fn noise(tag str, n int) {
    for i := range n {
        print(tag + " " + str(i))
    }
}

fn down(n int) int {
    return down(n + 1)
}

fn TestA() (error?) {
    noise("a", 300)
    return none
}

fn TestB() (error?) {
    noise("b", 200)
    return test.eq(len("bb"), 3)
}

fn TestC() (error?) {
    noise("c", 100)
    xs := [1]
    print(xs[3])
    return none
}

fn TestD() (error?) {
    noise("d", 50)
    print(down(0))
    return none
}

fn TestE() (error?) {
    noise("e", 250)
    return test.skip("later")
}

fn TestF() (error?) {
    line := "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    for i := range 30000 {
        print(line)
    }
    return error.new("loud")
}

fn TestG() (error?) {
    noise("g", 10)
    return none
}
)";

std::string noise(const std::string& tag, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += tag + " " + std::to_string(i) + "\n";
  return out;
}

TEST(RunTestFile, TestsStayIsolatedUnderAnyNumberOfWorkers) {
  TempDir dir;
  std::string path = (dir.path() / "iso_test.kd").string();
  std::ofstream(path) << kIsolation;

  using S = TestOutcome::Status;
  std::string loud;
  for (int i = 0; i < 30000; ++i) loud += std::string(84, 'f') + "\n";
  for (unsigned jobs : {1u, 2u, 3u, 7u, 16u, 0u}) {
    TestFileRun run = run_test_file(path, jobs);
    ASSERT_EQ(run.end, TestFileRun::End::Ran) << jobs << ": " << run.text;
    ASSERT_EQ(run.outcomes.size(), 7u) << jobs;
    const auto& o = run.outcomes;
    std::vector<std::string> names;
    for (const auto& t : o) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TestA", "TestB", "TestC", "TestD", "TestE", "TestF",
                                               "TestG"}))
        << jobs;

    EXPECT_EQ(o[0].status, S::Pass);
    EXPECT_EQ(o[0].message, "");
    EXPECT_EQ(o[0].output, noise("a", 300)) << jobs;

    EXPECT_EQ(o[1].status, S::Fail);
    EXPECT_EQ(o[1].message, "iso_test.kd:20: expected 3, got 2");
    EXPECT_EQ(o[1].output, noise("b", 200)) << jobs;

    EXPECT_EQ(o[2].status, S::Fail);
    EXPECT_EQ(o[2].message, "index out of bounds: 3 of 1\n  at TestC");
    EXPECT_EQ(o[2].output, noise("c", 100)) << jobs;

    EXPECT_EQ(o[3].status, S::Fail);
    EXPECT_TRUE(o[3].message.starts_with("recursion limit exceeded (1000)\n  at down\n"));
    EXPECT_TRUE(o[3].message.ends_with("\n  at down\n  at TestD")) << o[3].message;
    EXPECT_EQ(o[3].output, noise("d", 50)) << jobs;

    EXPECT_EQ(o[4].status, S::Skip);
    EXPECT_EQ(o[4].message, "later");
    EXPECT_EQ(o[4].output, noise("e", 250)) << jobs;

    EXPECT_EQ(o[5].status, S::Fail);
    EXPECT_EQ(o[5].message, "iso_test.kd:46: loud");
    EXPECT_TRUE(o[5].output == loud) << jobs << ": " << o[5].output.size() << " bytes";

    EXPECT_EQ(o[6].status, S::Pass);
    EXPECT_EQ(o[6].output, noise("g", 10)) << jobs;
  }
}

std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  return text;
}

TEST(TestCommand, RunsADirectoryOfTenThousandFiles) {
  TempDir dir;
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(dir.path() / fmt::format("t{}_test.kd", i))
        << "import \"test\"\n\nfn TestOne() (error?) {\n    return test.eq(" << i % 7
        << ", 0)\n}\n";
  }
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = test_command({dir.path().string()}, 2, out, err);
  std::string text = slurp(out);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(slurp(err), "");
  EXPECT_TRUE(text.ends_with("\n1429 passed, 8571 failed\n")) << text.substr(text.size() - 100);
  // Sorted by path, as text: t0_, t1000_, t1001_, ...
  EXPECT_TRUE(
      text.starts_with("ok   t0_test.kd  TestOne\nFAIL t1000_test.kd  TestOne\n"
                       "     t1000_test.kd:4: expected 0, got 6\n"
                       "ok   t1001_test.kd  TestOne\n"))
      << text.substr(0, 200);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kelda
