// The math module: numeric functions over ints and floats (never mixed) and the
// constants e and pi. Every result is a plain value; domain errors follow IEEE.
#include <cmath>
#include <cstdint>
#include <limits>

#include "stdlib/table.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "math";

// True only when there are exactly `n` arguments and every one is of kind `k`, so a mixed call
// such as min(1, 2.0) passes neither the int nor the float check and ends in bad_arguments.
bool all_of(std::span<const Value> args, size_t n, ValueKind k) {
  if (args.size() != n) return false;
  for (const Value& a : args) {
    if (!a.is(k)) return false;
  }
  return true;
}

// A float rounded to an int, saturating at the ends of the range; NaN gives 0.
int64_t saturate(double d) {
  // 9223372036854775808.0 is 2^63, one past the largest int64, so anything at or above it clamps
  // to max (1e19 gives INT64_MAX); -2^63 is itself the minimum and casts exactly, which is why the
  // lower test is strict.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

double pick(double a, double b, bool want_min) {
  // A NaN argument is ignored in favour of the other one, so pick(NaN, 3.0, true) is 3.0; on a tie
  // both branches return `a`, so min(0.0, -0.0) gives 0.0.
  if (std::isnan(a)) return b;  // NaN only when both are
  if (std::isnan(b)) return a;
  if (want_min) return b < a ? b : a;
  return a < b ? b : a;
}

Ev abs_(Interp& in, Symbol m, std::span<Value> args) {
  if (all_of(args, 1, ValueKind::Int)) {
    int64_t x = args[0].as_int();
    // The negation of the minimum int64 has no int64 value, so this case faults rather than
    // wrapping back to the same negative number.
    if (x == std::numeric_limits<int64_t>::min()) return in.fault("integer overflow");
    return Ev::val(Value::integer(x < 0 ? -x : x));
  }
  if (all_of(args, 1, ValueKind::Float)) return Ev::val(Value::flt(std::fabs(args[0].as_float())));
  return bad_arguments(in, kModule, m);
}

template <bool kMin>
Ev min_max(Interp& in, Symbol m, std::span<Value> args) {
  // Ints are compared exactly with std::min and std::max; the NaN rule in pick applies only to the
  // float path below.
  if (all_of(args, 2, ValueKind::Int)) {
    int64_t a = args[0].as_int(), b = args[1].as_int();
    return Ev::val(Value::integer(kMin ? std::min(a, b) : std::max(a, b)));
  }
  if (all_of(args, 2, ValueKind::Float)) {
    return Ev::val(Value::flt(pick(args[0].as_float(), args[1].as_float(), kMin)));
  }
  return bad_arguments(in, kModule, m);
}

// One float in, one float out.
template <auto F>
Ev float_fn(Interp& in, Symbol m, std::span<Value> args) {
  if (!all_of(args, 1, ValueKind::Float)) return bad_arguments(in, kModule, m);
  return Ev::val(Value::flt(F(args[0].as_float())));
}

// One float in, rounded by F, one int out.
template <auto F>
Ev rounding(Interp& in, Symbol m, std::span<Value> args) {
  if (!all_of(args, 1, ValueKind::Float)) return bad_arguments(in, kModule, m);
  // F rounds in floating point before the conversion, so round(2.5) is 3.0 then 3 (std::round
  // rounds halves away from zero), and floor(-1e30) saturates to INT64_MIN.
  return Ev::val(Value::integer(saturate(F(args[0].as_float()))));
}

// Two floats in, one float out.
template <auto F>
Ev float_fn2(Interp& in, Symbol m, std::span<Value> args) {
  if (!all_of(args, 2, ValueKind::Float)) return bad_arguments(in, kModule, m);
  return Ev::val(Value::flt(F(args[0].as_float(), args[1].as_float())));
}

}  // namespace

ModuleTable math_table() {
  Type i = ty_int(), f = ty_float();
  // abs, min and max are declared by shape with their arity, matching the runtime dispatch on int
  // or float; log takes its base first, so log(2.0, 8.0) computes ln 8 / ln 2, which is 3.
  return {
      kModule,
      {
          constant("e", f, Value::flt(2.718281828459045)),
          constant("pi", f, Value::flt(3.141592653589793)),
          shaped("abs", CheckShape::NumSame, 1, abs_),
          shaped("min", CheckShape::NumSame, 2, min_max<true>),
          shaped("max", CheckShape::NumSame, 2, min_max<false>),
          func("sqrt", {f}, {f}, float_fn<[](double x) { return std::sqrt(x); }>),
          func("exp", {f}, {f}, float_fn<[](double x) { return std::exp(x); }>),
          func("ln", {f}, {f}, float_fn<[](double x) { return std::log(x); }>),
          func("sin", {f}, {f}, float_fn<[](double x) { return std::sin(x); }>),
          func("cos", {f}, {f}, float_fn<[](double x) { return std::cos(x); }>),
          func("tan", {f}, {f}, float_fn<[](double x) { return std::tan(x); }>),
          func("pow", {f, f}, {f}, float_fn2<[](double x, double y) { return std::pow(x, y); }>),
          func("log", {f, f}, {f},
               float_fn2<[](double b, double x) { return std::log(x) / std::log(b); }>),
          func("floor", {f}, {i}, rounding<[](double x) { return std::floor(x); }>),
          func("ceil", {f}, {i}, rounding<[](double x) { return std::ceil(x); }>),
          func("round", {f}, {i}, rounding<[](double x) { return std::round(x); }>),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
