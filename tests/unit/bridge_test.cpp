// The Python bridge against the real CPython: the module is loaded the way the toolchain
// loads it, drives standard-library modules and the fixtures in tests/fixtures/py, and
// runs in child processes where a fresh runtime is needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/home.h"
#include "interp/interp.h"
#include "interp/py_api.h"
#include "stdlib/install.h"
#include "syntax/parser.h"

// Declared here so run_probe can copy this process's environment into each child's, leaving out or
// replacing only the names a probe lists.
extern char** environ;

namespace kelda {
namespace {

namespace fs = std::filesystem;

// ---- the bridge, started once for this process with the fixtures on sys.path ----

const PyApi& py() {
  // A function-local static is initialized once, even when several test threads call py() first at
  // the same moment, so every test shares one loaded module and one started runtime. If loading
  // fails, no test can run, so the process aborts with the loader's message.
  static const PyApi* api = [] {
    auto loaded = load_py_api(KELDA_PY_MODULE);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    const PyApi* a = *loaded;
    // Started with no virtual environment directory; directories are tried only in fresh processes
    // through bridge_probe, because a runtime starts once per process.
    a->init(std::nullopt);
    // Inserting at index 0 of sys.path puts the fixtures ahead of every other entry, so kfix,
    // kfix_broken and kfix_thread are found there before any module of the same name elsewhere.
    Value path = *a->getattr(*a->import_module("sys"), Symbol("path"));
    Value insert = *a->getattr(path, Symbol("insert"));
    std::vector<Value> args{Value::integer(0), Value::str(KELDA_PY_FIXTURES)};
    (void)*a->call(insert, args, {});
    return a;
  }();
  return *api;
}

// Records a non-fatal failure carrying the bridge's message and yields none, so the test goes on
// and the expectations that follow fail on that none instead of stopping at the first error.
Value ok(PyResult r) {
  EXPECT_TRUE(r.has_value()) << r.error().msg;
  return r ? std::move(*r) : Value::none();
}

// The mirror of ok: a value where an error was expected is shown through display in the failure,
// and the default ErrVal returned then has empty fields, so later checks on its message or type
// also fail.
ErrVal fails(PyResult r) {
  EXPECT_FALSE(r.has_value()) << "unexpected value " << py().display(*r);
  return r ? ErrVal{} : std::move(r.error());
}

// Imports by dotted name through the bridge; a failed import counts as a test failure and gives
// none.
Value mod(std::string_view name) {
  return ok(py().import_module(name));
}

Value attr(const Value& obj, std::string_view name) {
  return ok(py().getattr(obj, Symbol(name)));
}

// Leaves the result unchecked for tests that expect an error; call below is the same with ok
// applied.
PyResult try_call(const Value& fn, std::vector<Value> args, std::vector<PyKwarg> kwargs = {}) {
  return py().call(fn, args, kwargs);
}

Value call(const Value& fn, std::vector<Value> args = {}, std::vector<PyKwarg> kwargs = {}) {
  return ok(try_call(fn, std::move(args), std::move(kwargs)));
}

// obj.name(args...)
Value method(const Value& obj, std::string_view name, std::vector<Value> args = {},
             std::vector<PyKwarg> kwargs = {}) {
  // Two bridge operations, a lookup and then a call; call_method, tested in CallsMethods, does the
  // same as one operation.
  return call(attr(obj, name), std::move(args), std::move(kwargs));
}

// The object's text as the bridge displays it, used for every comparison against Python's own
// spelling.
std::string text(const Value& v) {
  return py().display(v);
}

Value S(std::string_view s) {
  return Value::str(s);
}
Value I(int64_t i) {
  return Value::integer(i);
}
// Turns a kelda value into a handle up front, so tests can pass an object that already lives in
// Python rather than one converted at each call.
Value P(Value v) {  // the value as a py value
  return ok(py().to_py_handle(v));
}

Value list_of(std::vector<Value> items) {
  return Value::list(std::move(items));
}

// OrderedMap keeps insertion order, which the conversion and json tests rely on when they expect
// keys in the order listed here.
Value map_of(std::vector<std::pair<Value, Value>> entries) {
  OrderedMap m;
  for (auto& [k, v] : entries) m.set(MapKey{k}, v);
  return Value::map(std::move(m));
}

Value kfix() {
  return mod("kfix");
}

// The third field is left empty; only the Unsupported shape uses it, as the type spelling its
// error names, as the last conversion case shows.
ConvTarget scalar_target(PyScalar k) {
  return {ConvTarget::Shape::Scalar, k, {}};
}
ConvTarget list_target(PyScalar k) {
  return {ConvTarget::Shape::List, k, {}};
}

// ---- modules and names ----

TEST(Bridge, ImportsModulesByDottedName) {
  // On POSIX os.path is the module posixpath, so a dotted import must give back the submodule
  // itself and not the package os.
  EXPECT_EQ(text(attr(mod("os.path"), "__name__")), "posixpath");  // os.path itself, not os
  ErrVal missing = fails(py().import_module("no_such_module_kd"));
  // Errors carry the Python type both in front of the message and separately in pytype, so callers
  // can match on either.
  EXPECT_EQ(missing.msg, "ModuleNotFoundError: No module named 'no_such_module_kd'");
  EXPECT_EQ(missing.pytype, "ModuleNotFoundError");
  ErrVal broken = fails(py().import_module("kfix_broken"));
  EXPECT_EQ(broken.msg, "ZeroDivisionError: division by zero");
  // kfix_broken fails while being imported; the traceback must reach into the fixture's own line,
  // while origin stays empty.
  EXPECT_NE(broken.traceback.find("kfix_broken.py\", line 3"), std::string::npos)
      << broken.traceback;
  EXPECT_TRUE(broken.origin.empty());
}

TEST(Bridge, KnowsStandardLibraryModules) {
  EXPECT_TRUE(py().is_stdlib("json"));
  EXPECT_TRUE(py().is_stdlib("os"));
  // Neither a third-party package nor a fixture on sys.path counts as standard library.
  EXPECT_FALSE(py().is_stdlib("numpy"));
  EXPECT_FALSE(py().is_stdlib("kfix"));
}

TEST(Bridge, StartsUnbufferedInUtf8ModeWithoutSignalHandlers) {
  Value sys = mod("sys");
  // UTF-8 mode is on and the standard streams are UTF-8 whatever the test machine's locale says.
  EXPECT_EQ(text(attr(attr(sys, "flags"), "utf8_mode")), "1");
  EXPECT_EQ(text(attr(attr(sys, "stdout"), "encoding")), "utf-8");
  // Python's output goes straight to the file, not into a buffer no one flushes.
  EXPECT_EQ(text(attr(attr(sys, "stdout"), "write_through")), "True");
  EXPECT_EQ(text(attr(attr(sys, "stderr"), "write_through")), "True");
  // Interrupts stay with the toolchain, also once modules that use signals are loaded.
  mod("subprocess");
  mod("asyncio");
  Value signal = mod("signal");
  // Checked twice: Python's own view through signal.getsignal, and the process's real disposition
  // through sigaction.
  Value handler = method(signal, "getsignal", {attr(signal, "SIGINT")});
  EXPECT_EQ(text(handler), "Handlers.SIG_DFL");
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  // SA_SIGINFO unset means sa_handler is the field in use, so SIG_DFL there is the true
  // disposition.
  EXPECT_TRUE(now.sa_handler == SIG_DFL && (now.sa_flags & SA_SIGINFO) == 0);
}

// ---- kelda values into Python ----

StructDef* point_def() {
  // Allocated with new; each caller makes one struct value from it and then gives up its own
  // reference with drop_ref.
  auto* d = new StructDef();
  d->name = Symbol("Point");
  d->fields = {Symbol("x"), Symbol("y")};
  return d;
}

TEST(Bridge, ConvertsValuesToPython) {
  Value repr = attr(mod("builtins"), "repr");
  // The smallest int64 is written as -9223372036854775807 - 1 because 9223372036854775808 alone
  // does not fit in int64, and it must reach Python unchanged.
  std::vector<std::pair<Value, std::string>> cases = {
      {I(-9223372036854775807 - 1), "-9223372036854775808"},
      {Value::flt(0.1), "0.1"},
      {Value::boolean(true), "True"},
      {S("héllo ✓"), "'héllo ✓'"},
      {Value::none(), "None"},
      {list_of({I(1), list_of({S("a")}), list_of({})}), "[1, ['a'], []]"},
      // insertion order, and keys of every kind
      {map_of({{S("b"), I(1)},
               {S("a"), I(2)},
               {I(3), Value::boolean(false)},
               {Value::boolean(true), Value::none()}}),
       "{'b': 1, 'a': 2, 3: False, True: None}"},
  };
  // repr shows both the value and its Python type; render(v) names the failing case.
  for (auto& [v, want] : cases) EXPECT_EQ(text(call(repr, {v})), want) << render(v);

  Value obj = call(attr(mod("builtins"), "object"));
  Value is = attr(mod("operator"), "is_");
  // operator.is_ gives True only when both arguments are the very same object, so a py value is
  // passed through and not copied or converted again.
  EXPECT_EQ(text(call(is, {obj, obj})), "True");  // a py value passes its very object
}

TEST(Bridge, RefusesValuesWithoutPythonForm) {
  Value len = attr(mod("builtins"), "len");
  StructDef* def = point_def();
  std::vector<Value> fields{I(1), I(2)};
  // The struct value is made before its definition is dropped, and its message later still names
  // Point with both fields.
  Value point = StructObj::make(def, fields);
  drop_ref(def);
  ErrVal boom;
  boom.msg = "boom";
  std::vector<std::pair<Value, std::string>> cases = {
      {point, "cannot pass Point{x: 1, y: 2} to python"},
      {Value::err(boom), "cannot pass error(boom) to python"},
      {Value::tuple({I(1), S("a")}), "cannot pass 1, a to python"},
      {Value::unit(), "cannot pass () to python"},
      {list_of({I(1), Value::named_fn(Symbol("f"))}), "cannot pass fn to python"},
  };
  for (auto& [v, want] : cases) {
    // These values fail on the kelda side before Python is reached, so their errors have no Python
    // type and no traceback, only the message.
    ErrVal e = fails(try_call(len, {v}));
    EXPECT_EQ(e.msg, want);
    EXPECT_TRUE(e.pytype.empty() && e.traceback.empty());
  }
}

// Counts the outermost list: nested(1) is [], nested(3) is [[[]]], so each level adds one list
// around the last.
Value nested(int levels) {
  Value v = list_of({});
  for (int i = 1; i < levels; ++i) v = list_of({v});
  return v;
}

TEST(Bridge, LimitsConversionDepth) {
  Value len = attr(mod("builtins"), "len");
  // The limit lies exactly between these two: 257 levels convert (len is 1, the outer list holds
  // one item) and 258 do not.
  EXPECT_EQ(text(call(len, {nested(257)})), "1");
  EXPECT_EQ(fails(try_call(len, {nested(258)})).msg, "value too deep or cyclic");
  // Deep inside a map, and as a keyword argument.
  Value deep_map = map_of({{S("k"), nested(257)}});
  EXPECT_EQ(fails(try_call(len, {deep_map})).msg, "value too deep or cyclic");
  // The depth check also applies to keyword arguments, here 300 levels deep, and not only to
  // positional ones.
  EXPECT_EQ(fails(try_call(attr(kfix(), "echo"), {}, {{Symbol("x"), nested(300)}})).msg,
            "value too deep or cyclic");

  Value cyclic = list_of({I(1)});
  // Pushing the list into itself makes it reach itself; it is pushed twice so two paths lead back,
  // and the error must still be the single depth message.
  cyclic.items().push_back(cyclic);
  cyclic.items().push_back(cyclic);  // two ways back: still one failing descent
  EXPECT_EQ(fails(try_call(len, {cyclic})).msg, "value too deep or cyclic");
  // Emptying the items breaks the cycle made above, so the list no longer holds itself.
  cyclic.items().clear();
}

// ---- Python objects back into kelda values ----

TEST(Bridge, ConvertsPythonObjectsToValues) {
  Value b = mod("builtins");
  Value two_and_half = P(Value::flt(2.5));
  Value tuple12 = call(attr(b, "tuple"), {list_of({I(1), I(2)})});
  Value tuple1a = call(attr(b, "tuple"), {list_of({I(1), S("a")})});
  struct Case {
    ConvTarget target;
    Value obj;
    // For error rows only a prefix is compared, because Python's full messages vary in detail.
    std::string want;  // render of the value, or the start of the error's message
    bool err = false;
  };
  std::vector<Case> cases = {
      {scalar_target(PyScalar::Int), P(I(7)), "7"},
      {scalar_target(PyScalar::Int), P(Value::boolean(true)), "1"},
      {scalar_target(PyScalar::Int), call(attr(kfix(), "Index")), "41"},
      {scalar_target(PyScalar::Int), two_and_half, "TypeError: ", true},
      {scalar_target(PyScalar::Int), call(attr(b, "pow"), {I(2), I(70)}), "OverflowError: ", true},
      {scalar_target(PyScalar::Float), P(I(3)), "3"},
      {scalar_target(PyScalar::Float), two_and_half, "2.5"},
      {scalar_target(PyScalar::Float), P(S("x")), "TypeError: ", true},
      {scalar_target(PyScalar::Bool), P(list_of({})), "false"},
      {scalar_target(PyScalar::Bool), P(S("x")), "true"},
      {scalar_target(PyScalar::Str), call(attr(mod("decimal"), "Decimal"), {S("1.50")}), "1.50"},
      {scalar_target(PyScalar::Str), call(attr(kfix(), "BadStr")), "ValueError: no str", true},
      {list_target(PyScalar::Int), tuple12, "[1, 2]"},
      {list_target(PyScalar::Int), tuple1a, "TypeError: 'str' object cannot be interpreted", true},
      {list_target(PyScalar::Str), call(attr(b, "range"), {I(3)}), "[0, 1, 2]"},
      {list_target(PyScalar::Float), call(attr(b, "iter"), {list_of({I(1), Value::flt(0.5)})}),
       "[1, 0.5]"},
      {list_target(PyScalar::Int), call(attr(kfix(), "gen_fail")), "ValueError: gen broke", true},
      {list_target(PyScalar::Int), P(I(3)), "TypeError: 'int' object is not iterable", true},
      {{ConvTarget::Shape::Unsupported, PyScalar::Int, "map[str]int"},
       P(I(1)),
       "cannot convert py to map[str]int",
       true},
  };
  for (Case& c : cases) {
    PyResult r = py().extract(c.target, c.obj);
    if (c.err) {
      ASSERT_FALSE(r) << render(*r);
      EXPECT_TRUE(r.error().msg.starts_with(c.want)) << r.error().msg;
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(render(*r), c.want);
    }
  }
  // A list of py keeps the objects themselves.
  Value objs = ok(py().extract(list_target(PyScalar::Py), tuple1a));
  ASSERT_EQ(objs.items().size(), 2u);
  EXPECT_EQ(text(call(attr(b, "type"), {objs.items()[1]})), "<class 'str'>");
  // scalar converts one object directly; 3 read as a float renders as "3".
  EXPECT_EQ(render(ok(py().scalar(PyScalar::Float, P(I(3))))), "3");
}

// Ints, floats and bools convert without the GIL from what was read when their handle
// was made; the answers must be Python's, which subclasses (not read ahead) still ask.
TEST(Bridge, ConvertsIntsFloatsAndBoolsAsPythonDoes) {
  auto outcome = [](const PyResult& r) { return r ? render(*r) : "error " + r.error().msg; };
  // The subclass's answer, with its name in errors read as its base's.
  auto base_outcome = [&](const PyResult& r) {
    // Replaces the first quoted subclass name with its base's, so an error about 'MyInt' compares
    // equal to one about 'int'.
    std::string text = outcome(r);
    for (auto [sub, base] : {std::pair{"'MyInt'", "'int'"}, std::pair{"'MyFloat'", "'float'"}}) {
      if (size_t at = text.find(sub); at != std::string::npos) text.replace(at, strlen(sub), base);
    }
    return text;
  };
  // For each of the four kinds, a plain object and a subclass instance of equal value must end the
  // same way, and scalar must agree with extract on the plain object.
  auto same = [&](const Value& exact, const Value& asked, const std::string& what) {
    for (PyScalar k : {PyScalar::Int, PyScalar::Float, PyScalar::Bool, PyScalar::Str}) {
      EXPECT_EQ(outcome(py().extract(scalar_target(k), exact)),
                base_outcome(py().extract(scalar_target(k), asked)))
          << what << " as kind " << static_cast<int>(k);
      EXPECT_EQ(outcome(py().scalar(k, exact)), outcome(py().extract(scalar_target(k), exact)));
    }
  };
  Value my_int = attr(kfix(), "MyInt");
  // 9007199254740993 is 2**53 + 1, which has no exact double, so the Float kind must round as
  // Python does; the int64 extremes test both bounds.
  for (int64_t i :
       {int64_t{0}, int64_t{1}, int64_t{-7}, int64_t{9007199254740993}, INT64_MAX, INT64_MIN}) {
    same(P(I(i)), call(my_int, {I(i)}), std::to_string(i));
  }
  Value my_float = attr(kfix(), "MyFloat");
  // -0.0, infinity and NaN are the float values whose text and truthiness most often come out
  // differently from Python's.
  for (double d : {0.0, -0.0, 2.5, 0.1, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    same(P(Value::flt(d)), call(my_float, {Value::flt(d)}), render(Value::flt(d)));
  }
  // One row per bool with the expected outcome for Int, Float, Bool and Str in that order; Str
  // gives Python's spelling, True or False.
  std::vector<std::pair<bool, std::vector<std::string>>> bools = {
      {true, {"1", "1", "true", "True"}}, {false, {"0", "0", "false", "False"}}};
  for (const auto& [b, want] : bools) {
    Value v = P(Value::boolean(b));
    int n = 0;
    for (PyScalar k : {PyScalar::Int, PyScalar::Float, PyScalar::Bool, PyScalar::Str}) {
      EXPECT_EQ(outcome(py().extract(scalar_target(k), v)), want[n++]);
    }
  }
  // An int beyond 64 bits is not read ahead: Python refuses it.
  Value big = call(attr(mod("builtins"), "pow"), {I(2), I(64)});
  EXPECT_EQ(outcome(py().extract(scalar_target(PyScalar::Int), big)),
            "error OverflowError: Python int too large to convert to C long");
  EXPECT_EQ(outcome(py().extract(scalar_target(PyScalar::Float), big)), "18446744073709552000");
}

// A method call is one operation, with the method looked up before the arguments are
// converted.
TEST(Bridge, CallsMethods) {
  Value parts = P(list_of({S("b"), S("a")}));
  // call_method takes a vector of positional arguments and one of keyword arguments; here ","
  // joins the py list.
  EXPECT_EQ(text(ok(py().call_method(P(S(",")), Symbol("join"), std::vector<Value>{parts}, {}))),
            "b,a");
  std::vector<PyKwarg> reverse{{Symbol("reverse"), Value::boolean(true)}};
  Value sorted_list = P(list_of({I(1), I(3), I(2)}));
  // sort works in place and returns None, so the effect is read from the list itself afterwards.
  ok(py().call_method(sorted_list, Symbol("sort"), {}, reverse));
  EXPECT_EQ(text(sorted_list), "[3, 2, 1]");
  // Value() cannot be passed to Python, as the append case shows, yet this call fails with
  // AttributeError, so the method was looked up before its argument was converted.
  ErrVal missing = fails(py().call_method(parts, Symbol("nope"), std::vector<Value>{Value()}, {}));
  EXPECT_EQ(missing.msg, "AttributeError: 'list' object has no attribute 'nope'");
  ErrVal unpassable =
      fails(py().call_method(parts, Symbol("append"), std::vector<Value>{Value()}, {}));
  EXPECT_EQ(unpassable.msg, "cannot pass () to python");
  ErrVal raised =
      fails(py().call_method(kfix(), Symbol("boom"), std::vector<Value>{S("in a method")}, {}));
  EXPECT_EQ(raised.msg, "ValueError: in a method");
}

TEST(Bridge, DisplaysObjects) {
  EXPECT_EQ(text(py().py_none()), "None");
  EXPECT_EQ(render(P(S("x"))), "x");  // a py value renders through the bridge
  // When the object's str() raises, display falls back to "<py>" instead of failing.
  EXPECT_EQ(text(call(attr(kfix(), "BadStr"))), "<py>");
  // Lone surrogates (bytes that were not UTF-8) come out as U+FFFD.
  EXPECT_EQ(text(call(attr(kfix(), "SurrogateStr"))), "ok\uFFFD");
  EXPECT_EQ(
      render(ok(py().extract(scalar_target(PyScalar::Str), call(attr(kfix(), "surrogate_text"))))),
      "ok\uFFFD");
  // The U+FFFD replacement also applies to text carried inside an exception message.
  ErrVal e = fails(try_call(attr(kfix(), "boom"), {call(attr(kfix(), "surrogate_text"))}));
  EXPECT_EQ(e.msg, "ValueError: ok\uFFFD");
}

// ---- operations ----

TEST(Bridge, AppliesEveryOperator) {
  Value seven = P(I(7));
  struct Case {
    BinOp op;
    Value left, right;
    std::string want;
  };
  std::vector<Case> cases = {
      {BinOp::Add, seven, I(2), "9"},
      {BinOp::Add, I(1), seven, "8"},
      {BinOp::Sub, I(10), seven, "3"},
      {BinOp::Mul, seven, S("ab"), "ababababababab"},
      {BinOp::Div, seven, I(2), "3.5"},
      {BinOp::Rem, seven, I(3), "1"},
      {BinOp::Eq, seven, I(7), "True"},
      {BinOp::Ne, seven, I(7), "False"},
      {BinOp::Lt, seven, Value::flt(7.5), "True"},
      {BinOp::Le, seven, I(6), "False"},
      {BinOp::Gt, I(8), seven, "True"},
      {BinOp::Ge, seven, I(8), "False"},
  };
  for (Case& c : cases) {
    Value r = ok(py().binop(c.op, c.left, c.right));
    // Every result, comparisons included, stays a py value; turning one into a kelda bool takes an
    // explicit extract.
    EXPECT_TRUE(r.is(ValueKind::Py)) << "comparisons give py values too";
    EXPECT_EQ(text(r), c.want) << spelling(c.op);
  }
  // Python ints have no @ operator, so MatMul gives Python's TypeError.
  EXPECT_TRUE(fails(py().binop(BinOp::MatMul, seven, I(2))).msg.starts_with("TypeError: "));
  EXPECT_EQ(fails(py().binop(BinOp::Div, seven, I(0))).pytype, "ZeroDivisionError");
  for (BinOp op : {BinOp::And, BinOp::Or}) {
    // && and || are refused by the bridge itself with a message of its own, for both operators
    // alike.
    EXPECT_EQ(fails(py().binop(op, seven, Value::boolean(true))).msg,
              "&& and || need bool, not py");
  }
  // The unit right operand fails conversion before any Python operator runs.
  EXPECT_EQ(fails(py().binop(BinOp::Add, seven, Value::unit())).msg, "cannot pass () to python");
}

TEST(Bridge, DrivesDecimalAndFractions) {
  Value decimal = attr(mod("decimal"), "Decimal");
  Value sum = ok(py().binop(BinOp::Add, call(decimal, {S("1.1")}), call(decimal, {S("2.2")})));
  EXPECT_EQ(text(sum), "3.3");
  // Decimal compares by value, so 3.3 equals 3.30 even though the two display differently.
  EXPECT_EQ(text(ok(py().binop(BinOp::Eq, sum, call(decimal, {S("3.30")})))), "True");
  ErrVal bad = fails(try_call(decimal, {S("abc")}));
  // pytype holds the class's __name__ alone, without its module.
  EXPECT_EQ(bad.pytype, "InvalidOperation");  // __name__, not decimal.InvalidOperation

  Value third = call(attr(mod("fractions"), "Fraction"), {I(1), I(3)});
  // Fraction(1, 3) * 3 is exactly 1, which then compares equal to a kelda int 1 and extracts as a
  // kelda true.
  Value one = ok(py().binop(BinOp::Mul, third, I(3)));
  EXPECT_EQ(text(one), "1");
  EXPECT_EQ(
      render(ok(py().extract(scalar_target(PyScalar::Bool), ok(py().binop(BinOp::Eq, one, I(1)))))),
      "true");
}

TEST(Bridge, CallsWithKeywordArguments) {
  Value json = mod("json");
  Value data = map_of({{S("b"), I(1)}, {S("a"), list_of({I(1), I(2)})}});
  // A kelda map arrives as a dict in insertion order, so json.dumps writes b before a with json's
  // default separators.
  EXPECT_EQ(text(method(json, "dumps", {data})), R"({"b": 1, "a": [1, 2]})");
  EXPECT_EQ(text(method(json, "dumps", {data},
                        {{Symbol("sort_keys"), Value::boolean(true)},
                         {Symbol("separators"), list_of({S(","), S(":")})}})),
            R"({"a":[1,2],"b":1})");
  Value back = method(json, "loads", {S(R"({"a": [3, 4], "é": "✓"})")});
  EXPECT_EQ(render(ok(py().extract(list_target(PyScalar::Int), ok(py().index(back, S("a")))))),
            "[3, 4]");
  EXPECT_EQ(text(ok(py().index(back, S("é")))), "✓");
  // KeyError's message is the repr of the key, hence the quotes.
  EXPECT_EQ(fails(py().index(back, S("zz"))).msg, "KeyError: 'zz'");

  Value kwonly = attr(kfix(), "kwonly");
  EXPECT_EQ(text(call(kwonly, {I(2)}, {{Symbol("scale"), I(3)}, {Symbol("shift"), I(1)}})), "7");
  // A repeated name keeps the later value.
  EXPECT_EQ(text(call(kwonly, {I(2)}, {{Symbol("scale"), I(3)}, {Symbol("scale"), I(5)}})), "10");
  EXPECT_TRUE(fails(try_call(kwonly, {I(2), I(3)})).msg.starts_with("TypeError: kwonly() takes 1"));
  EXPECT_TRUE(
      fails(try_call(kwonly, {I(2)}, {{Symbol("nope"), I(1)}}))
          .msg.starts_with("TypeError: kwonly() got an unexpected keyword argument 'nope'"));
  // An exception raised inside a class's constructor comes back as the call's error.
  EXPECT_EQ(fails(try_call(attr(kfix(), "BadInit"), {})).msg, "RuntimeError: no init");
}

TEST(Bridge, SetsAttributesAndItems) {
  Value ns = call(attr(mod("types"), "SimpleNamespace"));
  ASSERT_TRUE(py().setattr(ns, Symbol("n"), list_of({I(1)})));
  EXPECT_EQ(text(attr(ns, "n")), "[1]");
  EXPECT_EQ(fails(py().getattr(ns, Symbol("missing"))).pytype, "AttributeError");
  // setattr reports a failure, here an int that takes no new attributes, as an error carrying
  // Python's type.
  EXPECT_EQ(py().setattr(P(I(1)), Symbol("x"), I(2)).error().pytype, "AttributeError");

  Value od = call(attr(mod("collections"), "OrderedDict"));
  ASSERT_TRUE(py().setitem(od, S("b"), I(1)));
  ASSERT_TRUE(py().setitem(od, S("a"), I(2)));
  method(od, "move_to_end", {S("b")});
  // Extracting a list from an OrderedDict iterates its keys, so after move_to_end the order is a,
  // b.
  EXPECT_EQ(render(ok(py().extract(list_target(PyScalar::Str), od))), "[a, b]");
  EXPECT_EQ(py().setitem(P(list_of({})), I(0), I(1)).error().pytype, "IndexError");
  // The key is converted before the value.
  StructDef* def = point_def();
  std::vector<Value> fields{I(1), I(2)};
  Value point = StructObj::make(def, fields);
  drop_ref(def);
  // Both the unit key and the struct value are unpassable; the message names the unit, so the key
  // was converted first.
  EXPECT_EQ(py().setitem(od, Value::unit(), point).error().msg, "cannot pass () to python");

  Value counts = call(attr(mod("collections"), "Counter"), {S("abracadabra")});
  Value top = ok(py().index(method(counts, "most_common", {I(1)}), I(0)));
  // "abracadabra" holds five a's, more than any other letter, so most_common(1) gives [('a', 5)]
  // and index 0 is its first pair.
  EXPECT_EQ(text(top), "('a', 5)");
}

// Iterates `obj` to the end: the items' text, or the first error's message.
std::string drain(const Value& obj) {
  auto it = py().iter(obj);
  if (!it) return "error " + it.error().msg;
  std::string out;
  for (;;) {
    auto item = py().next(*it);
    if (!item) return out + "error " + item.error().msg;
    if (!*item) return out + "end";
    out += text(**item) + " ";
  }
}

TEST(Bridge, IteratesUntilStopIteration) {
  Value k = kfix();
  // Countdown(3) yields 2, 1 and 0, then stops.
  EXPECT_EQ(drain(call(attr(k, "Countdown"), {I(3)})), "2 1 0 end");
  EXPECT_EQ(drain(call(attr(k, "Countdown"), {I(2), attr(k, "Done")})), "1 0 end");
  EXPECT_EQ(drain(call(attr(k, "BadNext"))), "error KeyError: 'no next'");
  EXPECT_EQ(drain(call(attr(k, "NotIterable"))),
            "error TypeError: 'NotIterable' object is not iterable");
  EXPECT_EQ(drain(call(attr(k, "BadIter"))),
            "error TypeError: iter() returned non-iterator of type 'int'");
  // A generator may not end by raising StopIteration: Python makes it a RuntimeError.
  EXPECT_EQ(drain(call(attr(k, "gen_stop"))),
            "1 error RuntimeError: generator raised StopIteration");
  Value gen = call(attr(k, "gen_fail"));
  auto first = py().next(gen);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text(**first), "1");
  auto second = py().next(gen);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().pytype, "ValueError");
  // An error raised by next inside a generator keeps the full traceback, which names the
  // generator's own frame.
  EXPECT_TRUE(second.error().traceback.starts_with("Traceback (most recent call last):\n"));
  EXPECT_NE(second.error().traceback.find("in gen_fail"), std::string::npos);

