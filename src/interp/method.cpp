// Methods of strings, lists and maps, the routing of module and handle methods, and
// iteration over lists and maps.
#include <fmt/format.h>

#include <algorithm>

#include "interp/interp.h"
#include "interp/modules.h"
#include "interp/names.h"
#include "lang/strtext.h"

namespace kelda {
namespace {

// Wraps each piece as a str value, in order, in a plain list; an empty input gives an empty list.
Value str_list(const std::vector<std::string_view>& pieces) {
  std::vector<Value> items;
  items.reserve(pieces.size());
  for (std::string_view p : pieces) items.push_back(Value::str(p));
  return Value::plain_list(std::move(items));
}

// Stable merge sort that only asks `less`, so it stays well defined for comparisons that
// are not a strict weak order (a NaN is neither less nor greater than anything).
template <typename T, typename Less>
void merge_sort(std::vector<T>& xs, Less less) {
  // Bottom-up: each pass merges neighbouring sorted runs of `width` into tmp, then width doubles.
  // For 5 elements, width 1 merges (0,1) and (2,3) and leaves 4 alone, width 2 merges [0,2) with
  // [2,4), width 4 merges [0,4) with [4,5), and width 8 stops the loop. Sizes 0 and 1 never enter
  // it.
  std::vector<T> tmp(xs.size());
  for (size_t width = 1; width < xs.size(); width *= 2) {
    for (size_t lo = 0; lo < xs.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, xs.size());
      size_t hi = std::min(lo + 2 * width, xs.size());
      // The right element is taken only when it is strictly less than the left one, so equal or
      // unordered pairs keep the left one first; that is what makes the sort stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(xs[j], xs[i]) ? xs[j++] : xs[i++];
      while (i < mid) tmp[k++] = xs[i++];
      while (j < hi) tmp[k++] = xs[j++];
    }
    // Every index is written in each pass, so after the swap xs holds the merged runs and tmp's
    // stale contents are fully overwritten by the next pass.
    xs.swap(tmp);
  }
}

}  // namespace

Ev Interp::eval_method_call(const MethodCall& m, const Value* given) {
  const Names& n = names();
  ArgList args;
  Ev abrupt;
  Ev r;
  // A caller that already evaluated the receiver passes it here, and the receiver expression is
  // not evaluated again.
  if (given != nullptr) {
    r.v = *given;
  } else if (const auto* recv = std::get_if<Name>(&m.receiver->kind);
             recv != nullptr && recv->name == n.error && lookup(*recv) == nullptr) {
    // `error.x(...)` reaches the built-in only when no binding named error is in scope; a variable
    // of that name takes the ordinary path below.
    if (!eval_args(m.args, args, abrupt)) return abrupt;
    return error_builtin(m.method, args.span());
  } else {
    // The receiver is evaluated before the arguments, so a receiver that ends abruptly stops
    // before any argument runs.
    r = eval_below(*m.receiver);
    if (!r.ok()) return r;
  }
  if (!eval_args(m.args, args, abrupt)) return abrupt;
  if (r.v.is(ValueKind::Py)) {
    // With nothing left to evaluate between looking the method up and calling it, the
    // two are one operation.
    if (m.named_args.empty()) return py_result(py().call_method(r.v, m.method, args.span(), {}));
    // With named arguments, the attribute is fetched first and then called through py_call, which
    // takes them.
    Ev method = py_result(py().getattr(r.v, m.method));
    if (!method.ok()) return method;
    return py_call(method.v, args.span(), m.named_args);
  }
  // Past this point every receiver is a native value, and none of those accepts named arguments.
  if (!m.named_args.empty()) return fault("named arguments are only for python calls");
  if (r.v.is(ValueKind::Module)) return module_call(r.v.module_name(), m.method, args.span());
  // An empty list has no first element to show its type, so list_method would sum it as int 0;
  // when facts_ says this call sums floats, the answer is 0.0 instead.
  if (m.method == n.sum && r.v.is(ValueKind::List) && r.v.items().empty() && facts_ != nullptr &&
      facts_->float_sum(m)) {
    return Ev::val(Value::flt(0.0));  // the element type, not a value, says float
  }
  return method_call(r.v, m.method, args.span());
}

