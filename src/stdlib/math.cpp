#include "stdlib/math.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelda::stdlib {
namespace {

bool all_of(const std::span<Value> args, size_t n, Kind k) {
  if (args.size() != n) return false;
  for (const Value& a : args) {
    if (!a.is(k)) return false;
  }
  return true;
}

// A float rounded to an int, saturating at the ends of the range; NaN gives 0.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

double pick(double a, double b, bool want_min) {
  if (std::isnan(a)) return b;  // NaN only when both are
  if (std::isnan(b)) return a;
  if (want_min) return b < a ? b : a;
  return a < b ? b : a;
}

}  // namespace

Ev math_call(Interp& in, Symbol member, std::span<Value> args) {
  std::string_view m = member.view();
  bool ints1 = all_of(args, 1, Kind::Int), ints2 = all_of(args, 2, Kind::Int);
  bool floats1 = all_of(args, 1, Kind::Float), floats2 = all_of(args, 2, Kind::Float);
  if (m == "abs" && ints1) {
    int64_t x = args[0].as_int();
    if (x == std::numeric_limits<int64_t>::min()) return in.fault("integer overflow");
    return Ev::val(Value::integer(x < 0 ? -x : x));
  }
  if (m == "abs" && floats1) return Ev::val(Value::flt(std::fabs(args[0].as_float())));
  if ((m == "min" || m == "max") && ints2) {
    int64_t a = args[0].as_int(), b = args[1].as_int();
    return Ev::val(Value::integer(m == "min" ? std::min(a, b) : std::max(a, b)));
  }
  if ((m == "min" || m == "max") && floats2) {
    return Ev::val(Value::flt(pick(args[0].as_float(), args[1].as_float(), m == "min")));
  }
  if (floats1) {
    double x = args[0].as_float();
    if (m == "sqrt") return Ev::val(Value::flt(std::sqrt(x)));
    if (m == "exp") return Ev::val(Value::flt(std::exp(x)));
    if (m == "ln") return Ev::val(Value::flt(std::log(x)));
    if (m == "sin") return Ev::val(Value::flt(std::sin(x)));
    if (m == "cos") return Ev::val(Value::flt(std::cos(x)));
    if (m == "tan") return Ev::val(Value::flt(std::tan(x)));
    if (m == "floor") return Ev::val(Value::integer(saturate(std::floor(x))));
    if (m == "ceil") return Ev::val(Value::integer(saturate(std::ceil(x))));
    if (m == "round") return Ev::val(Value::integer(saturate(std::round(x))));
  }
  if (floats2) {
    double a = args[0].as_float(), b = args[1].as_float();
    if (m == "pow") return Ev::val(Value::flt(std::pow(a, b)));
    if (m == "log") return Ev::val(Value::flt(std::log(b) / std::log(a)));
  }
  return in.fault(fmt::format("math.{}: bad arguments", m));
}

Ev math_constant(Interp& in, Symbol member) {
  if (member == "e") return Ev::val(Value::flt(2.718281828459045));
  if (member == "pi") return Ev::val(Value::flt(3.141592653589793));
  return in.fault(fmt::format("math.{} is not implemented yet", member));
}

}  // namespace kelda::stdlib