  Value itertools = mod("itertools");
  // count never ends, so only three items are taken rather than draining it.
  Value counter = ok(py().iter(method(itertools, "count", {I(10)})));
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto item = py().next(counter);
    ASSERT_TRUE(item && *item);
    got += text(**item) + " ";
  }
  EXPECT_EQ(got, "10 11 12 ");
  // chain receives one kelda list, converted at the call, and one py list; islice stops after two
  // items.
  Value chained = method(itertools, "chain", {list_of({I(1)}), P(list_of({I(2), I(3)}))});
  EXPECT_EQ(drain(method(itertools, "islice", {chained, I(2)})), "1 2 end");
  // next on an object that is no iterator calls its __next__ method all the same
  EXPECT_EQ(py().next(P(list_of({}))).error().pytype, "AttributeError");
}

TEST(Bridge, RunsContextManagers) {
  Value k = kfix();
  Value m = call(attr(k, "Manager"));
  ASSERT_TRUE(py().enter(m));
  // exit returns whether the manager suppressed the error; a clean exit passes no error and must
  // not suppress.
  auto clean = py().exit(m, std::nullopt);
  ASSERT_TRUE(clean && !*clean);
  // An error message passed to exit reaches __exit__ as an exception of one class, kelda.Error,
  // with the message as its only argument, as the log shows.
  auto errored = py().exit(m, "disk full");
  ASSERT_TRUE(errored && !*errored);
  EXPECT_EQ(text(attr(m, "log")),
            R"(['enter', 'exit None None', "exit kelda.Error(Exception) ('disk full',) None"])");

  Value keeps = call(attr(k, "Manager"), {}, {{Symbol("suppress"), Value::boolean(true)}});
  auto swallowed = py().exit(keeps, "x");
  ASSERT_TRUE(swallowed && *swallowed);
  Value first_class = ok(py().index(attr(m, "types"), I(0)));
  Value second_class = ok(py().index(attr(keeps, "types"), I(0)));
  // The first exception types seen by two different managers are equal, so each exit raises the
  // same class and does not make a new one.
  EXPECT_EQ(text(ok(py().binop(BinOp::Eq, first_class, second_class))), "True");  // one class

  Value failing = call(attr(k, "Manager"), {}, {{Symbol("fail_exit"), Value::boolean(true)}});
  // An exception raised by __exit__ itself is returned, whether or not an error was being passed
  // in.
  EXPECT_EQ(py().exit(failing, std::nullopt).error().msg, "OSError: exit failed");
  EXPECT_EQ(py().exit(failing, "e").error().msg, "OSError: exit failed");
  EXPECT_EQ(py().enter(call(attr(k, "NoEnter"))).error().pytype, "AttributeError");

  Value lock = method(mod("threading"), "Lock");
  // For a Lock, enter acquires and exit releases, which locked() confirms each time.
  ASSERT_TRUE(py().enter(lock));
  EXPECT_EQ(text(method(lock, "locked")), "True");
  auto released = py().exit(lock, std::nullopt);
  ASSERT_TRUE(released && !*released);
  EXPECT_EQ(text(method(lock, "locked")), "False");

  Value buf = method(mod("io"), "StringIO");
  ASSERT_TRUE(py().enter(buf));
  method(buf, "write", {S("abc")});
  EXPECT_EQ(text(method(buf, "getvalue")), "abc");
  ASSERT_TRUE(py().exit(buf, std::nullopt));
  // Leaving a StringIO through exit closes it, as a Python with block does.
  EXPECT_EQ(text(attr(buf, "closed")), "True");
}