Ev Interp::method_call(const Value& recv, Symbol name, std::span<Value> args) {
  switch (recv.kind()) {
    case ValueKind::Str: return str_method(recv, name, args);
    case ValueKind::List: return list_method(recv, name, args);
    case ValueKind::Map: return map_method(recv, name, args);
    case ValueKind::Module: return module_call(recv.module_name(), name, args);
    case ValueKind::Handle:
      end_py_lease();  // a handle's method may block
      return call_handle_method(*this, recv, name, args);
    // Kinds with no methods are all named here and fall through to the fault below.
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Struct:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Tuple:
    case ValueKind::Unit: break;
  }
  return fault(fmt::format("no method {} on this value", name));
}

Ev Interp::str_method(const Value& recv, Symbol name, std::span<Value> args) {
  namespace st = strtext;
  const Names& n = names();
  std::string_view s = recv.str_view();
  // Reads the argument `from_end` places from the end, so extra leading arguments are ignored. For
  // replace("a", "b"), `from` is args[size-2] and `to` is args[size-1].
  auto str_arg = [&](size_t from_end, std::string_view& out) {
    if (args.size() < from_end || !args[args.size() - from_end].is(ValueKind::Str)) return false;
    out = args[args.size() - from_end].str_view();
    return true;
  };
  auto needs_str = [&] { return fault(fmt::format("{} needs a str argument", name)); };
  std::string_view a;
  // These six take no arguments and ignore any that are given.
  if (name == n.trim) return Ev::val(Value::str(st::trim(s)));
  if (name == n.lines) return Ev::val(str_list(st::lines(s)));
  if (name == n.chars) return Ev::val(str_list(st::chars(s)));
  if (name == n.fields) return Ev::val(str_list(st::fields(s)));
  if (name == n.to_upper) return Ev::val(Value::str(st::to_upper(s)));
  if (name == n.to_lower) return Ev::val(Value::str(st::to_lower(s)));
  if (name == n.split) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(str_list(st::split(s, a)));
  }
  if (name == n.index) {
    if (!str_arg(1, a)) return needs_str();
    auto i = st::index(s, a);
    // A missing substring gives none rather than a sentinel index.
    return Ev::val(i ? Value::integer(static_cast<int64_t>(*i)) : Value::none());
  }
  if (name == n.repeat) {
    if (args.empty() || !args.back().is(ValueKind::Int))
      return fault("repeat needs an int argument");
    auto r = st::repeat(s, args.back().as_int());
    if (!r) {
      switch (r.error()) {
        case st::RepeatError::NegativeCount: return fault("repeat needs a nonnegative count");
        case st::RepeatError::TooLarge: return fault("repeat result too large");
      }
    }
    return Ev::val(Value::str(*r));
  }
  if (name == n.replace) {
    std::string_view from, to;
    if (!str_arg(2, from) || !str_arg(1, to)) return needs_str();
    return Ev::val(Value::str(st::replace(s, from, to)));
  }
  if (name == n.contains) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(Value::boolean(st::contains(s, a)));
  }
  if (name == n.has_prefix) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(Value::boolean(st::has_prefix(s, a)));
  }
  if (name == n.has_suffix) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(Value::boolean(st::has_suffix(s, a)));
  }
  if (name == n.trim_prefix) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(Value::str(st::trim_prefix(s, a)));
  }
  if (name == n.trim_suffix) {
    if (!str_arg(1, a)) return needs_str();
    return Ev::val(Value::str(st::trim_suffix(s, a)));
  }
  return fault(fmt::format("str has no method {}", name));
}

