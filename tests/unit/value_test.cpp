/*
 * Tests for the interpreter's runtime values: the size of Value, how render prints scalars and
 * containers, how eq_value compares values and when it gives up, the insertion-ordered map and its
 * keys, struct copies, character offsets in strings, and releasing very long chains. The helpers
 * build lists of ints, string-keyed maps, an error with a fixed origin, and a Point definition
 * with fields x and y. Each test calls drop_ref on the definition once its structs are made. The
 * structs still render and compare afterwards, so they must hold references of their own.
 */
#include "interp/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelda {
namespace {

// Wraps each int in a Value and returns them as one list value, in the given order.
Value ints(std::vector<int64_t> xs) {
  std::vector<Value> items;
  for (int64_t x : xs) items.push_back(Value::integer(x));
  return Value::list(std::move(items));
}

// Inserts the entries in the order given, so tests can check that rendering and iteration keep
// insertion order.
Value str_map(std::vector<std::pair<std::string, int64_t>> entries) {
  OrderedMap m;
  for (auto& [k, v] : entries) m.set(MapKey{Value::str(k)}, Value::integer(v));
  return Value::map(std::move(m));
}

ErrVal err_of(std::string msg) {
  ErrVal e;
  e.msg = std::move(msg);
  e.origin = "a.kd:3";
  return e;
}

// The caller owns the returned definition and must release it with drop_ref.
StructDef* point_def() {
  auto* d = new StructDef();
  d->name = Symbol("Point");
  d->fields = {Symbol("x"), Symbol("y")};
  return d;
}

// Fails as soon as anything makes Value grow beyond 16 bytes.
TEST(Value, IsSixteenBytes) {
  EXPECT_EQ(sizeof(Value), 16u);
}

TEST(Render, Scalars) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string want;
  };
  // Floats print without an exponent: 1e21 spells out every digit and 1e-7 shows as 0.0000001.
  // Whole floats drop the fraction, so 1.0 prints 1. Strings print raw, with no quotes added and
  // no escapes. A tuple joins its items with a comma and a space.
  std::vector<Case> cases = {
      {Value::integer(0), "0"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::flt(1.0), "1"},
      {Value::flt(0.1 + 0.2), "0.30000000000000004"},
      {Value::flt(-0.0), "-0"},
      {Value::flt(1e21), "1000000000000000000000"},
      {Value::flt(1e-7), "0.0000001"},
      {Value::flt(nan), "NaN"},
      {Value::flt(inf), "inf"},
      {Value::flt(-inf), "-inf"},
      {Value::boolean(true), "true"},
      {Value::none(), "none"},
      {Value::unit(), "()"},
      {Value::str("a \"b\""), "a \"b\""},
      {Value::zero_fn(), "fn"},
      {Value::named_fn(Symbol("f")), "fn"},
      {Value::module(Symbol("os")), "module os"},
      {Value::err(err_of("boom")), "error(boom)"},
      {Value::tuple({Value::integer(1), Value::str("x")}), "1, x"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.v), c.want);
}

TEST(Render, Containers) {
  StructDef* def = point_def();
  std::vector<Value> fields = {Value::integer(1), ints({2, 3})};
  Value p = StructObj::make(def, fields);
  drop_ref(def);
  EXPECT_EQ(render(p), "Point{x: 1, y: [2, 3]}");
  EXPECT_EQ(render(Value::list({Value::str("a b"), Value::str("c")})), "[a b, c]");
  EXPECT_EQ(render(Value::list({})), "[]");
  // Maps print in insertion order, so b comes before a rather than being sorted.
  EXPECT_EQ(render(str_map({{"b", 1}, {"a", 2}})), "{b: 1, a: 2}");
  OrderedMap bools;
  bools.set(MapKey{Value::boolean(true)}, Value::list({}));
  EXPECT_EQ(render(Value::map(std::move(bools))), "{true: []}");
}

TEST(Render, DepthLimitShowsEllipsis) {
  Value v = Value::list({});
  for (int i = 0; i < 300; ++i) v = Value::list({v});
  std::string text = render(v);
  // Levels 0..256 open a bracket, level 257 is cut.
  EXPECT_EQ(text, std::string(257, '[') + "..." + std::string(257, ']'));
  // The second argument is the starting depth. Even a scalar is cut at 257, while 256 still
  // prints.
  EXPECT_EQ(render_depth(Value::integer(5), 256), "5");
  EXPECT_EQ(render_depth(Value::integer(5), 257), "...");
}

TEST(Render, CyclicListIsCut) {
  Value xs = ints({1});
  xs.items()[0] = xs;  // the list now holds itself
  std::string text = render(xs);
  EXPECT_TRUE(text.starts_with("[[[[")) << text;
  EXPECT_NE(text.find("..."), std::string::npos);
  EXPECT_EQ(eq_value(xs, xs, 0), Equality::True);  // same list: no walk
  Value ys = ints({1});
  ys.items()[0] = ys;
  // Two separate self-holding lists are walked in step until the depth limit, so the answer is
  // TooDeep rather than True or False.
  EXPECT_EQ(eq_value(xs, ys, 0), Equality::TooDeep);
  // Break the cycles so the test does not leak.
  xs.items().clear();
  ys.items().clear();
}