TEST(Bridge, RoundTripsThroughSqlite) {
  Value db = method(mod("sqlite3"), "connect", {S(":memory:")});
  method(db, "execute", {S("create table t (id integer primary key, name text, score real)")});
  // A sqlite3 connection used as a context manager commits on a clean exit, which is why
  // in_transaction is False afterwards.
  ASSERT_TRUE(py().enter(db));  // a transaction, committed by a clean exit
  for (auto [name, score] : {std::pair{"ada", 1.5}, std::pair{"bob", 2.0}}) {
    method(db, "execute",
           {S("insert into t (name, score) values (?, ?)"), list_of({S(name), Value::flt(score)})});
  }
  auto committed = py().exit(db, std::nullopt);
  ASSERT_TRUE(committed && !*committed);
  EXPECT_EQ(text(attr(db, "in_transaction")), "False");

  Value rows =
      method(method(db, "execute", {S("select id, name, score from t order by id")}), "fetchall");
  Value items = ok(py().extract(list_target(PyScalar::Py), rows));
  ASSERT_EQ(items.items().size(), 2u);
  // A Str target goes through str(), so the real 2.0 reads as "2.0" and the id 2 as "2".
  EXPECT_EQ(render(ok(py().extract(list_target(PyScalar::Str), items.items()[1]))),
            "[2, bob, 2.0]");
  Value picked =
      method(db, "execute",
             {S("select name from t where score > :min"), map_of({{S("min"), Value::flt(1.8)}})});
  EXPECT_EQ(text(method(picked, "fetchone")), "('bob',)");
  ErrVal bad = fails(try_call(attr(db, "execute"), {S("select nope from t")}));
  EXPECT_EQ(bad.msg, "OperationalError: no such column: nope");
  method(db, "close");  // the runtime is never finalized: nothing else would close it
}