Ev Interp::list_method(const Value& recv, Symbol name, std::span<Value> args) {
  const Names& n = names();
  const std::vector<Value>& items = recv.items();
  // Methods that call back into the program work on a snapshot of the elements.
  if (name == n.map || name == n.each || name == n.filter) {
    if (args.empty()) return fault(fmt::format("{} needs a function", name));
    Value f = args.back();
    std::vector<Value> snap = items;
    std::vector<Value> out;
    for (Value& x : snap) {
      // filter still needs x afterwards to keep it, so it passes a copy; map and each can move the
      // snapshot element into the call.
      Value arg = name == n.filter ? x : std::move(x);
      Ev r = call_value(f, std::span<Value>(&arg, 1));
      // An abrupt result from the callback ends the method at once, and the partial output is
      // dropped.
      if (!r.ok()) return r;
      if (name == n.map) {
        out.push_back(std::move(r.v));
      } else if (name == n.filter && r.v.is_true()) {
        out.push_back(std::move(x));
      }
    }
    if (name == n.each) return Ev::val(Value());
    return Ev::val(Value::list(std::move(out)));
  }
  if (name == n.sum) {
    // The first element chooses float or int mode, and an empty list is int 0. In [1, 2.0] the
    // second element does not match int mode and faults, so mixed lists never sum.
    bool floats = !items.empty() && items[0].is(ValueKind::Float);
    int64_t isum = 0;
    // -0.0 is the identity of IEEE addition; starting from +0.0 would turn a sum of
    // negative zeros positive.
    double fsum = -0.0;
    for (const Value& x : items) {
      if (floats && x.is(ValueKind::Float)) {
        fsum += x.as_float();
      } else if (!floats && x.is(ValueKind::Int)) {
        // Int sums that leave int64 fault instead of wrapping.
        if (__builtin_add_overflow(isum, x.as_int(), &isum)) return fault("integer overflow");
      } else {
        return fault("sum needs numbers");
      }
    }
    return Ev::val(floats ? Value::flt(fsum) : Value::integer(isum));
  }
  if (name == n.join) {
    // The separator is the last argument, and every element must be a str. For ["a","b"] with "-"
    // the result is "a-b", and an empty list gives "".
    if (args.empty() || !args.back().is(ValueKind::Str)) return fault("join needs a str separator");
    std::string_view sep = args.back().str_view();
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is(ValueKind::Str)) return fault("join needs []str");
      if (i > 0) out += sep;
      out += items[i].str_view();
    }
    return Ev::val(Value::str(out));
  }
  if (name == n.contains) {
    if (args.empty()) return fault("contains needs a value");
    const Value& want = args.back();
    for (const Value& x : items) {
      // A comparison that nests too deeply, or runs into a cycle, faults instead of counting as
      // unequal.
      Equality eq = eq_value(x, want, 0);
      if (eq == Equality::TooDeep) return fault("value too deep or cyclic");
      if (eq == Equality::True) return Ev::val(Value::boolean(true));
    }
    return Ev::val(Value::boolean(false));
  }
  if (name == n.sorted) {
    std::vector<Value> out = items;
    // Lists shorter than two are returned as copies with no kind check.
    if (out.size() < 2) return Ev::val(Value::list(std::move(out)));
    ValueKind k = out[0].kind();
    // All elements must share one kind, so a mix of int and float faults.
    bool comparable = k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Str;
    for (const Value& x : out) comparable = comparable && x.kind() == k;
    if (!comparable) return fault("sorted needs comparable elements");
    if (k == ValueKind::Int) {
      std::stable_sort(out.begin(), out.end(),
                       [](const Value& a, const Value& b) { return a.as_int() < b.as_int(); });
    } else if (k == ValueKind::Str) {
      std::stable_sort(out.begin(), out.end(),
                       [](const Value& a, const Value& b) { return a.str_view() < b.str_view(); });
    } else {
      // Floats use merge_sort, because NaN breaks the strict weak order that std::stable_sort
      // requires.
      merge_sort(out, [](const Value& a, const Value& b) { return a.as_float() < b.as_float(); });
    }
    return Ev::val(Value::list(std::move(out)));
  }
  // An insertion sort that calls the program's function: each element goes before the first placed
  // element for which less(x, placed) is true, and otherwise at the end. With a<b on [3,1,2]: [3],
  // then 1<3 gives [1,3], then 2<1 false and 2<3 true give [1,2,3]. Equal elements stay in input
  // order.
  if (name == n.sorted_by) {
    if (args.empty()) return fault("sorted_by needs a function");
    Value less = args.back();
    std::vector<Value> snap = items;
    std::vector<Value> placed;
    placed.reserve(snap.size());
    for (Value& x : snap) {
      size_t at = placed.size();
      for (size_t j = 0; j < placed.size(); ++j) {
        Value pair[2] = {x, placed[j]};
        Ev r = call_value(less, pair);
        if (!r.ok()) return r;
        if (r.v.is_true()) {
          at = j;
          break;
        }
      }
      placed.insert(placed.begin() + static_cast<ptrdiff_t>(at), std::move(x));
    }
    return Ev::val(Value::list(std::move(placed)));
  }
  return fault(fmt::format("list has no method {}", name));
}

