// Calls: top-level functions, function values and closures, the builtins, the error
// module's constructors, and the free-variable walk that decides what a closure captures.
#include <fmt/format.h>

#include <algorithm>

#include "interp/interp.h"
#include "interp/modules.h"
#include "interp/names.h"
#include "lang/numtext.h"
#include "lang/printf.h"
#include "support/text.h"

namespace kelda {
namespace {

// An empty result list handed to enter for a function literal written without results, so a
// closure's frame always gets a result list to point at.
const std::vector<TypeExpr> kNoResults;

}  // namespace

// Each captured slot is moved into a new Cell the first time any literal captures it, and the slot
// is left unbound. The closure keeps a reference to that same cell, so it shares the variable with
// the frame instead of holding its own copy.
Ev Interp::eval_fn_lit(const FnLit& f) {
  const LitFrame& frame = res_->frame(f);
  auto* c = new ClosureData();
  c->lit = &f;
  Value v = Value::closure(c);
  c->captured.reserve(frame.captures.size());
  for (uint32_t at : frame.captures) {
    Slot& slot = slots_[base_ + at];
    if (!slot.cell) {
      slot.cell = Ref<Cell>::adopt(new Cell());
      slot.cell->v = std::move(slot.v);
      slot.v = Value::unbound();
    }
    c->captured.push_back(slot.cell);
  }
  if (!c->captured.empty()) gc_track(c, GcKind::Closure);  // cells: maybe holding c itself
  return Ev::val(std::move(v));
}

// ---- evaluating calls ----

bool Interp::eval_args_to_slots(const std::vector<Expr>& args, Ev& abrupt) {
  // Each argument is evaluated left to right straight onto the top of slots_, where it becomes one
  // of the callee's first slots. At the first abrupt result the loop stops and hands that result
  // back, and the caller must truncate whatever was already pushed.
  for (const Expr& a : args) {
    // A variable, the most common argument, is copied from its slot without an Ev.
    if (const auto* n = std::get_if<Name>(&a.kind); kFastPaths && n != nullptr) {
      if (const Value* v = lookup(*n)) {
        Value copy = *v;  // before the push, which may move the slot it lives in
        slots_.emplace_back(std::move(copy));
        continue;
      }
    }
    Ev r = eval(a);
    if (!r.ok()) {
      abrupt = std::move(r);
      return false;
    }
    slots_.emplace_back(std::move(r.v));
  }
  return true;
}

// Builtins and py calls take their arguments as a span, so their arguments are gathered in an
// ArgList instead of in slots.
bool Interp::eval_args(const std::vector<Expr>& args, ArgList& out, Ev& abrupt) {
  for (const Expr& a : args) {
    Ev r = eval(a);
    if (!r.ok()) {
      abrupt = std::move(r);
      return false;
    }
    out.push(std::move(r.v));
  }
  return true;
}

// With `given` set, the callee is the value of a chain link that was already evaluated. Otherwise
// a name is looked up first as a variable, then as a top-level function, and last as a builtin, so
// a local variable shadows a function of the same name. Any other callee expression is evaluated.
Ev Interp::eval_call(const Call& c, const Value* given) {
  const Expr& callee = *c.callee;
  Value fn_value;
  if (given != nullptr) {
    fn_value = *given;
  } else if (const auto* n = std::get_if<Name>(&callee.kind)) {
    if (const Value* v = lookup(*n)) {
      fn_value = *v;
    } else if (const FnDecl* fn = find_fn(n->name)) {
      // Positional arguments are pushed before named ones are refused, so a call with named
      // arguments still evaluates its positional ones first and then discards them.
      auto arg_base = static_cast<uint32_t>(slots_.size());
      Ev abrupt;
      if (!eval_args_to_slots(c.args, abrupt)) {
        truncate(arg_base);
        return abrupt;
      }
      if (!c.named_args.empty()) {
        truncate(arg_base);
        return fault("named arguments are only for python calls");
      }
      return call_fn(*fn, arg_base);
    } else {
      // Neither a variable nor a function: the name is taken as a builtin, and for an unknown name
      // Builtin::None leads builtin_call to report it.
      ArgList args;
      Ev abrupt;
      if (!eval_args(c.args, args, abrupt)) return abrupt;
      return builtin_call(builtin_of(n->name), n->name, args.span());
    }
  } else {
    Ev r = eval_below(callee);
    if (!r.ok()) return r;
    fn_value = std::move(r.v);
  }
  // Only a py callee accepts named arguments and takes its arguments as a list; every other callee
  // receives them in slots.
  if (fn_value.is(ValueKind::Py)) {
    ArgList args;
    Ev abrupt;
    if (!eval_args(c.args, args, abrupt)) return abrupt;
    return py_call(fn_value, args.span(), c.named_args);
  }
  auto arg_base = static_cast<uint32_t>(slots_.size());
  Ev abrupt;
  if (!eval_args_to_slots(c.args, abrupt)) {
    truncate(arg_base);
    return abrupt;
  }
  if (!c.named_args.empty()) {
    truncate(arg_base);
    return fault("named arguments are only for python calls");
  }
  return call_value_slots(fn_value, arg_base);
}

// ---- performing calls ----

Ev Interp::call_fn(const FnDecl& fn, uint32_t arg_base) {
  // The callee's frame begins at arg_base, so its parameters are the slots just pushed. On each
  // early fault the arguments are truncated away, which returns slots_ to the caller's height.
  py_tick();
  if (!depth_check()) {
    truncate(arg_base);
    return Ev::fault();
  }
  // A count mismatch, such as two arguments to a one-parameter function, faults here instead of
  // leaving a parameter slot unfilled.
  size_t nargs = slots_.size() - arg_base;
  if (nargs != fn.params.size()) {
    truncate(arg_base);
    return fault(fmt::format("{}: wrong argument count", fn.name));
  }
  enter(fn.name, &fn.results, arg_base, res_->frame_slots(fn));  // the arguments are slots 0..
  file_ = fn.file ? &*fn.file : nullptr;
  Flow f = run_body(fn.body);
  leave();  // the return value waits in ret_, apart from the frame's slots
  switch (f) {
    case Flow::Return: return Ev::val(std::move(ret_));
    case Flow::Fault: return Ev::fault();
    case Flow::Normal:
    case Flow::Break:
    case Flow::Continue: break;
  }
  // Falling off the end of the body, or a stray break or continue, gives a default Value().
  return Ev::val(Value());
}

Ev Interp::call_closure(ClosureData& c, uint32_t arg_base) {
  py_tick();
  // Besides the depth check, a closure call also goes through step(), and either of them can end
  // the call with a fault.
  if (!depth_check() || !step()) {
    truncate(arg_base);
    return Ev::fault();
  }
  const FnLit& lit = *c.lit;
  size_t nargs = slots_.size() - arg_base;
  if (nargs != lit.params.size()) {
    truncate(arg_base);
    return fault("function value: wrong argument count");
  }
  // Keep the closure alive while it runs, whatever the body does to its holders.
  ++c.rc;
  const LitFrame& frame = res_->frame(lit);
  uint32_t nslots = frame.slots;
  // The frame is named by names().fn, and a literal written without results gets kNoResults.
  enter(names().fn, lit.results ? &*lit.results : &kNoResults, arg_base, nslots);
  // Errors made in the body name the file the literal is written in, not the caller's.
  file_ = frame.file;
  // The captured cells take the frame's top slots.
  size_t top = size_t{arg_base} + nslots - c.captured.size();
  // For example, with arg_base 10, 5 frame slots and 2 captures, top is 13, so the cells go into
  // slots 13 and 14.
  for (size_t i = 0; i < c.captured.size(); ++i) slots_[top + i].cell = c.captured[i];
  Ev result;
  // A body made of a single expression statement is evaluated directly, without run_body. A return
  // from it becomes the result value, and a pending py error is handed to unhandled_py.
  if (lit.body.size() == 1 && std::holds_alternative<ExprStmt>(lit.body[0].kind)) {
    line_ = lit.body[0].span.line;
    Ev r = eval(std::get_if<ExprStmt>(&lit.body[0].kind)->expr);
    switch (r.k) {
      case Ev::K::Val:
      case Ev::K::Ret: result = Ev::val(std::move(r.v)); break;
      case Ev::K::PyErr: result = unhandled_py(r.v); break;
      case Ev::K::Fault: result = std::move(r); break;
    }
  } else {
    // A body that ends in any way other than a return or a fault leaves result as a default Ev.
    Flow f = run_body(lit.body);
    if (f == Flow::Return) {
      result = Ev::val(std::move(ret_));
    } else if (f == Flow::Fault) {
      result = Ev::fault();
    }
  }
  leave();
  Value hold = Value::closure(&c);  // drops the reference taken above
  return result;
}

// Dispatches on the kind of function value. Each refusal truncates the pushed arguments first, as
// call_fn does for its own faults.
Ev Interp::call_value_slots(const Value& callee, uint32_t arg_base) {
  if (callee.is(ValueKind::Func)) {
    switch (callee.fn_kind()) {
      case FnKind::Named: {
        const FnDecl* fn = find_fn(callee.fn_name());
        if (fn == nullptr) {
          truncate(arg_base);
          return fault(fmt::format("unknown function: {}", callee.fn_name()));
        }
        return call_fn(*fn, arg_base);
      }
      case FnKind::Closure: return call_closure(callee.closure_data(), arg_base);
      // The zero value of a function type is a Func value, but it cannot be called.
      case FnKind::Zero:
        truncate(arg_base);
        return fault("called the zero value of a function type");
    }
  }
  truncate(arg_base);
  return fault("not callable");
}

// Entry point from outside the evaluator. It holds a Heap::Use and a PyLeaseEnd for the duration
// of the call, moves the caller's span into slots (leaving those Values moved-from), and then
// calls the way eval_call does.
Ev Interp::call_value(const Value& callee, std::span<Value> args) {
  Heap::Use use(heap_);
  PyLeaseEnd lease_end{*this};
  auto arg_base = static_cast<uint32_t>(slots_.size());
  for (Value& a : args) slots_.emplace_back(std::move(a));
  return call_value_slots(callee, arg_base);
}

// Unlike call_value, this checks depth before the lookup, faults on an unknown name, and reaches
// only top-level functions.
Ev Interp::call_named(Symbol name, std::span<Value> args) {
  if (!depth_check()) return Ev::fault();
  const FnDecl* fn = find_fn(name);
  if (fn == nullptr) return fault(fmt::format("unknown function: {}", name));
  auto arg_base = static_cast<uint32_t>(slots_.size());
  for (Value& a : args) slots_.emplace_back(std::move(a));
  return call_fn(*fn, arg_base);
}

Ev Interp::module_call(Symbol module, Symbol member, std::span<Value> args) {
  // The module symbol's id fills the high 32 bits and the member's id the low bits; for example,
  // ids 3 and 7 give 0x300000007.
  uint64_t key = (static_cast<uint64_t>(module.id()) << 32) | member.id();
  auto it = module_fns_.find(key);
  if (it == module_fns_.end()) {
    // A miss is cached too: a null entry records that there is no program function named
    // module.member, so later calls go straight to call_module.
    it = module_fns_.emplace(key, find_fn(Symbol(fmt::format("{}.{}", module, member)))).first;
  }
  if (it->second != nullptr) return call_named(it->second->name, args);
  end_py_lease();  // a member may block
  return call_module(*this, module, member, args);
}

// ---- builtins ----

Interp::Builtin Interp::builtin_of(Symbol s) const {
  // Compares the symbol with the interned builtin names; anything else maps to Builtin::None.
  const Names& n = names();
  if (s == n.print) return Builtin::Print;
  if (s == n.printf) return Builtin::Printf;
  if (s == n.sprintf) return Builtin::Sprintf;
  if (s == n.len) return Builtin::Len;
  if (s == n.charcode) return Builtin::Charcode;
  if (s == n.char_) return Builtin::Char;
  if (s == n.append) return Builtin::Append;
  if (s == n.clone) return Builtin::Clone;
  return Builtin::None;
}

// Expands the format string args[0] into out, taking one argument per verb from args[1] onward.
// The number of arguments must match the number of verbs exactly.
Ev Interp::format(std::span<Value> args, std::string& out, std::string_view who) {
  namespace pf = printf_fmt;
  if (args.empty() || !args[0].is(ValueKind::Str)) {
    return fault(fmt::format("{} needs a format string", who));
  }
  std::string_view text = args[0].str_view();
  const std::vector<pf::Piece>* pieces = nullptr;
  // Parsed formats are kept for up to eight recent strings. When the cache is full, the oldest
  // entry is erased before the new one is appended, and `pieces` is set only after that append.
  for (const auto& [f, p] : formats_) {
    if (f == text) pieces = &p;
  }
  if (pieces == nullptr) {
    auto parsed = pf::parse(text);
    if (!parsed) return fault(parsed.error().msg("printf"));
    if (formats_.size() >= 8) formats_.erase(formats_.begin());
    formats_.emplace_back(std::string(text), std::move(*parsed));
    pieces = &formats_.back().second;
  }
  // next is the index of the next argument to consume. For "%d-%s" with 5 and "x" it goes 1, 2, 3,
  // and because 3 equals args.size() the final check passes.
  size_t next = 1;
  for (const pf::Piece& piece : *pieces) {
    if (const auto* lit = std::get_if<pf::Lit>(&piece)) {
      out += lit->text;
      continue;
    }
    const auto& verb = *std::get_if<pf::Verb>(&piece);
    // Too few arguments fault here; too many fault after the loop.
    if (next >= args.size()) return fault("printf: wrong argument count");
    const Value& a = args[next++];
    // start marks where this verb's text begins, so width padding touches only that text.
    size_t start = out.size();
    bool ok = true;
    switch (verb.verb) {
      case U'd':
        if ((ok = a.is(ValueKind::Int))) append_int(out, a.as_int());
        break;
      case U'f':
        if ((ok = a.is(ValueKind::Float))) pf::append_fixed(out, a.as_float(), verb.precision);
        break;
      case U's':
        if ((ok = a.is(ValueKind::Str))) out += a.str_view();
        break;
      case U'q':
        if ((ok = a.is(ValueKind::Str))) pf::append_quoted(out, a.str_view());
        break;
      case U't':
        if ((ok = a.is(ValueKind::Bool))) out += a.as_bool() ? "true" : "false";
        break;
      // %v renders any kind of value, so it is the only verb that never fails on its argument's
      // type.
      case U'v': render_into(out, a, 0); break;
      default: ok = false; break;
    }
    if (!ok) {
      std::string v;
      utf8_append(v, verb.verb);
      return fault(fmt::format("printf: bad argument for %{}", v));
    }
    if (verb.width > 0) pf::pad_left(out, start, verb.width);
  }
  if (next != args.size()) return fault("printf: wrong argument count");
  return Ev::val(Value());
}

Ev Interp::builtin_call(Builtin b, Symbol name, std::span<Value> args) {
  switch (b) {
    // Print renders its arguments joined by single spaces, adds a newline, and hands out_ the
    // whole line as one string.
    case Builtin::Print: {
      std::string line;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        render_into(line, args[i], 0);
      }
      line += '\n';
      out_.push_str(line);
      return Ev::val(Value());
    }
    case Builtin::Printf: {
      std::string text;
      Ev r = format(args, text, "printf");
      if (!r.ok()) return r;
      out_.push_str(text);
      return Ev::val(Value());
    }
    case Builtin::Sprintf: {
      std::string text;
      Ev r = format(args, text, "sprintf");
      if (!r.ok()) return r;
      return Ev::val(Value::str(text));
    }
    case Builtin::Len: {
      if (!args.empty()) {
        const Value& a = args[0];
        if (a.is(ValueKind::Str))
          return Ev::val(Value::integer(static_cast<int64_t>(a.str_obj().count())));
        if (a.is(ValueKind::List))
          return Ev::val(Value::integer(static_cast<int64_t>(a.items().size())));
        if (a.is(ValueKind::Map))
          return Ev::val(Value::integer(static_cast<int64_t>(a.map_table().size())));
      }
      return fault("len needs str, list, or map");
    }
    case Builtin::Charcode: {
      if (args.empty() || !args[0].is(ValueKind::Str)) return fault("charcode needs a str");
      std::string_view s = args[0].str_view();
      size_t pos = 0;
      if (s.empty()) return fault("charcode needs a single character");
      char32_t c = utf8_next(s, pos);
      // The string must decode to exactly one character, which means utf8_next has to consume
      // every byte.
      if (pos != s.size()) return fault("charcode needs a single character");
      return Ev::val(Value::integer(c));
    }
    case Builtin::Char: {
      if (args.empty() || !args[0].is(ValueKind::Int)) return fault("char needs an int");
      int64_t c = args[0].as_int();
      // Surrogates 0xD800–0xDFFF and values above 0x10FFFF are not Unicode scalar values, so char
      // refuses them.
      if (c < 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return fault(fmt::format("char: invalid code point {}", c));
      }
      std::string s;
      utf8_append(s, static_cast<char32_t>(c));
      return Ev::val(Value::str(s));
    }
    case Builtin::Append: {
      if (args.empty() || !args[0].is(ValueKind::List)) {
        return fault("append needs a list first argument");
      }
      Value list = std::move(args[0]);
      // use_count 1 means the moved-in argument is the list's only holder. append_in_place
      // arranges this for `xs = append(xs, ...)` by clearing the variable first.
      if (list.use_count() == 1) {
        // Nothing else can see this list: growing it in place is the same as copying.
        auto& items = list.items();
        for (size_t i = 1; i < args.size(); ++i) items.push_back(std::move(args[i]));
        return Ev::val(std::move(list));
      }
      const auto& old = list.items();
      std::vector<Value> items;
      // A shared list is copied with room to spare: 4 old items plus one new value reserves max(5,
      // 8) = 8.
      items.reserve(std::max(old.size() + args.size() - 1, old.size() * 2));
      items.insert(items.end(), old.begin(), old.end());
      for (size_t i = 1; i < args.size(); ++i) items.push_back(std::move(args[i]));
      return Ev::val(Value::list(std::move(items)));
    }
    case Builtin::Clone: {
      if (!args.empty() && args[0].is(ValueKind::List))
        return Ev::val(Value::list(args[0].items()));
      if (!args.empty() && args[0].is(ValueKind::Map))
        return Ev::val(Value::map(args[0].map_table()));
      return fault("clone needs a list or map (value types already copy)");
    }
    case Builtin::None: break;
  }
  return fault(fmt::format("unknown function: {}", name));
}

// error.new takes its message from the last argument, and error.wrap takes its cause and message
// from the last two, so extra leading arguments are ignored. Both record origin() at the point of
// the call.
Ev Interp::error_builtin(Symbol name, std::span<Value> args) {
  const Names& n = names();
  if (name == n.new_) {
    if (args.empty() || !args.back().is(ValueKind::Str)) return fault("error.new needs a str");
    ErrVal e;
    e.msg = std::string(args.back().str_view());
    e.origin = origin();
    e.cause = Value::none();
    return Ev::val(Value::err(std::move(e)));
  }
  if (name == n.wrap) {
    size_t k = args.size();
    if (k < 2 || !args[k - 1].is(ValueKind::Str) || !args[k - 2].is(ValueKind::Err)) {
      return fault("error.wrap needs an error and a str");
    }
    ErrVal e;
    e.msg = std::string(args[k - 1].str_view());
    e.origin = origin();
    // The wrapped error is stored as the cause; field later reports cause as none unless it holds
    // an Err.
    e.cause = args[k - 2];
    return Ev::val(Value::err(std::move(e)));
  }
  return fault(fmt::format("error has no member {}", name));
}

}  // namespace kelda