TEST(Bridge, TurnsExceptionsIntoErrorValues) {
  Value k = kfix();
  ErrVal e = fails(try_call(attr(k, "boom"), {S("bad input")}));
  EXPECT_EQ(e.msg, "ValueError: bad input");
  EXPECT_EQ(e.pytype, "ValueError");
  EXPECT_TRUE(e.traceback.starts_with("Traceback (most recent call last):\n")) << e.traceback;
  EXPECT_NE(e.traceback.find("kfix.py\", line 5, in boom"), std::string::npos) << e.traceback;
  // The traceback holds the frames only; the final exception line is kept apart in msg.
  EXPECT_EQ(e.traceback.find("bad input"), std::string::npos) << "no final exception line";
  EXPECT_TRUE(e.origin.empty());
  // When the exception's own str() fails, the message falls back to an unprintable placeholder.
  EXPECT_EQ(fails(try_call(attr(k, "raise_unprintable"), {})).msg,
            "Unprintable: <unprintable Unprintable object>");
  // Nothing stays pending: the next operations behave.
  EXPECT_EQ(text(call(attr(k, "kwonly"), {I(4)})), "4");
  // An error raised by calling something that is not callable.
  ErrVal not_callable = fails(try_call(P(I(1)), {}));
  EXPECT_EQ(not_callable.msg, "TypeError: 'int' object is not callable");
  // An error raised in C code with no Python frame has an empty traceback.
  EXPECT_TRUE(not_callable.traceback.empty());  // raised by C code, not by a frame
}

