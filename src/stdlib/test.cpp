// The test module: assertions for test functions. A failed expectation is an error value
// stamped with the caller's position, so a test propagates it with `check` and the
// runner prints where it failed; only misuse faults. skip makes the error the runner
// reads as "skipped". eq and neq take two values of any types.
#include <fmt/format.h>

#include "stdlib/table.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "test";

// An assertion's error: unlike other library errors it carries the caller's position.
Value failed(Interp& in, std::string msg, std::string pytype = {}) {
  ErrVal e;
  e.msg = std::move(msg);
  e.pytype = std::move(pytype);
  e.origin = in.origin();
  return Value::err(std::move(e));
}

template <bool kWantEqual>
Ev compare(Interp& in, Symbol m, std::span<Value> args) {
  if (args.size() != 2) return bad_arguments(in, kModule, m);
  const Value& got = args[0];
  const Value& want = args[1];
  Equality eq = eq_value(got, want, 0);
  switch (eq) {
    case Equality::TooDeep: return in.fault("value too deep or cyclic");
    case Equality::True:
      if (kWantEqual) return Ev::val(Value::none());
      return Ev::val(failed(in, fmt::format("both sides equal {}", render(got))));
    case Equality::False:
      if (!kWantEqual) return Ev::val(Value::none());
      return Ev::val(failed(in, fmt::format("expected {}, got {}", render(want), render(got))));
  }
  return Ev::val(Value::none());
}

Ev err(Interp& in, Symbol m, std::span<Value> args) {
  if (args.size() != 1) return bad_arguments(in, kModule, m);
  if (args[0].is(ValueKind::Err)) return Ev::val(Value::none());
  if (args[0].is(ValueKind::None)) return Ev::val(failed(in, "expected an error, got none"));
  return in.fault("test.err needs an error?");
}

Ev skip(Interp& in, Symbol m, std::span<Value> args) {
  if (args.size() != 1 || !args[0].is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  return Ev::val(failed(in, std::string(args[0].str_view()), "test.skip"));
}

}  // namespace

ModuleTable test_table() {
  Type eo = err_opt();
  return {
      kModule,
      {
          shaped("eq", CheckShape::AnyTwo, 2, compare<true>),
          shaped("neq", CheckShape::AnyTwo, 2, compare<false>),
          func("err", {eo}, {eo}, err),
          func("skip", {ty_str()}, {eo}, skip),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