TEST(Equality, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    Equality want;
  };
  Value shared = ints({1});
  // Equality has three outcomes. NaN, named functions, modules and unit never compare equal, even
  // to themselves, while one shared list compares True. Maps compare by content whatever their
  // insertion order, and an int never equals the float of the same value.
  std::vector<Case> cases = {
      {Value::integer(1), Value::integer(1), Equality::True},
      {Value::integer(1), Value::flt(1.0), Equality::False},
      {Value::flt(0.0), Value::flt(-0.0), Equality::True},
      {Value::flt(nan), Value::flt(nan), Equality::False},
      {Value::str("ab"), Value::str("ab"), Equality::True},
      {Value::str("ab"), Value::str("abc"), Equality::False},
      {ints({1, 2}), ints({1, 2}), Equality::True},
      {ints({1, 2}), ints({2, 1}), Equality::False},
      {ints({1}), ints({1, 1}), Equality::False},
      {shared, shared, Equality::True},
      {str_map({{"a", 1}, {"b", 2}}), str_map({{"b", 2}, {"a", 1}}), Equality::True},
      {str_map({{"a", 1}}), str_map({{"a", 2}}), Equality::False},
      {str_map({{"a", 1}}), str_map({{"b", 1}}), Equality::False},
      {Value::none(), Value::none(), Equality::True},
      {Value::none(), Value::integer(0), Equality::False},
      {Value::tuple({Value::integer(1)}), Value::tuple({Value::integer(1)}), Equality::True},
      {Value::named_fn(Symbol("f")), Value::named_fn(Symbol("f")), Equality::False},
      {Value::module(Symbol("os")), Value::module(Symbol("os")), Equality::False},
      {Value::unit(), Value::unit(), Equality::False},
  };
  Value e = Value::err(err_of("x"));
  // Even the very same error value on both sides compares False.
  cases.push_back({e, e, Equality::False});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(eq_value(cases[i].a, cases[i].b, 0), cases[i].want) << "case " << i;
  }
}

TEST(Equality, StructsCompareByNameAndFields) {
  StructDef* def = point_def();
  std::vector<Value> f1 = {Value::integer(1), Value::flt(std::nan(""))};
  std::vector<Value> f2 = {Value::integer(1), Value::integer(2)};
  std::vector<Value> f3 = {Value::integer(1), Value::integer(2)};
  Value with_nan = StructObj::make(def, f1);
  Value a = StructObj::make(def, f2);
  Value b = StructObj::make(def, f3);
  drop_ref(def);
  EXPECT_EQ(eq_value(a, b, 0), Equality::True);
  Value copy = with_nan;
  EXPECT_EQ(eq_value(with_nan, copy, 0), Equality::False);  // NaN field, even sharing the table
}

TEST(Equality, DepthLimit) {
  Value a = Value::list({}), b = Value::list({});
  for (int i = 0; i < 256; ++i) {
    a = Value::list({a});
    b = Value::list({b});
  }
  EXPECT_EQ(eq_value(a, b, 0), Equality::True);  // innermost lists sit at depth 256
  // One more level puts the innermost lists at depth 257, past the limit, so the answer turns to
  // TooDeep.
  a = Value::list({a});
  b = Value::list({b});
  EXPECT_EQ(eq_value(a, b, 0), Equality::TooDeep);
}

TEST(OrderedMap, ReplaceKeepsPlaceAndEraseKeepsOrder) {
  OrderedMap m;
  auto key = [](const char* s) { return MapKey{Value::str(s)}; };
  // Setting an existing key replaces the value in place, and erasing a missing key does nothing. A
  // key set again after being erased goes to the end, so b stays first with 9 and a moves last.
  for (const char* k : {"b", "a", "c", "d"}) m.set(key(k), Value::integer(1));
  m.set(key("b"), Value::integer(9));
  m.erase(key("a"));
  m.erase(key("zz"));
  m.set(key("a"), Value::integer(2));
  EXPECT_EQ(render(Value::map(m)), "{b: 9, c: 1, d: 1, a: 2}");
  EXPECT_EQ(m.size(), 4u);
}