TEST(Bridge, LetsPythonThreadsRunBetweenOperations) {
  Value t = mod("kfix_thread");
  method(t, "start_ticker");
  auto count = [&] {
    // Each count read is itself a bridge operation, so it takes the GIL for a moment.
    return ok(py().extract(scalar_target(PyScalar::Int), attr(t, "count"))).as_int();
  };
  int64_t before = count();
  int64_t after = before;
  // The ticker advances only while no operation holds the GIL, as during these sleeps.
  for (int i = 0; i < 1000 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = count();
  }
  // Stopped before the check so the ticker does not keep running for the remaining tests.
  method(t, "stop_ticker");
  EXPECT_GT(after, before);
}

TEST(Bridge, ReleasesDroppedObjectsAtTheNextOperation) {
  Value tracked = attr(kfix(), "Tracked");
  auto released = [&] {
    return ok(py().extract(scalar_target(PyScalar::Int), attr(tracked, "released"))).as_int();
  };
  int64_t before = released();
  { Value obj = call(tracked); }  // dropped here, without the GIL
  EXPECT_EQ(released(), before + 1);
  Value obj = call(tracked);
  // Moved into another thread and cleared there, so a drop on a thread that never ran an operation
  // is also released at the next one.
  std::thread([v = std::move(obj)]() mutable { v = Value(); }).join();  // dropped elsewhere
  EXPECT_EQ(released(), before + 2);
}

