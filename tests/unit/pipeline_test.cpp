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

// Every frame of this recursion evaluates a chain of a thousand method calls, so the
// native stack runs out before the call count reaches its limit; the run must end in
// the recursion fault, not in a crash.
TEST(RunWith, LongChainsInDeepRecursionFaultInsteadOfOverflowing) {
  std::string chain;
  for (int i = 0; i < 1000; ++i) chain += ".trim()";
  std::string path = testing::TempDir() + "kelda_deep_chain.kd";
  std::ofstream(path) << "fn down(n int) str {\n    if n == 0 {\n        return \"x\"\n    }\n"
                      << "    return down(n - 1)" << chain << "\n}\n\n"
                      << "fn main() {\n    print(down(990))\n}\n";
  RunResult r = run_with(path, {}, false);
  EXPECT_EQ(r.status, RunResult::Status::RuntimeFailed);
  EXPECT_TRUE(r.message.starts_with("recursion limit exceeded (1000)\n  at down\n"))
      << r.message.substr(0, 200);
  EXPECT_TRUE(r.message.ends_with("\n  at down\n  at main")) << r.message;
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace kelda