TEST(OrderedMap, ManyErasuresCompactWithoutLosingOrder) {
  OrderedMap m;
  // Erasing two of every three keys from 1000 leaves 0, 3, …, 999, which is 334 keys. They must
  // still come out in ascending order with values ten times the key, and lookups must find 999 and
  // miss an erased key.
  for (int64_t i = 0; i < 1000; ++i) m.set(MapKey{Value::integer(i)}, Value::integer(i * 10));
  for (int64_t i = 0; i < 1000; ++i) {
    if (i % 3 != 0) {
      EXPECT_TRUE(m.erase(MapKey{Value::integer(i)}));
    }
  }
  EXPECT_EQ(m.size(), 334u);
  int64_t expect = 0;
  bool in_order = true;
  m.each([&](const MapKey& k, const Value& v) {
    in_order = in_order && k.v.as_int() == expect && v.as_int() == expect * 10;
    expect += 3;
  });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(m.find(MapKey{Value::integer(999)})->as_int(), 9990);
  EXPECT_EQ(m.find(MapKey{Value::integer(998)}), nullptr);
}

TEST(MapKey, KindsAreDistinct) {
  // Int 1 and bool true make different keys, so both stay in the map. Floats, none and lists
  // cannot be keys, and from_value gives an empty result for them.
  auto one = MapKey::from_value(Value::integer(1));
  auto yes = MapKey::from_value(Value::boolean(true));
  ASSERT_TRUE(one && yes);
  EXPECT_FALSE(*one == *yes);
  OrderedMap m;
  m.set(*one, Value::str("int"));
  m.set(*yes, Value::str("bool"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(MapKey::from_value(Value::flt(1.0)));
  EXPECT_FALSE(MapKey::from_value(Value::none()));
  EXPECT_FALSE(MapKey::from_value(Value::list({})));
}

TEST(StructCopy, WriteAfterCopyLeavesTheOriginal) {
  StructDef* def = point_def();
  std::vector<Value> fields = {Value::integer(1), ints({7})};
  Value a = StructObj::make(def, fields);
  drop_ref(def);
  // b shares a's struct until unshare_struct gives b its own copy. The copy is shallow: writing a
  // field of b leaves a alone, but writing into the list both of them hold shows in both.
  Value b = a;
  StructObj& s = unshare_struct(b);
  s.fields()[0] = Value::integer(2);
  s.fields()[1].items()[0] = Value::integer(8);  // the list field stays shared
  EXPECT_EQ(render(a), "Point{x: 1, y: [8]}");
  EXPECT_EQ(render(b), "Point{x: 2, y: [8]}");
}

// Character offsets of long non-ASCII texts come from a sparse index built on first
// use; every position must agree with decoding the text from its start.
TEST(StrOffsets, AgreeWithDecodingFromTheStart) {
  const char* widths[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};  // a é € 😀
  // Sizes from a single character up to several thousand, so both short texts and texts long
  // enough to get an index are checked.
  for (size_t chars : {1u, 63u, 64u, 65u, 256u, 257u, 1000u, 4099u}) {
    std::string text;
    std::vector<size_t> want;
    for (size_t i = 0; i < chars; ++i) {
      // want[i] is the byte offset where character i starts. The extra entry after the loop is the
      // end offset, which is valid as position chars.
      want.push_back(text.size());
      // (i * 7 + i / 3) % 4 mixes 1- to 4-byte characters in an irregular order, so no offset can
      // be computed from a fixed width.
      text += widths[(i * 7 + i / 3) % 4];
    }
    want.push_back(text.size());
    Value v = Value::str(text);
    const StrObj& s = v.str_obj();
    ASSERT_EQ(s.count(), chars);
    // From the far end first, so the index is built before the near positions are asked.
    for (size_t i = chars + 1; i-- > 0;) ASSERT_EQ(s.offset_of(i), want[i]) << chars << " " << i;
    // A position one past the end gives npos.
    EXPECT_EQ(s.offset_of(chars + 1), std::string_view::npos);
    // The index exists only for texts of more than four times kMarkEvery characters.
    EXPECT_EQ(s.marks != nullptr, chars > 4 * StrObj::kMarkEvery) << chars;
  }
}

TEST(Release, LongChainDropsWithoutDeepRecursion) {
  // One million nested structs released on this thread's ordinary stack: a release
  // that recursed once per node would overflow it.
  StructDef* def = point_def();
  Value head = Value::none();
  for (int i = 0; i < 1000000; ++i) {
    // Each new struct's y field takes the previous head, building a chain one million structs
    // deep. The list loop below builds an equally deep nesting.
    std::vector<Value> fields = {Value::integer(i), std::move(head)};
    head = StructObj::make(def, fields);
  }
  Value lists = Value::list({});
  for (int i = 0; i < 1000000; ++i) lists = Value::list({std::move(lists)});
  drop_ref(def);
  size_t depth = 0;
  // Counts the chain with a loop over the y fields, so the check itself cannot overflow the stack.
  for (const Value* v = &head; v->is(ValueKind::Struct); v = &v->struct_obj().fields()[1]) ++depth;
  EXPECT_EQ(depth, 1000000u);
  // Assigning default Values releases both chains here. A default Value is unit, which the check
  // below relies on.
  head = Value();
  lists = Value();
  EXPECT_TRUE(head.is(ValueKind::Unit) &&
              lists.is(ValueKind::Unit));  // reached only without a crash
}

}  // namespace
}  // namespace kelda