TEST(Bridge, ServesManyThreadsAtOnce) {
  Value dumps = attr(mod("json"), "dumps");
  Value loads = attr(mod("json"), "loads");
  Value countdown = attr(kfix(), "Countdown");
  Value tracked = attr(kfix(), "Tracked");
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  // Four workers run 200 rounds each against one runtime; any mismatched answer is counted in the
  // atomic counter instead of being asserted inside the thread.
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        Value dumped = call(dumps, {map_of({{S("w"), I(w)}, {S("i"), I(i)}})});
        if (text(dumped) !=
            "{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}") {
          ++wrong;
        }
        Value back = ok(py().index(call(loads, {dumped}), S("i")));
        if (ok(py().extract(scalar_target(PyScalar::Int), back)).as_int() != i) ++wrong;
        Value sum = ok(py().binop(BinOp::Add, I(w), back));
        if (render(ok(py().extract(scalar_target(PyScalar::Int), sum))) != std::to_string(w + i)) {
          ++wrong;
        }
        if (drain(call(countdown, {I(2)})) != "1 0 end") ++wrong;
        // Made and dropped at once every round, so releases from several threads mix with the
        // other operations.
        Value dropped = call(tracked);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Interpreters on several threads at once, each with its own heap and values, sharing
// one program and the one runtime; each finds the module as kelda does.
TEST(BridgeInterp, ServesInterpretersOnSeveralThreads) {
  // Installs the standard modules once, before the program that imports "os" is parsed and
  // resolved.
  stdlib::install();
  auto program = parse(R"(import "os"
import py "json"
import py "threading"
import py "collections"

fn main() (error?) {
    w := os.args()[0]
    lock := check threading.Lock()
    seen := check collections.Counter()
    total := 0
    for i := range 300 {
        back := check json.loads(json.dumps(map[str]int{"i": i}))
        with lock {
            seen[w] = check (seen[w] + 1)
        }
        for _, k := range back {
            total = total + check int(back[k])
        }
    }
    print(w, total, seen)
    return none
}
)");
  ASSERT_TRUE(program) << program.error().display();
  // One parse and one resolution are shared by all interpreters; each thread below builds its own
  // Interp over them.
  Resolution res = resolve(*program);
  constexpr int kThreads = 4;
  std::vector<std::string> outs(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Each interpreter gets its own name as its only argument, so its output and its Counter key
    // are its own.
    workers.emplace_back([&, t] {
      Interp in(*program, res);
      in.set_args({"w" + std::to_string(t)});
      RunEnd end = in.run_named("main");
      // A fault or an error value is put in front of whatever output was produced, so the failure
      // shows in the compared string.
      if (const auto* f = std::get_if<Fault>(&end.v)) outs[t] = "fault: " + f->msg;
      if (const auto* e = std::get_if<ErrVal>(&end.v)) outs[t] = "error: " + e->msg;
      outs[t] += in.out().take();
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    std::string w = "w" + std::to_string(t);
    // 0 + 1 + ... + 299 is 300 * 299 / 2 = 44850, and each of the 300 rounds adds one under the
    // lock.
    EXPECT_EQ(outs[t], w + " 44850 Counter({'" + w + "': 300})\n");
  }
}

// ---- loading the module ----

TEST(BridgeLoad, SaysWhyTheModuleCannotBeLoaded) {
  auto missing = load_py_api("/nonexistent/kelda_py.so");
  ASSERT_FALSE(missing);
  // The message names the path and carries the dynamic loader's own reason after it.
  EXPECT_EQ(missing.error(),
            "cannot load the python bridge: /nonexistent/kelda_py.so: cannot open shared object "
            "file: No such file or directory");
  std::string junk = testing::TempDir() + "kelda_junk.so";
  std::ofstream(junk) << "not a library";
  auto bad = load_py_api(junk);
  ASSERT_FALSE(bad);
  // Only the start is compared, because the loader's reason for a file that is not a library can
  // vary.
  EXPECT_TRUE(bad.error().starts_with("cannot load the python bridge: " + junk)) << bad.error();

  // From an executable in bin the install layout is tried first, ../lib/kelda, and then the
  // directory of the executable itself.
  EXPECT_EQ(py_module_candidates("/opt/kelda/bin/kelda"),
            (std::vector<std::string>{"/opt/kelda/bin/../lib/kelda/kelda_py.so",
                                      "/opt/kelda/bin/kelda_py.so"}));
  // In the build tree the module sits beside the executables.
  EXPECT_EQ(access(py_module_candidates(KELDA_EXE)[1].c_str(), F_OK), 0);
}

// ---- home discovery and virtual environments (no runtime needed) ----

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's with a unique name and creates the directory.
    std::string tmpl = (fs::temp_directory_path() / "kelda-bridge-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    // Made canonical so paths built from it compare equal to paths the code under test resolves,
    // even when the temporary directory is reached through a symlink.
    path = fs::canonical(tmpl);
  }
  // Removes the whole tree, so each test cleans up everything it made inside.
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return (path / rel).string(); }
};

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // owner_all sets exactly read, write and execute for the owner, so the script can be run
  // directly.
  fs::permissions(path, fs::perms::owner_all);
}

// Sets environment variables for one test and restores them afterwards.
class EnvScope {
 public:
  // Saves the value before it is first changed; a name set twice is saved twice, and the earlier
  // saved value is the one restored.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  // Restores in reverse order, so for a name set twice the oldest value is applied last and wins.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Names are kept as pointers, so they must outlive the scope; the callers pass string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string reports(std::string_view version, const std::string& home) {
  // A shell command printing the version and then the home on the next line; reports("3.10", "/h")
  // gives printf '3.10\n%s\n' '/h'.
  return "printf '" + std::string(version) + "\\n%s\\n' '" + home + "'";
}

TEST(BridgeHome, ProbesAnInterpreter) {
  TempDir tmp;
  // A home qualifies only with lib/python3.10/encodings; bare has the versioned lib folder without
  // it.
  fs::create_directories(tmp / "good/lib/python3.10/encodings");
  fs::create_directories(tmp / "bare/lib/python3.10");
  std::string good = tmp / "good";
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  // The version must match exactly: 3.11, 3.10.4 and 3.1 are all refused. CR line ends and a
  // missing final newline are accepted, as is noise on stderr.
  std::vector<Case> cases = {
      {"plain", reports("3.10", good), good},
      {"crlf", "printf '3.10\\r\\n%s\\r\\n' '" + good + "'", good},
      {"no-final-newline", "printf '3.10\\n%s' '" + good + "'", good},
      {"newer", reports("3.11", good), std::nullopt},
      {"patch-level", reports("3.10.4", good), std::nullopt},
      {"prefix-of-version", reports("3.1", good), std::nullopt},
      {"no-stdlib", reports("3.10", tmp / "bare"), std::nullopt},
      {"no-home-line", "printf '3.10\\n'", std::nullopt},
      {"empty-home-line", "printf '3.10\\n\\n'", std::nullopt},
      {"fails", reports("3.10", good) + "; exit 1", std::nullopt},
      {"noise-on-stderr", "echo oops >&2; " + reports("3.10", good), good},
      {"reads-stdin", "cat; " + reports("3.10", good), good},  // standard input is empty
      {"checks-args",
       "[ \"$1\" = -c ] && case \"$2\" in *sys.base_prefix*) " + reports("3.10", good) + ";; esac",
       good},
  };
  for (const Case& c : cases) {
    std::string path = tmp / c.name;
    write_script(path, c.body);
    EXPECT_EQ(bridge::find_python_home(path, "3.10"), c.want) << c.name;
  }
  // A program that does not exist yields no home rather than an error.
  EXPECT_EQ(bridge::find_python_home(tmp / "missing", "3.10"), std::nullopt);
  // The real interpreter the bridge was built against.
  EXPECT_EQ(bridge::find_python_home(KELDA_PY_PREFIX "/bin/python3.10", "3.10"), KELDA_PY_PREFIX);
}