Ev Interp::map_method(const Value& recv, Symbol name, std::span<Value> args) {
  const Names& n = names();
  // The table is reached through the receiver and is not a copy, so delete changes the map every
  // reference to it sees.
  OrderedMap& table = recv.map_table();
  // keys and values follow the table's own order and accept no arguments; with arguments they fall
  // to the fault.
  if (args.empty() && name == n.keys) {
    std::vector<Value> out;
    out.reserve(table.size());
    table.each([&](const MapKey& k, const Value&) { out.push_back(k.to_value()); });
    return Ev::val(Value::list(std::move(out)));
  }
  if (args.empty() && name == n.values) {
    std::vector<Value> out;
    out.reserve(table.size());
    table.each([&](const MapKey&, const Value& v) { out.push_back(v); });
    return Ev::val(Value::list(std::move(out)));
  }
  if (!args.empty() && (name == n.has || name == n.delete_)) {
    // has and delete use the last argument as the key; a value that cannot be a key faults.
    auto key = MapKey::from_value(args.back());
    if (!key) return fault("bad map key");
    if (name == n.has) return Ev::val(Value::boolean(table.find(*key) != nullptr));
    table.erase(*key);
    return Ev::val(Value());
  }
  return fault(fmt::format("map has no method {}", name));
}

// ---- ranges ----

// The loops run on a snapshot of the list's elements or the map's keys; the caller
// drops the loop's variables when the loop ends.
Flow Interp::list_range(const ForRange& s, const StmtSlots& slots, const Value& list) {
  Value hold = list;
  const std::vector<Value>& items = hold.items();
  for (size_t i = 0; i < items.size(); ++i) {
    // The first variable gets the index, and the second gets the element only when the loop names
    // two variables.
    Value vals[2] = {Value::integer(static_cast<int64_t>(i)),
                     s.names.size() > 1 ? items[i] : Value()};
    Flow f = run_iteration(s, slots, vals);
    if (f == Flow::Normal || f == Flow::Continue) continue;
    // break ends only this loop, while any other flow, such as a return, passes up unchanged.
    return f == Flow::Break ? Flow::Normal : f;
  }
  return Flow::Normal;
}

Flow Interp::map_range(const ForRange& s, const StmtSlots& slots, const Value& map) {
  Value hold = map;
  OrderedMap& table = hold.map_table();
  // Keys are gathered before the body runs, so keys added during the loop are not visited.
  std::vector<MapKey> keys;
  keys.reserve(table.size());
  table.each([&](const MapKey& k, const Value&) { keys.push_back(k); });
  for (MapKey& k : keys) {
    // Each key is looked up again, so a value changed by an earlier iteration is seen as it is
    // now.
    const Value* v = table.find(k);
    if (v == nullptr) continue;  // deleted by an earlier iteration
    Value vals[2] = {k.to_value(), s.names.size() > 1 ? *v : Value()};
    Flow f = run_iteration(s, slots, vals);
    if (f == Flow::Normal || f == Flow::Continue) continue;
    return f == Flow::Break ? Flow::Normal : f;
  }
  return Flow::Normal;
}

}  // namespace kelda
