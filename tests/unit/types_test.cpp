/*
 * Tests for the checker's type values: how each type prints, that types built from equal parts
 * compare equal, which actual types a target accepts, how a function type's results become an
 * expression type, and that types built on separate threads come out equal. The Accepts table
 * holds the assignment rules. Unknown matches in either direction, and both none and a plain value
 * fit an option. Lists and maps allow widening to an option only in element and value positions,
 * while function types must match exactly.
 */
#include "lang/types.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelda {
namespace {

// Builds a struct type from its name alone, so two calls with the same name give equal types.
Type S(std::string_view name) {
  return ty_struct(Symbol(name));
}

TEST(Types, Display) {
  struct Case {
    Type t;
    std::string want;
  };
  Type i = ty_int();
  // The option mark goes after the whole type, so a list of options and an option of a list both
  // print []int?; only equality tells them apart. A single function result prints bare, and two or
  // more go in parentheses.
  std::vector<Case> cases = {
      {ty_int(), "int"},
      {ty_float(), "float"},
      {ty_bool(), "bool"},
      {ty_str(), "str"},
      {ty_err(), "error"},
      {ty_py(), "py"},
      {ty_unit(), "()"},
      {ty_unknown(), "?"},
      {Type(), "?"},
      {S("Config"), "Config"},
      {S("util.User"), "util.User"},
      {ty_module(Symbol("os")), "module os"},
      {ty_list(i), "[]int"},
      {ty_map(ty_str(), i), "map[str]int"},
      {ty_option(i), "int?"},
      {err_opt(), "error?"},
      {ty_option(ty_unknown()), "??"},
      {ty_list(ty_option(i)), "[]int?"},
      {ty_option(ty_list(i)), "[]int?"},
      {ty_map(ty_str(), ty_list(ty_option(S("P")))), "map[str][]P?"},
      {ty_fn({}, {}), "fn()"},
      {ty_fn({}, {i}), "fn() int"},
      {ty_fn({}, {i, err_opt()}), "fn() (int, error?)"},
      {ty_fn({i, ty_str()}, {ty_bool()}), "fn(int, str) bool"},
      {ty_fn({ty_fn({i}, {ty_str()})}, {ty_list(ty_str())}), "fn(fn(int) str) []str"},
      {ty_option(ty_fn({i}, {})), "fn(int)?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.display(), c.want);
}

TEST(Types, StructuralEquality) {
  Type i = ty_int(), s = ty_str();
  EXPECT_EQ(ty_list(i), ty_list(i));
  EXPECT_EQ(ty_map(s, ty_list(i)), ty_map(s, ty_list(i)));
  // err_opt() equals an option built around the error type.
  EXPECT_EQ(ty_fn({i, s}, {err_opt()}), ty_fn({i, s}, {ty_option(ty_err())}));
  EXPECT_EQ(S("A"), S("A"));
  EXPECT_EQ(ty_unknown(), Type());
  // Same members, different shape.
  EXPECT_NE(ty_fn({i}, {}), ty_fn({}, {i}));
  EXPECT_NE(ty_list(ty_option(i)), ty_option(ty_list(i)));
  EXPECT_NE(ty_map(s, i), ty_map(i, s));
  // A struct and a module with the same name differ, because the kind is part of a type's
  // identity.
  EXPECT_NE(S("os"), ty_module(Symbol("os")));
  EXPECT_NE(S("A"), S("B"));
  // Options do not collapse: an option of an option is a type of its own.
  EXPECT_NE(ty_option(ty_option(i)), ty_option(i));
  // Accessors give the parts back.
  Type f = ty_fn({i, s}, {ty_bool(), err_opt()});
  ASSERT_EQ(f.params().size(), 2u);
  ASSERT_EQ(f.results().size(), 2u);
  EXPECT_EQ(f.params()[1], s);
  EXPECT_EQ(f.results()[1], err_opt());
  EXPECT_EQ(ty_map(s, i).key(), s);
  EXPECT_EQ(ty_map(s, i).value(), i);
  EXPECT_EQ(S("A").name(), Symbol("A"));
}

TEST(Types, Accepts) {
  struct Case {
    Type target, actual;
    bool want;
  };
  Type i = ty_int(), f = ty_float(), s = ty_str(), u = ty_unknown();
  Type none = ty_option(u);
  // A plain int fits even a nested option. Plain error fits error?, but not the reverse. A list of
  // unknown fits any list.
  std::vector<Case> cases = {
      {i, i, true},
      {i, f, false},
      {f, i, false},
      {i, u, true},
      {u, i, true},
      {ty_py(), i, false},
      {i, ty_py(), false},
      {ty_option(i), none, true},
      {ty_option(i), i, true},
      {ty_option(i), ty_option(i), true},
      {i, none, false},
      {ty_option(ty_option(i)), i, true},
      {ty_option(i), ty_option(f), false},
      {ty_list(i), ty_list(u), true},
      {ty_list(i), ty_list(ty_option(i)), false},
      {ty_list(ty_option(i)), ty_list(i), true},
      {ty_list(i), i, false},
      {ty_map(s, i), ty_map(s, u), true},
      {ty_map(s, ty_option(i)), ty_map(s, i), true},
      {ty_map(s, i), ty_map(i, i), false},
      {ty_map(s, i), ty_list(i), false},
      {ty_fn({i}, {}), ty_fn({i}, {}), true},
      {ty_fn({ty_option(i)}, {}), ty_fn({i}, {}), false},
      {ty_fn({i}, {ty_option(i)}), ty_fn({i}, {i}), false},
      {S("A"), S("A"), true},
      {S("A"), S("B"), false},
      {err_opt(), ty_err(), true},
      {ty_err(), err_opt(), false},
      {ty_unit(), ty_unit(), true},
      {ty_module(Symbol("os")), ty_module(Symbol("os")), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts(c.target, c.actual), c.want)
        << c.target.display() << " <- " << c.actual.display();
  }
}

TEST(Types, RetsTy) {
  // A function with no results gives one unit type, and one result gives that type. Two or more
  // give a Multi holding them in order. A plain vector of types is accepted as well.
  EXPECT_EQ(rets_ty(ty_fn({}, {})).kind(), ExprTy::Kind::One);
  EXPECT_EQ(rets_ty(ty_fn({}, {})).one(), ty_unit());
  EXPECT_EQ(rets_ty(ty_fn({}, {ty_str()})).one(), ty_str());
  ExprTy m = rets_ty(ty_fn({ty_int()}, {ty_int(), err_opt()}));
  ASSERT_EQ(m.kind(), ExprTy::Kind::Multi);
  ASSERT_EQ(m.types().size(), 2u);
  EXPECT_EQ(m.types()[0], ty_int());
  EXPECT_EQ(m.types()[1], err_opt());
  std::vector<Type> list = {ty_bool(), ty_str(), err_opt()};
  EXPECT_EQ(rets_ty(list).types().size(), 3u);
}

// Types built concurrently on several threads are the same nodes.
TEST(Types, InterningAcrossThreads) {
  // Each thread rebuilds the same nested function type 200 times, so the threads race while
  // building its parts. Every thread must end with a type equal to the first thread's.
  std::vector<Type> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&got, t] {
      Type x;
      for (int n = 0; n < 200; ++n) {
        x = ty_fn({ty_map(ty_str(), ty_list(ty_option(S("Thread")))), ty_int()}, {err_opt()});
      }
      got[t] = x;
    });
  }
  for (auto& th : threads) th.join();
  for (Type t : got) EXPECT_EQ(t, got[0]);
}

}  // namespace
}  // namespace kelda
