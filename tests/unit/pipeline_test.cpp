#include "driver/pipeline.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelda
