#include "driver/pipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kelda {
namespace {

ErrVal err(std::string msg, std::string origin, Value cause = Value::none()) {
  ErrVal e;
  e.msg = std::move(msg);
  e.origin = std::move(origin);
  e.cause = std::move(cause);
  return e;
}

TEST(ErrorReport, OriginThenCauseChainNearestFirst) {
  Value root = Value::err(err("disk gone", "io.kd:3"));
  Value mid = Value::err(err("load failed", "", root));
  ErrVal top = err("training failed", "main.kd:12", mid);
  EXPECT_EQ(error_report(top),
            "main.kd:12: training failed\n  caused by: load failed\n  caused by: disk gone");
  EXPECT_EQ(error_report(err("plain", "")), "plain");
  EXPECT_EQ(error_report(err("at line", "line 4")), "line 4: at line");
}

// Every frame of this recursion evaluates a chain of a thousand method calls whose
// innermost link recurses. Chains take no native stack per link, so the recursion runs
// to its end, and one level more meets the recursion limit with every call active.
TEST(RunWith, DeepRecursionThroughLongChainsReachesTheLimit) {
  std::string chain;
  for (int i = 0; i < 1000; ++i) chain += ".trim()";
  std::string path = testing::TempDir() + "kelda_deep_chain.kd";
  auto run_down = [&](int n) {
    std::ofstream(path) << "fn down(n int) str {\n    if n == 0 {\n        return \"x\"\n    }\n"
                        << "    return down(n - 1)" << chain << "\n}\n\n"
                        << "fn main() {\n    print(down(" << n << "))\n}\n";
    return run_with(path, {}, false);
  };
  RunResult ok = run_down(998);
  EXPECT_EQ(ok.status, RunResult::Status::Success) << ok.message.substr(0, 200);
  EXPECT_EQ(ok.output, "x\n");
  RunResult r = run_down(999);
  EXPECT_EQ(r.status, RunResult::Status::RuntimeFailed);
  EXPECT_TRUE(r.message.starts_with("recursion limit exceeded (1000)\n  at down\n"))
      << r.message.substr(0, 200);
  EXPECT_NE(r.message.find("\n  at ... (970 frames elided)\n"), std::string::npos) << r.message;
  EXPECT_TRUE(r.message.ends_with("\n  at down\n  at main")) << r.message;
}

}  // namespace
}  // namespace kelda
