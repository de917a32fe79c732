// The time module: the wall clock and the monotonic clock, calendar parts in the local
// time zone, sleeping under a context, and the duration constants (int nanoseconds).
// Owns the clock origin of time.clock: set once, by the first call, behind a once-only
// initializer.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "stdlib/ctx.h"
#include "stdlib/table.h"
#include "support/env.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "time";
constexpr int64_t kSecond = 1000000000;

Ev now(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return in.fault("time.now: system clock is before the epoch");
  int64_t ns;
  if (__builtin_mul_overflow(int64_t{ts.tv_sec}, kSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{ts.tv_nsec}, &ns)) {
    return in.fault("time.now: clock out of range");
  }
  return Ev::val(Value::integer(ns));
}

Ev clock(Interp& in, Symbol m, std::span<Value> a) {
  if (!a.empty()) return bad_arguments(in, kModule, m);
  static const int64_t origin = mono_ns();  // the first call's instant
  return Ev::val(Value::integer(add_saturating(mono_ns(), -origin)));
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Ev parts(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 1 || !a[0].is(ValueKind::Int)) return bad_arguments(in, kModule, m);
  time_t secs = static_cast<time_t>(floor_div(a[0].as_int(), kSecond));
  tm local;
  bool ok;
  {
    // The C library reads TZ itself; tzset makes it read it again, so a zone set while
    // the program runs counts.
    EnvLock env;
    tzset();
    ok = localtime_r(&secs, &local) != nullptr;
  }
  if (!ok) return in.fault("time.parts: epoch outside the civil range");
  std::vector<Value> fields = {
      Value::integer(int64_t{local.tm_year} + 1900),
      Value::integer(local.tm_mon + 1),
      Value::integer(local.tm_mday),
      Value::integer(local.tm_hour),
      Value::integer(local.tm_min),
      Value::integer(std::min(local.tm_sec, 59)),
  };
  auto v = in.make_struct("Parts", std::move(fields));
  if (!v) return in.fault("internal: struct Parts is not registered");
  return Ev::val(std::move(*v));
}

Ev sleep(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !a[1].is(ValueKind::Int)) return bad_arguments(in, kModule, m);
  int64_t wake = add_saturating(mono_ns(), std::max<int64_t>(a[1].as_int(), 0));
  while (true) {
    if (ctx_end(*c) != CtxEnd::Live) return Ev::val(ctx_err(*c));
    if (mono_ns() >= wake) return Ev::val(Value::none());
    ctx_poll(*c, {}, wake);  // returns early when the context ends
  }
}

}  // namespace

ModuleTable time_table() {
  Type i = ty_int();
  auto int_ = [] { return type_name("int"); };
  return {
      kModule,
      {
          func("now", {}, {i}, now),
          func("clock", {}, {i}, clock),
          func("sleep", {named("Ctx"), i}, {err_opt()}, sleep),
          func("parts", {i}, {named("Parts")}, parts),
          constant("nanosecond", i, Value::integer(1)),
          constant("microsecond", i, Value::integer(1000)),
          constant("millisecond", i, Value::integer(1000000)),
          constant("second", i, Value::integer(kSecond)),
          constant("minute", i, Value::integer(60 * kSecond)),
          constant("hour", i, Value::integer(3600 * kSecond)),
      },
      {{Symbol("Parts"),
        {field("year", int_()), field("month", int_()), field("day", int_()), field("hour", int_()),
         field("minute", int_()), field("second", int_())}}},
      {},
  };
}

}  // namespace kelda::stdlib