TEST(BridgeHome, DiscoversTheFirstHomeThatQualifies) {
  TempDir tmp;
  fs::create_directories(tmp / "good/lib/python3.10/encodings");
  fs::create_directories(tmp / "bare/lib/python3.10");
  // calls collects, one name per line, every fake program that was run, in order.
  std::string good = tmp / "good", bare = tmp / "bare", calls = tmp / "calls";
  // Each fake program notes its call; the shell's builtins are all they use.
  auto program = [&](const std::string& dir, const std::string& name, const std::string& body) {
    // Each fake first appends its own name to the calls file, then runs its body.
    write_script(dir + "/" + name, "echo " + name + " >> '" + calls + "'\n" + body);
  };
  struct Case {
    // Each case sets PYTHONHOME (nullopt: unset), the fake programs on PATH, the fallback home,
    // the expected home, whether a warning is due, the programs expected to be called in order,
    // and optionally an environment.
    std::string name;
    std::optional<std::string> pythonhome;
    std::vector<std::pair<std::string, std::string>> programs;
    std::string fallback;
    std::optional<std::string> want;
    bool warn;
    std::string called;
    std::optional<std::string> venv = std::nullopt;
  };
  std::string real = tmp / "real";
  // Environments made from the good home and from one without a standard library.
  fs::create_directories(tmp / "venv-good");
  // A pyvenv.cfg naming the good home's bin folder and version 3.10.13, so the base is read from
  // the file without running anything.
  std::ofstream(tmp / "venv-good/pyvenv.cfg") << "home = " << good << "/bin\nversion = 3.10.13\n";
  fs::create_directories(tmp / "venv-bare");
  std::ofstream(tmp / "venv-bare/pyvenv.cfg") << "home = " << bare << "/bin\nversion = 3.10.13\n";
  // real sits outside every case's PATH, so it is reached only through the path uv prints.
  program(tmp.path.string(), "real", reports("3.10", good));
  // An empty PYTHONHOME gives no home and no warning without calling anything; in the uv case uv
  // prints real's path padded with spaces and real is then probed. When python3.10 reports a home
  // without a standard library and uv fails, the fallback is used without a warning.
  std::vector<Case> cases = {
      {"preset home",
       "/preset",
       {{"python3.10", reports("3.10", good)}},
       good,
       "/preset",
       false,
       ""},
      {"preset empty", "", {{"python3.10", reports("3.10", good)}}, good, std::nullopt, false, ""},
      {"python3.10",
       std::nullopt,
       {{"python3.10", reports("3.10", good)}},
       "",
       good,
       false,
       "python3.10 "},
      {"python3 after a 3.11",
       std::nullopt,
       {{"python3.10", reports("3.11", good)},
        {"python3", "printf '3.10\\r\\n%s\\r\\n' '" + good + "'"}},
       "",
       good,
       false,
       "python3.10 python3 "},
      {"uv",
       std::nullopt,
       {{"python3", reports("3.11", good)}, {"uv", "printf '  %s \\n' '" + real + "'"}},
       bare,
       good,
       false,
       "python3 uv real "},
      {"built-against home",
       std::nullopt,
       {{"python3.10", reports("3.10", bare)}, {"uv", "exit 2"}},
       good,
       good,
       false,
       "python3.10 uv "},
      {"the environment's base, without a process",
       std::nullopt,
       {{"python3.10", reports("3.10", bare)}},
       "",
       good,
       false,
       "",
       tmp / "venv-good"},
      {"preset home over the environment's",
       "/preset",
       {},
       "",
       "/preset",
       false,
       "",
       tmp / "venv-good"},
      {"an environment's base without a standard library",
       std::nullopt,
       {{"python3.10", reports("3.10", good)}},
       "",
       good,
       false,
       "python3.10 ",
       tmp / "venv-bare"},
      {"nothing",
       std::nullopt,
       {{"uv", "printf '%s' '" + real + "'; exit 1"}},
       bare,
       std::nullopt,
       true,
       "uv "},
  };
  for (const Case& c : cases) {
    // The case's index, from its position in the vector, gives each case a bin folder of its own.
    std::string bin = tmp / ("bin-" + std::to_string(&c - cases.data()));
    fs::create_directories(bin);
    for (auto& [name, body] : c.programs) program(bin, name, body);
    // Removed so the calls recorded are this case's only.
    fs::remove(calls);
    EnvScope env;
    // PATH holds only the case's folder, so no real python3 or uv on the machine can be found.
    env.set("PATH", bin);
    env.set("PYTHONHOME", c.pythonhome);
    bridge::HomeChoice got = bridge::discover_home("3.10", c.fallback, c.venv);
    EXPECT_EQ(got.home, c.want) << c.name;
    EXPECT_EQ(got.warn, c.warn) << c.name;
    std::ifstream in(calls);
    // Each recorded name is followed by a space, matching how the called strings are written.
    std::string called, word;
    while (in >> word) called += word + " ";
    // The two interpreters are asked at once: either may note its call first.
    const std::string swapped = "python3 python3.10 ";
    // Only the one swapped pair at the start is rewritten into the expected order.
    if (called.starts_with(swapped)) called.replace(0, swapped.size(), "python3.10 python3 ");
    EXPECT_EQ(called, c.called) << c.name;
  }
  EXPECT_EQ(bridge::no_home_warning("3.10"),
            "warning: no CPython 3.10 found on PATH or via uv; the py bridge needs its standard "
            "library. If startup fails below, install one: uv python install 3.10");
}

