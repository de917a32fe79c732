// Cost of one bridge operation, as a kelda loop over Python objects pays it: attribute
// reads, calls with two int arguments, method calls, indexing, iteration steps and
// conversions back, on the thread that started the runtime and on a fresh thread; and
// the GIL round trip every operation pays, as an operation with next to no work (the
// truth of a list). Prints the best of five times per operation in nanoseconds, and the
// time to load the module and start Python.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "interp/py_api.h"

namespace {

using kelda::PyApi;
using kelda::Symbol;
using kelda::Value;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 200000;

double best_ns_per_op(const std::function<void()>& body) {
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kOps; ++i) body();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kOps;
    best = std::min(best, ns);
  }
  return best;
}

void measure(const PyApi& py, const char* where) {
  Value op = *py.import_module("operator");
  Value add = *py.getattr(op, Symbol("add"));
  Value list = *py.to_py_handle(Value::list({Value::integer(1), Value::integer(2)}));
  Value one = *py.to_py_handle(Value::integer(1));
  std::vector<Value> args{Value::integer(2), Value::integer(3)};
  kelda::ConvTarget to_int{kelda::ConvTarget::Shape::Scalar, kelda::PyScalar::Int, {}};
  Value counter =
      *py.iter(*py.call(*py.getattr(*py.import_module("itertools"), Symbol("count")), {}, {}));
  Value a_list = *py.to_py_handle(Value::list({Value::integer(1)}));
  std::vector<Value> one_arg{Value::integer(7)};
  fmt::print("{}:\n", where);
  fmt::print("  GIL round trip {:6.0f} ns  (bool of a list)\n",
             best_ns_per_op([&] { (void)py.scalar(kelda::PyScalar::Bool, a_list); }));
  fmt::print("  getattr        {:6.0f} ns\n",
             best_ns_per_op([&] { (void)py.getattr(op, Symbol("add")); }));
  fmt::print("  call add(2, 3) {:6.0f} ns\n",
             best_ns_per_op([&] { (void)py.call(add, args, {}); }));
  fmt::print("  index          {:6.0f} ns\n",
             best_ns_per_op([&] { (void)py.index(list, Value::integer(1)); }));
  fmt::print("  next           {:6.0f} ns\n", best_ns_per_op([&] { (void)py.next(counter); }));
  fmt::print("  list.count(7)  {:6.0f} ns  (method call)\n",
             best_ns_per_op([&] { (void)py.call_method(a_list, Symbol("count"), one_arg, {}); }));
  fmt::print("  int(x)         {:6.0f} ns  (read ahead, no GIL)\n",
             best_ns_per_op([&] { (void)py.extract(to_int, one); }));
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  auto loaded = kelda::load_py_api(KELDA_PY_MODULE);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const PyApi& py = **loaded;
  auto t1 = Clock::now();
  py.init(std::nullopt);
  auto t2 = Clock::now();
  fmt::print("load module {:.1f} ms, start python {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(t1 - t0).count(),
             std::chrono::duration<double, std::milli>(t2 - t1).count());
  measure(py, "thread that started python");
  std::thread([&] { measure(py, "another thread"); }).join();
}
