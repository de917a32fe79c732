// Python values in the interpreter: imports, calls, conversions, the zero value, range
// loops, `with` and assignment into Python objects. Each reaches the bridge's table
// (interp/py_api.h); what an error value from it means is decided here. None of this
// is on a path a program without py values takes.
#include <fmt/format.h>

#include "interp/interp.h"
#include "interp/names.h"
#include "support/text.h"

namespace kelda {

// Counts down the operations left on the current GIL lease and gives the GIL back when the count
// reaches zero. It dereferences py_api() unchecked, so it may only run once the bridge has loaded.
void Interp::tick_py_lease() {
  if (--py_lease_ == 0) (**py_api()).lease(false);
}

// Hands back the table, or raises a fault carrying the load error and returns null so the caller
// can return Ev::fault(). The error is prefixed with `context` unless that is empty.
const PyApi* Interp::load_py(std::string_view context) {
  const auto& api = py_api();
  if (api) return *api;
  fault(context.empty() ? api.error() : fmt::format("{}: {}", context, api.error()));
  return nullptr;
}

// A bridge error is not a fault. It comes back as an error value, and the program decides what it
// means, while a success passes through unchanged.
Ev Interp::py_result(std::expected<Value, ErrVal> r) {
  if (r) return Ev::val(std::move(*r));
  return Ev::py_err(Value::err(stamped(std::move(r.error()))));
}

// Returns a message on failure and nullopt on success. The module is stored in the global slot
// indexed by the symbol id of `bind`.
std::optional<std::string> Interp::import_py(std::string_view path, std::string_view bind) {
  const auto& api = py_api();
  if (!api) return fmt::format("import py {}: {}", quote_str(path), api.error());
  PyResult module = (*api)->import_module(path);
  // When the bound name differs from the path, the module named by `bind` is imported after `path`
  // and is the one stored. The first import only has to succeed.
  if (module && bind != path) module = (*api)->import_module(bind);
  if (!module) return fmt::format("import py {}: {}", quote_str(path), module.error().msg);
  Symbol name(bind);
  // A symbol newer than the table grows it to at least Symbol::count(). For example, id 40 with 30
  // globals and 50 symbols gives 50 slots, so later symbols up to that count need no resize.
  if (name.id() >= globals_.size()) {
    globals_.resize(std::max<size_t>(name.id() + 1, Symbol::count()));
  }
  globals_[name.id()] = std::move(*module);
  return std::nullopt;
}

// Named arguments are evaluated in order. The first one that does not evaluate ok is returned as
// it stands, and the Python call is never made.
Ev Interp::py_call(const Value& callee, std::span<const Value> args,
                   const std::vector<NamedArg>& named) {
  std::vector<PyKwarg> kwargs;
  kwargs.reserve(named.size());
  for (const NamedArg& a : named) {
    Ev r = eval(a.value);
    if (!r.ok()) return r;
    kwargs.push_back({a.name, std::move(r.v)});
  }
  return py_result(py().call(callee, args, kwargs));
}

namespace {

// Maps a type name to the bridge's scalar kind; any other name gives none.
std::optional<PyScalar> scalar_of(Symbol name) {
  const Names& n = names();
  if (name == n.int_) return PyScalar::Int;
  if (name == n.float_) return PyScalar::Float;
  if (name == n.bool_) return PyScalar::Bool;
  if (name == n.str_) return PyScalar::Str;
  if (name == n.py) return PyScalar::Py;
  return std::nullopt;
}

}  // namespace

// The result is always a two-item tuple of value and error. On success the error is none; on
// failure the value is the target's zero value. A fault is returned as it is.
Ev Interp::py_convert(const TypeExpr& target, const Value& v) {
  Value out, err;
  Ev r = py_extract(target, v, out, err);
  if (!r.ok()) return r;
  return Ev::val(Value::tuple({std::move(out), std::move(err)}));
}

// Only the returned Ev's ok-ness matters; the results travel through `out` and `err`. A named type
// that is not a scalar becomes Unsupported, carrying its text, so the bridge's error can name it.
Ev Interp::py_extract(const TypeExpr& target, const Value& v, Value& out, Value& err) {
  ConvTarget to;
  if (const auto* tn = std::get_if<TypeName>(&target.v)) {
    auto k = scalar_of(tn->name);
    // py itself is no scalar target: a py value is already one.
    if (k && *k != PyScalar::Py) {
      to = {ConvTarget::Shape::Scalar, *k, {}};
    } else {
      to = {ConvTarget::Shape::Unsupported, PyScalar::Int, tn->name.view()};
    }
  } else if (const auto* lt = std::get_if<ListType>(&target.v)) {
    const auto* elem = std::get_if<TypeName>(&lt->elem->v);
    // A list whose element is not a plain type name, such as a list of lists, faults before the
    // bridge is reached.
    if (elem == nullptr) return fault("unsupported list conversion from py");
    // Unlike a top-level target, py is accepted as a list element kind, since scalar_of maps it
    // and nothing excludes it here.
    auto k = scalar_of(elem->name);
    if (k) {
      to = {ConvTarget::Shape::List, *k, {}};
    } else {
      to = {ConvTarget::Shape::Unsupported, PyScalar::Int, elem->name.view()};
    }
  } else {
    return fault("bad conversion target");
  }
  PyResult r = py().extract(to, v);
  if (r) {
    out = std::move(*r);
    err = Value::none();
    return Ev::val(Value());
  }
  // A failed conversion still leaves a value of the target type in `out`, its zero value. If
  // building that zero value faults, the fault wins.
  Ev z = zero(target);
  if (!z.ok()) return z;
  out = std::move(z.v);
  err = Value::err(std::move(r.error()));
  return Ev::val(Value());
}

// The zero value of py is Python's None, so it needs the bridge. The empty context leaves the load
// error unprefixed.
Ev Interp::py_zero() {
  const PyApi* api = load_py("");
  if (api == nullptr) return Ev::fault();
  return Ev::val(api->py_none());
}

// Each iteration gets a counter starting at 0 and the item, in that order. Break ends the loop as
// a normal completion, while Return and Fault go up to the caller.
Flow Interp::py_range(const ForRange& s, const StmtSlots& slots, const Value& obj) {
  const PyApi& api = py();
  PyResult it = api.iter(obj);
  if (!it) {
    fault(fmt::format("py range: {}", it.error().msg));
    return Flow::Fault;
  }
  for (int64_t i = 0;; ++i) {
    auto item = api.next(*it);
    if (!item) {
      fault(fmt::format("py range: {}", item.error().msg));
      return Flow::Fault;
    }
    // An empty optional marks the end of the iteration.
    if (!*item) return Flow::Normal;
    Value vals[2] = {Value::integer(i), std::move(**item)};
    Flow f = run_iteration(s, slots, vals);
    if (f == Flow::Normal || f == Flow::Continue) continue;
    return f == Flow::Break ? Flow::Normal : f;
  }
}

Flow Interp::py_with(const With& w, const StmtSlots& slots, const Value& cm) {
  const PyApi& api = py();
  if (PyDone entered = api.enter(cm); !entered) {
    fault(fmt::format("py with: {}", entered.error().msg));
    return Flow::Fault;
  }
  Flow f = exec_block(w.body, slots);
  if (f == Flow::Fault) {
    // The context manager still hears of the fault, so that a lock is released and a
    // file flushed; the fault itself goes on whatever __exit__ answers or raises.
    Fault pending = take_fault();
    (void)api.exit(cm, pending.msg);
    fault_ = std::move(pending);
    return Flow::Fault;
  }
  // The error the body returns, if any, is what __exit__ is told of.
  const ErrVal* err = nullptr;
  // Only a Return tells __exit__ of an error: either a bare error, or a tuple whose last item is
  // an error, as in (value, err). Normal, Break and Continue report no error.
  if (f == Flow::Return) {
    if (ret_.is(ValueKind::Err)) {
      err = &ret_.err_val();
    } else if (ret_.is(ValueKind::Tuple) && !ret_.tuple_items().empty() &&
               ret_.tuple_items().back().is(ValueKind::Err)) {
      err = &ret_.tuple_items().back().err_val();
    }
  }
  std::optional<std::string_view> msg;
  if (err != nullptr) msg = err->msg;
  auto exited = api.exit(cm, msg);
  if (!exited) {
    fault(fmt::format("py with: {}", exited.error().msg));
    return Flow::Fault;
  }
  // A true answer from __exit__ would suppress the error in Python. Since the returned error must
  // still reach the caller, that answer is a fault instead.
  if (err != nullptr && *exited) {
    fault("py with: __exit__ cannot suppress a kelda error");
    return Flow::Fault;
  }
  return f;
}

// Every step but the last is read with getattr, or with index when its field is empty, to reach
// the container. The last step is then set with setattr or setitem. For example, steps a, [k], b
// do getattr a, index k, then setattr b.
std::optional<std::string> Interp::py_assign(const Value& obj, std::span<const Step> steps,
                                             Value v) {
  if (steps.empty()) return "py assignment: empty path";
  const PyApi& api = py();
  Value at = obj;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const Step& step = steps[i];
    PyResult next = step.field.empty() ? api.index(at, step.key) : api.getattr(at, step.field);
    if (!next) return fmt::format("py assignment: {}", next.error().msg);
    at = std::move(*next);
  }
  const Step& last = steps.back();
  PyDone done = last.field.empty() ? api.setitem(at, last.key, v) : api.setattr(at, last.field, v);
  if (!done) return fmt::format("py assignment: {}", done.error().msg);
  return std::nullopt;
}

}  // namespace kelda