TEST(BridgeHome, ReadsAnEnvironmentsBaseInstallation) {
  TempDir tmp;
  fs::create_directories(tmp / "base/lib/python3.10/encodings");
  std::string base = tmp / "base";
  struct Case {
    std::string name, cfg;
    std::optional<std::string> want;
  };
  // home may name the bin folder or the prefix itself, with a trailing slash or CR line ends; the
  // version comes from version or version_info and must match 3.10 at a component boundary, so
  // 3.100 and 3.11.2 are refused.
  std::vector<Case> cases = {
      {"venv module",
       "home = " + base + "/bin\ninclude-system-site-packages = false\nversion = 3.10.13\n", base},
      {"uv", "home = " + base + "/bin/\r\nimplementation = CPython\r\nversion_info = 3.10.4\r\n",
       base},
      {"home is the prefix", "home = " + base + "\nversion = 3.10\n", base},
      {"another version", "home = " + base + "/bin\nversion = 3.11.2\n", std::nullopt},
      {"a version that only starts alike", "home = " + base + "/bin\nversion = 3.100\n",
       std::nullopt},
      {"no version", "home = " + base + "/bin\n", std::nullopt},
      {"no home", "version = 3.10.1\n", std::nullopt},
      {"no standard library", "home = " + tmp / "nowhere/bin" + "\nversion = 3.10.1\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    fs::create_directories(tmp / c.name);
    std::ofstream(tmp / (c.name + "/pyvenv.cfg")) << c.cfg;
    EXPECT_EQ(bridge::venv_base_home(tmp / c.name, "3.10"), c.want) << c.name;
  }
  // A folder without a pyvenv.cfg yields no base home.
  EXPECT_EQ(bridge::venv_base_home(tmp / "missing", "3.10"), std::nullopt);
}

TEST(BridgeVenv, PutsPackageDirectoriesFirst) {
  TempDir tmp;
  std::string venv = tmp / "venv", sp = tmp / "venv/lib/python3.10/site-packages";
  fs::create_directories(sp);
  fs::create_directories(tmp / "venv/lib/no-packages-here");
  std::ofstream(tmp / "venv/lib/a-file") << "";
  // The lib folder without site-packages and the plain file in lib are skipped.
  EXPECT_EQ(bridge::venv_search_path(venv, nullptr), sp);
  // A PYTHONPATH already set goes after the environment's site-packages, joined with a colon.
  EXPECT_EQ(bridge::venv_search_path(venv, "/x"), sp + ":/x");
  EXPECT_EQ(bridge::venv_search_path(venv, ""), sp);
  EXPECT_EQ(bridge::venv_search_path(venv, "/\xff"), sp);  // not UTF-8: left out
  // A folder with no site-packages yields nothing, whatever PYTHONPATH holds.
  EXPECT_EQ(bridge::venv_search_path(tmp / "nothing", "/x"), std::nullopt);

  struct Case {
    std::string_view path, dir;
    bool within;
  };
  // Containment is per path component: /venv2 is not inside /venv, a trailing slash on the folder
  // is allowed, / contains every absolute path, and a relative path is never inside.
  for (const Case& c : std::vector<Case>{{"/venv/lib/site-packages", "/venv", true},
                                         {"/venv", "/venv", true},
                                         {"/venv/lib", "/venv/", true},
                                         {"/venv2/lib/site-packages", "/venv", false},
                                         {"/ve", "/venv", false},
                                         {"/anything", "/", true},
                                         {"venv/lib", "/venv", false}}) {
    EXPECT_EQ(bridge::path_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
  }
}

// ---- fresh processes ----

struct Child {
  // -1 when the spawn failed or the child did not exit normally.
  int status = -1;
  std::string out, err;
};

// Runs a probe with environment changes (none: unset), its output to a pipe or a file.
Child run_probe(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                bool to_file = false) {
  TempDir tmp;
  std::vector<std::string> envs;
  // Drops every variable the caller names; those with a value are added again below, so a nullopt
  // unsets the variable.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& [k, v] : env) replaced = replaced || key == k;
    if (!replaced) envs.emplace_back(kv);
  }
  for (auto& [k, v] : env) {
    if (v) envs.push_back(k + "=" + *v);
  }
  // Run under timeout 120 so a probe that hangs is stopped and the test ends.
  std::vector<std::string> argv{"/usr/bin/timeout", "120", program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC means the child's only copy of the write end is the one duplicated onto its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::string out_file = tmp / "out", err_file = tmp / "err";
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  // Standard input is /dev/null, so a probe waiting for input sees end of file at once.
  posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
  if (to_file) {
    // In file mode the pipe is not given to the child, so the read below meets end of file at once
    // and the output comes from the file after the wait.
    posix_spawn_file_actions_addopen(&acts, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else {
    posix_spawn_file_actions_adddup2(&acts, fds[1], 1);
  }
  // stderr always goes to a file, so a probe writing much to it cannot block on a full pipe.
  posix_spawn_file_actions_addopen(&acts, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &acts, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&acts);
  // The parent's write end is closed so the read loop sees end of file once no process holds the
  // child's end.
  close(fds[1]);
  Child c;
  if (rc != 0) {
    close(fds[0]);
    return c;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) c.out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal yields -1, the same as a failed spawn.
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (to_file) c.out = slurp(out_file);
  c.err = slurp(err_file);
  return c;
}

// Returns every value whose line reads key, a tab, then the value; requiring the tab keeps "path"
// from matching a longer key such as "pathx". A final line without a newline is still read.
std::vector<std::string> values_of(const std::string& out, std::string_view key) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string_view line(out.data() + at, (nl == std::string::npos ? out.size() : nl) - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '\t') {
      found.emplace_back(line.substr(key.size() + 1));
    }
  }
  return found;
}

TEST(BridgeProcess, StartsWithAVirtualEnvironment) {
  TempDir tmp;
  std::string venv = tmp / "venv", sp = tmp / "venv/lib/python3.10/site-packages";
  std::string sibling_sp = tmp / "venv2/lib/python3.10/site-packages";
  std::string other = tmp / "other";
  fs::create_directories(sp);
  fs::create_directories(sibling_sp);
  fs::create_directories(other + "/lib/python3.10/site-packages");
  fs::create_directories(tmp / "venv/bin");
  // A module found only in the environment's site-packages, to show the environment is really
  // searched.
  std::ofstream(sp + "/venvmod.py") << "where = 'in the venv'\n";
  // An empty file suffices as the environment's python; it is only reported as sys.executable and
  // never run.
  std::ofstream(tmp / "venv/bin/python") << "";

  // A sibling directory whose name starts like the environment's is not inside it; a
  // second start with another environment changes nothing.
  Child c = run_probe(KELDA_BRIDGE_PROBE, {KELDA_PY_MODULE, "venv", venv, other},
                      {{"PYTHONPATH", sibling_sp + ":/x"}, {"PYTHONHOME", std::nullopt}});
  ASSERT_EQ(c.status, 0) << c.err;
  std::vector<std::string> paths = values_of(c.out, "path");
  ASSERT_FALSE(paths.empty()) << c.out;
  EXPECT_EQ(paths[0], sp);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/x"), paths.end()) << c.out;
  for (const std::string& p : paths) {
    if (p.find("site-packages") != std::string::npos) {
      // Every site-packages entry must lie inside the environment, which shuts out the sibling's
      // from PYTHONPATH.
      EXPECT_TRUE(bridge::path_within(p, venv)) << p;
    }
  }
  EXPECT_EQ(values_of(c.out, "executable"), std::vector<std::string>{venv + "/bin/python"});
  EXPECT_EQ(values_of(c.out, "base_executable"), std::vector<std::string>{venv + "/bin/python"});
  EXPECT_EQ(values_of(c.out, "venvmod"), std::vector<std::string>{"in the venv"});
  // The environment child processes inherit: the user's own PYTHONPATH, no PYTHONHOME.
  EXPECT_EQ(values_of(c.out, "PYTHONPATH"), std::vector<std::string>{sibling_sp + ":/x"});
  EXPECT_EQ(values_of(c.out, "PYTHONHOME"), std::vector<std::string>{"(unset)"});
  EXPECT_EQ(values_of(c.out, "PYTHONUTF8"), std::vector<std::string>{"1"});
  EXPECT_EQ(values_of(c.out, "PYTHONIOENCODING"), std::vector<std::string>{"utf-8"});

  // Without an environment, a preset home and search path are the user's and are used.
  Child plain = run_probe(KELDA_BRIDGE_PROBE, {KELDA_PY_MODULE, "venv"},
                          {{"PYTHONPATH", "/y"}, {"PYTHONHOME", KELDA_PY_PREFIX}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> plain_paths = values_of(plain.out, "path");
  ASSERT_FALSE(plain_paths.empty()) << plain.out;
  // With no environment the user's PYTHONPATH entry comes first and the preset home's own
  // site-packages is on the path too.
  EXPECT_EQ(plain_paths[0], "/y");
  EXPECT_NE(std::find(plain_paths.begin(), plain_paths.end(),
                      KELDA_PY_PREFIX "/lib/python3.10/site-packages"),
            plain_paths.end());
  EXPECT_EQ(values_of(plain.out, "PYTHONHOME"), std::vector<std::string>{KELDA_PY_PREFIX});
}

TEST(BridgeProcess, KeepsOutputInOrderAndEndsWithAPythonThreadRunning) {
  // Run once into a pipe and once into a file, since buffering can differ between the two.
  for (bool to_file : {false, true}) {
    Child c = run_probe(KELDA_BRIDGE_PROBE, {KELDA_PY_MODULE, "output"},
                        {{"PYTHONPATH", KELDA_PY_FIXTURES}}, to_file);
    EXPECT_EQ(c.status, 0) << c.err;
    // Python's and kelda's writes must appear in call order; print with end="" leaves "py 5" on
    // the line "|kelda 6" completes, and the thread left running must not keep the process from
    // exiting 0.
    EXPECT_EQ(c.out, "py 1\nkelda 2\npy 3\nkelda 4\npy 5|kelda 6\npy 7\nkelda 8\n")
        << (to_file ? "to a file" : "to a pipe");
  }
}

TEST(BridgeProcess, FindsTheModuleInTheInstalledLayout) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  // A copy in a fresh bin folder, with "-" telling the probe to look for the module relative to
  // its own location.
  fs::copy_file(KELDA_BRIDGE_PROBE, tmp / "bin/bridge_probe");
  Child missing = run_probe(tmp / "bin/bridge_probe", {"-", "venv"}, {});
  EXPECT_EQ(missing.status, 2);
  // With neither candidate present, the message lists both paths in search order and the probe
  // exits 2 through die.
  EXPECT_EQ(missing.err, "bridge_probe: cannot load the python bridge: kelda_py.so not found at " +
                             tmp / "bin/../lib/kelda/kelda_py.so or " + tmp / "bin/kelda_py.so\n");

  fs::create_directories(tmp / "lib/kelda");
  // A symlink in the install layout's lib/kelda folder is enough for the probe to find the module.
  fs::create_symlink(KELDA_PY_MODULE, tmp / "lib/kelda/kelda_py.so");
  Child found =
      run_probe(tmp / "bin/bridge_probe", {"-", "venv"}, {{"LD_LIBRARY_PATH", std::nullopt}});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(values_of(found.out, "PYTHONUTF8"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kelda
