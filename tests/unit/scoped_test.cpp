// The checker's scoped name table: shadowing, scope ends and dropped entries.
#include "check/scoped.h"

#include <gtest/gtest.h>

namespace kelda {
namespace {

TEST(ScopedTable, InnermostEntryWinsAndScopeEndsUncoverShadowedOnes) {
  ScopedTable t;
  Symbol x("x"), y("y");
  t.push(x, ty_int());
  t.push(y, ty_str());
  uint32_t mark = t.size();
  t.push(x, ty_bool());
  EXPECT_EQ(t.at(t.find(x)).ty, ty_bool());
  t.truncate(mark);
  EXPECT_EQ(t.at(t.find(x)).ty, ty_int());
  EXPECT_EQ(t.at(t.find(y)).ty, ty_str());
  t.truncate(0);
  EXPECT_EQ(t.find(x), ScopedTable::kNone);
  EXPECT_TRUE(t.empty());
}

TEST(ScopedTable, DroppedEntriesStayHiddenThroughLaterScopeEnds) {
  ScopedTable t;
  Symbol x("x");
  t.push(x, ty_int());
  t.push(x, ty_str());
  t.drop(t.find(x));
  EXPECT_EQ(t.at(t.find(x)).ty, ty_int());
  uint32_t mark = t.size();
  t.push(x, ty_bool());
  t.drop_all(x);
  EXPECT_EQ(t.find(x), ScopedTable::kNone);
  t.truncate(mark);  // the dropped entries below the mark must not come back
  EXPECT_EQ(t.find(x), ScopedTable::kNone);
  t.push(x, ty_float());
  EXPECT_EQ(t.at(t.find(x)).ty, ty_float());
}

}  // namespace
}  // namespace kelda
