// Expressions: evaluation order, operators, indexing, slicing, fields, zero values,
// conversions and `check`.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "interp/interp.h"
#include "interp/modules.h"
#include "interp/names.h"
#include "lang/numtext.h"
#include "support/text.h"

namespace kelda {
namespace {

// Declared ahead because is_simple and is_simple_path call each other.
bool is_simple_path(const Expr& e);

// Whether evaluating `e` can neither run program code nor bind variables: names,
// number literals, and fields and indexes of such expressions. The leaves, the usual
// operands, answer without a call.
inline bool is_simple(const Expr& e) {
  switch (tag(e)) {
    case ExprTag::IntLit:
    case ExprTag::FloatLit:
    case ExprTag::Name: return true;
    default: return is_simple_path(e);
  }
}

// Follows the path's objects in a loop; only indexes recurse.
bool is_simple_path(const Expr& e) {
  for (const Expr* at = &e;;) {
    switch (tag(*at)) {
      case ExprTag::IntLit:
      case ExprTag::FloatLit:
      case ExprTag::Name: return true;
      case ExprTag::Field: at = std::get_if<Field>(&at->kind)->object.get(); break;
      case ExprTag::Index: {
        const Index& ix = *std::get_if<Index>(&at->kind);
        if (!is_simple(*ix.index)) return false;
        at = ix.object.get();
        break;
      }
      // Any other tag, string literals and calls included, counts as not simple.
      default: return false;
    }
  }
}

// Gives the text used in a conversion fault: a named type by its name, other type shapes by a kind
// word, and anything else as fn.
std::string type_text(const TypeExpr& t) {
  if (const auto* n = std::get_if<TypeName>(&t.v)) return n->name.str();
  if (std::holds_alternative<ListType>(t.v)) return "list";
  if (std::holds_alternative<MapType>(t.v)) return "map";
  if (std::holds_alternative<OptionType>(t.v)) return "option";
  return "fn";
}

}  // namespace

// Dispatches on the expression's tag. Each evaluator returns an Ev that holds either a value or an
// abrupt result: a fault, a return, or a py error.
Ev Interp::eval(const Expr& e) {
  switch (tag(e)) {
    case ExprTag::IntLit: return Ev::val(Value::integer(std::get_if<IntLit>(&e.kind)->value));
    case ExprTag::FloatLit: return Ev::val(Value::flt(std::get_if<FloatLit>(&e.kind)->value));
    case ExprTag::StrLit: return Ev::val(str_lit(*std::get_if<StrLit>(&e.kind)));
    case ExprTag::BoolLit: return Ev::val(Value::boolean(std::get_if<BoolLit>(&e.kind)->value));
    case ExprTag::NoneLit: return Ev::val(Value::none());
    case ExprTag::Name: return eval_name(*std::get_if<Name>(&e.kind));
    case ExprTag::ListLit: return eval_list(std::get_if<ListLit>(&e.kind)->elems);
    case ExprTag::TypedListLit: return eval_list(std::get_if<TypedListLit>(&e.kind)->elems);
    case ExprTag::MapLit: return eval_map_lit(*std::get_if<MapLit>(&e.kind));
    case ExprTag::StructLit: return eval_struct_lit(*std::get_if<StructLit>(&e.kind));
    case ExprTag::Unary: return eval_unary(*std::get_if<Unary>(&e.kind));
    case ExprTag::Binary: return eval_binary(*std::get_if<Binary>(&e.kind));
    case ExprTag::Call: return eval_call(*std::get_if<Call>(&e.kind));
    case ExprTag::MethodCall: return eval_method_call(*std::get_if<MethodCall>(&e.kind));
    case ExprTag::Field: return eval_field(*std::get_if<Field>(&e.kind));
    // Index is given the whole Expr, because its fast path peeks at the expression as a path.
    case ExprTag::Index: return eval_index(e);
    case ExprTag::Slice: return eval_slice(*std::get_if<Slice>(&e.kind));
    case ExprTag::FnLit: return eval_fn_lit(*std::get_if<FnLit>(&e.kind));
    case ExprTag::Check: return eval_check(*std::get_if<Check>(&e.kind));
    case ExprTag::Convert: return eval_convert(*std::get_if<Convert>(&e.kind));
  }
  return fault("internal: unknown expression");
}

Value Interp::str_lit(const StrLit& s) {
  if constexpr (!kFastPaths) return Value::str(s.value);
  // Strings are immutable, so one value per literal serves every evaluation.
  Value& v = str_lits_[s.id];
  // A slot that is still Unit has not been filled yet: the first evaluation builds the value, and
  // later evaluations share it.
  if (v.is(ValueKind::Unit)) v = Value::str(s.value);
  return v;
}

// Elements are evaluated left to right, and the first abrupt result abandons the list and is
// returned.
Ev Interp::eval_list(const std::vector<Expr>& elems) {
  std::vector<Value> items;
  items.reserve(elems.size());
  for (const Expr& x : elems) {
    Ev r = eval(x);
    if (!r.ok()) return r;
    items.push_back(std::move(r.v));
  }
  return Ev::val(Value::list(std::move(items)));
}

Ev Interp::eval_unary(const Unary& u) {
  Ev r = eval(*u.operand);
  if (!r.ok()) return r;
  if (u.neg) {
    if (r.v.is(ValueKind::Int)) {
      int64_t i = r.v.as_int();
      // Negating INT64_MIN would overflow, because 9223372036854775808 has no int64 form.
      if (i == std::numeric_limits<int64_t>::min()) return fault("integer overflow");
      return Ev::val(Value::integer(-i));
    }
    if (r.v.is(ValueKind::Float)) return Ev::val(Value::flt(-r.v.as_float()));
    return fault("bad operand");
  }
  // When u.neg is false the operator is logical not, which accepts only a bool.
  if (r.v.is(ValueKind::Bool)) return Ev::val(Value::boolean(!r.v.as_bool()));
  return fault("bad operand");
}

Ev Interp::eval_field(const Field& f) {
  if constexpr (kFastPaths) {
    // A struct found by peek is read without evaluating the object at all. If field_of returns
    // null, the read falls to the general path, which reports the missing field.
    if (const Value* p = peek(*f.object); p != nullptr && p->is(ValueKind::Struct)) {
      if (const Value* v = field_of(p->struct_obj(), f)) return Ev::val(*v);
    }
  }
  // Read in place: a py object's attribute is read without copying its handle, which
  // would cost two atomic count changes.
  Ev r;
  const Value* o = operand(*f.object, r);
  if (o == nullptr) return r;
  // A py attribute goes through py().getattr, and py_result turns its outcome into an Ev.
  if (o->is(ValueKind::Py)) return py_result(py().getattr(*o, f.name));
  return field(*o, f.name);
}

Ev Interp::eval_index(const Expr& e) {
  const Index& ix = *std::get_if<Index>(&e.kind);
  if constexpr (kFastPaths) {
    // For an index expression, peek_path succeeds only on a list with an in-range int literal or
    // int variable index, such as xs[2] of 5 items. Maps, strings and everything else take the
    // general path.
    if (const Value* p = peek(e)) return Ev::val(*p);
  }
  // Object and index are read in place where they are variables (a map lookup by a
  // variable key copies nothing but the result).
  Ev o, i;
  const Value* op = operand(*ix.object, o);
  if (op == nullptr) return o;
  // A simple index cannot disturb any variable, so the object stays borrowed in place and is not
  // copied.
  if (op != &o.v && !is_simple(*ix.index)) {
    o.v = *op;  // the index may run code that changes or moves the object's variable
    op = &o.v;
  }
  const Value* ip = operand(*ix.index, i);
  if (ip == nullptr) return i;
  // A py object is indexed by py; every other kind goes through index, which also reports bounds
  // and key faults.
  if (op->is(ValueKind::Py)) return py_result(py().index(*op, *ip));
  return index(*op, *ip);
}

Ev Interp::eval_slice(const Slice& s) {
  // The object is evaluated first, then the low bound, then the high bound, and each stops at its
  // own abrupt result.
  Ev o = eval_below(*s.object);
  if (!o.ok()) return o;
  Ev lo = eval(*s.lo);
  if (!lo.ok()) return lo;
  Ev hi = eval(*s.hi);
  if (!hi.ok()) return hi;
  return slice(o.v, lo.v, hi.v);
}

// Finds an existing value for a field or list-index path without running code or faulting, and
// returns null whenever it cannot. depth is passed one deeper to peek at each step.
const Value* Interp::peek_path(const Expr& e, int depth) {
  switch (tag(e)) {
    case ExprTag::Field: {
      const Field& f = *std::get_if<Field>(&e.kind);
      const Value* p = peek(*f.object, depth + 1);
      // Only a struct answers a field step here; errors and modules are left to the general path.
      if (p == nullptr || !p->is(ValueKind::Struct)) return nullptr;
      return field_of(p->struct_obj(), f);
    }
    case ExprTag::Index: {
      const Index& ix = *std::get_if<Index>(&e.kind);
      const Value* p = peek(*ix.object, depth + 1);
      if (p == nullptr || !p->is(ValueKind::List)) return nullptr;
      int64_t i;
      // The index must be a literal or an int variable, the two forms that can be read without
      // evaluating anything.
      if (const auto* lit = std::get_if<IntLit>(&ix.index->kind)) {
        i = lit->value;
      } else if (const auto* n = std::get_if<Name>(&ix.index->kind)) {
        const Value* iv = lookup(*n);
        if (iv == nullptr || !iv->is(ValueKind::Int)) return nullptr;
        i = iv->as_int();
      } else {
        return nullptr;
      }
      const auto& items = p->items();
      // An out-of-range index, such as xs[5] of 5 items or xs[-1], returns null so that the
      // general index path reports the bounds fault.
      if (i < 0 || static_cast<uint64_t>(i) >= items.size()) return nullptr;
      return &items[static_cast<size_t>(i)];
    }
    default: return nullptr;
  }
}

// Points into existing storage when peek_path finds a value; otherwise it evaluates into tmp and
// points there. A null result means tmp holds the abrupt result.
const Value* Interp::operand_of(const Expr& e, Ev& tmp) {
  switch (tag(e)) {
    case ExprTag::Binary:
      if (is_link(*std::get_if<Binary>(&e.kind)->lhs)) break;  // a chain
      // Reached from a binary whose whole int and float attempts failed already; parts
      // of it would mostly fail the same way, so do not try again at each level.
      tmp = eval_binary(*std::get_if<Binary>(&e.kind), false);
      return tmp.ok() ? &tmp.v : nullptr;
    case ExprTag::Field:
    case ExprTag::Index:
      if (const Value* p = peek_path(e)) return p;
      break;
    case ExprTag::Call: {
      // The usual call operand: a function named directly, not the end of a chain.
      const Call& c = *std::get_if<Call>(&e.kind);
      if (is_link(*c.callee)) break;
      tmp = eval_call(c);
      return tmp.ok() ? &tmp.v : nullptr;
    }
    default: break;
  }
  tmp = eval_below(e);
  return tmp.ok() ? &tmp.v : nullptr;
}

// Resolution order is a variable in scope, then a top-level function as a named fn value, then a
// global, so a local shadows a function of the same name.
Ev Interp::eval_name(const Name& n) {
  if (const Value* v = lookup(n)) return Ev::val(*v);
  if (find_fn(n.name) != nullptr) return Ev::val(Value::named_fn(n.name));
  if (const Value* g = find_global(n.name)) return Ev::val(*g);
  return fault(fmt::format("undefined: {}", n.name));
}

namespace {

// z = x op y for + - * / %; false when the operation would fault.
[[gnu::always_inline]] inline bool int_op(BinOp op, int64_t x, int64_t y, int64_t& z) {
  switch (op) {
    case BinOp::Add: return !__builtin_add_overflow(x, y, &z);
    case BinOp::Sub: return !__builtin_sub_overflow(x, y, &z);
    case BinOp::Mul: return !__builtin_mul_overflow(x, y, &z);
    case BinOp::Div:
    case BinOp::Rem:
      // Both division by zero and INT64_MIN / -1, whose quotient 2^63 does not fit, are refused.
      if (y == 0 || (x == std::numeric_limits<int64_t>::min() && y == -1)) return false;
      // C++ division truncates toward zero, so -7 / 2 gives -3 and -7 % 2 gives -1.
      z = op == BinOp::Div ? x / y : x % y;
      return true;
    case BinOp::MatMul:
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
    case BinOp::And:
    // The callers try compare first, so comparisons do not arrive here expecting a result; these
    // operators and the logical ones report false.
    case BinOp::Or: return false;
  }
  return false;
}

// + - * / of floats; false for the other operators.
[[gnu::always_inline]] inline bool float_op(BinOp op, double x, double y, double& z) {
  switch (op) {
    case BinOp::Add: z = x + y; return true;
    case BinOp::Sub: z = x - y; return true;
    case BinOp::Mul: z = x * y; return true;
    // Float division follows IEEE rules: 1.0 / 0.0 gives infinity rather than a fault.
    case BinOp::Div: z = x / y; return true;
    // Rem is not offered for floats, so % of two floats ends as a bad-operands fault.
    default: return false;
  }
}

// The comparison operators on two ints or two floats; nothing for the others.
template <typename T>
[[gnu::always_inline]] inline std::optional<bool> compare(BinOp op, T x, T y) {
  switch (op) {
    case BinOp::Lt: return x < y;
    case BinOp::Le: return x <= y;
    case BinOp::Gt: return x > y;
    case BinOp::Ge: return x >= y;
    case BinOp::Eq: return x == y;
    case BinOp::Ne: return x != y;
    default: return std::nullopt;
  }
}

}  // namespace

// Reached only below a binary the parser found whole, whose binaries are whole too.
bool Interp::int_binary(const Binary& b, int64_t& out) {
  int64_t x, y;
  // Succeeds only when both sides read as int expressions and the operation would not fault. Any
  // false leaves the caller to take another path.
  return int_expr(*b.lhs, x) && int_expr(*b.rhs, y) && int_op(b.op, x, y, out);
}

bool Interp::float_binary(const Binary& b, double& out) {
  double x, y;
  return float_expr(*b.lhs, x) && float_expr(*b.rhs, y) && float_op(b.op, x, y, out);
}

Ev Interp::logic_rhs(const Binary& b, bool left) {
  // Short-circuits: for `false && x` and `true || x` the left value is returned and x never runs.
  // Otherwise the truth of the right side decides, so the result is always a bool.
  if (b.op == BinOp::And ? !left : left) return Ev::val(Value::boolean(left));
  Ev r = eval(*b.rhs);
  if (!r.ok()) return r;
  return Ev::val(Value::boolean(r.v.is_true()));
}

inline Ev Interp::binary_rhs(const Binary& b, const Value& left) {
  const Value* lp = &left;
  Ev r;
  const Value* rp = operand(*b.rhs, r);
  if (rp == nullptr) return r;
  // For two ints, comparisons are tried first and then arithmetic. A refused int_op is reported by
  // its cause.
  if (lp->is(ValueKind::Int) && rp->is(ValueKind::Int)) {
    int64_t x = lp->as_int(), y = rp->as_int(), z;
    if (auto c = compare(b.op, x, y)) return Ev::val(Value::boolean(*c));
    if (int_op(b.op, x, y, z)) return Ev::val(Value::integer(z));
    switch (b.op) {
      case BinOp::Add:
      case BinOp::Sub:
      case BinOp::Mul: return fault("integer overflow");
      case BinOp::Div:
      // A zero y means division by zero; the only other refusal is INT64_MIN / -1, which
      // overflows.
      case BinOp::Rem: return fault(y == 0 ? "division by zero" : "integer overflow");
      default: break;
    }
  }
  if (lp->is(ValueKind::Float) && rp->is(ValueKind::Float)) {
    double x = lp->as_float(), y = rp->as_float(), z;
    if (auto c = compare(b.op, x, y)) return Ev::val(Value::boolean(*c));
    if (float_op(b.op, x, y, z)) return Ev::val(Value::flt(z));
    // Two floats with % or another operator that float_op refuses end here.
    return fault("bad operands");
  }
  // If either side is a py value, py's binop decides before any native rule is tried.
  if (lp->is(ValueKind::Py) || rp->is(ValueKind::Py)) return py_result(py().binop(b.op, *lp, *rp));
  if (kFastPaths && (b.op == BinOp::Eq || b.op == BinOp::Ne) &&
      (lp->is(ValueKind::None) || rp->is(ValueKind::None))) {
    // Comparing with none needs no walk: only none equals none.
    return Ev::val(Value::boolean((lp->kind() == rp->kind()) == (b.op == BinOp::Eq)));
  }
  // Mixed kinds, strings, lists and equality of compound values all fall through to the general
  // binop.
  return binop(b.op, *lp, *rp);
}

Ev Interp::eval_binary(const Binary& b, bool try_whole) {
  // && and || skip the whole-expression attempt, since their right side may never run.
  if (b.op == BinOp::And || b.op == BinOp::Or) {
    Ev l = eval_below(*b.lhs);
    if (!l.ok()) return l;
    return logic_rhs(b, l.v.is_true());
  }
  int64_t x, y;
  double fx, fy;
  // A left side that is an int expression cannot start a float one: only one try runs.
  try_whole = try_whole && kFastPaths && b.arith_height > 0;
  bool int_lhs = try_whole && int_expr(*b.lhs, x);
  if (int_lhs && int_expr(*b.rhs, y)) {
    if (auto c = compare(b.op, x, y)) return Ev::val(Value::boolean(*c));
    int64_t z;
    if (int_op(b.op, x, y, z)) return Ev::val(Value::integer(z));
    // Otherwise the general path below reports the fault.
  } else if (try_whole && !int_lhs && float_expr(*b.lhs, fx) && float_expr(*b.rhs, fy)) {
    if (auto c = compare(b.op, fx, fy)) return Ev::val(Value::boolean(*c));
    double z;
    if (float_op(b.op, fx, fy, z)) return Ev::val(Value::flt(z));
  }
  // Variables and literals are read in place; anything else is evaluated.
  Ev l;
  const Value* lp = operand(*b.lhs, l);
  if (lp == nullptr) return l;
  if (lp != &l.v && !is_simple(*b.rhs)) {
    // The right operand may run code that moves or changes the left's variable.
    l.v = *lp;
    lp = &l.v;
  }
  return binary_rhs(b, *lp);
}

// Applies a binary whose left operand is already a value, as a chain link needs. It skips the
// whole-expression attempt and the left-side copy.
Ev Interp::eval_binary_on(const Binary& b, const Value& left) {
  if (b.op == BinOp::And || b.op == BinOp::Or) return logic_rhs(b, left.is_true());
  return binary_rhs(b, left);
}

// Walks down the spine, pushing each link onto chain_, evaluates the innermost operand the usual
// way, and then applies the links from the inside out. Each link takes the previous result as its
// `below`, so three nested links are pushed outermost first and popped innermost first.
Ev Interp::eval_chain(const Expr& top) {
  // chain_ is one shared stack, and base marks where this chain's part starts, so a chain nested
  // in a link's arguments pushes above it and is gone before this one pops.
  size_t base = chain_.size();
  const Expr* at = &top;
  for (; is_link(*spine_child(*at)); at = spine_child(*at)) chain_.push_back(at);
  // `at` is the innermost link: what it holds evaluates the usual way.
  Ev acc = eval(*at);
  while (chain_.size() > base) {
    // An abrupt result drops only this chain's remaining links, restoring chain_ to base.
    if (!acc.ok()) {
      chain_.resize(base);
      return acc;
    }
    const Expr* link = chain_.back();
    chain_.pop_back();
    acc = eval_link(*link, std::move(acc.v));
  }
  return acc;
}

Ev Interp::eval_link(const Expr& link, Value below) {
  switch (tag(link)) {
    case ExprTag::Binary: return eval_binary_on(*std::get_if<Binary>(&link.kind), below);
    // The value below becomes the callee, passed as `given` to eval_call.
    case ExprTag::Call: return eval_call(*std::get_if<Call>(&link.kind), &below);
    case ExprTag::MethodCall: return eval_method_call(*std::get_if<MethodCall>(&link.kind), &below);
    case ExprTag::Field: {
      Symbol name = std::get_if<Field>(&link.kind)->name;
      if (below.is(ValueKind::Py)) return py_result(py().getattr(below, name));
      return field(below, name);
    }
    case ExprTag::Index: {
      Ev i;
      const Value* ip = operand(*std::get_if<Index>(&link.kind)->index, i);
      if (ip == nullptr) return i;
      if (below.is(ValueKind::Py)) return py_result(py().index(below, *ip));
      return index(below, *ip);
    }
    case ExprTag::Slice: {
      const Slice& s = *std::get_if<Slice>(&link.kind);
      Ev lo = eval(*s.lo);
      if (!lo.ok()) return lo;
      Ev hi = eval(*s.hi);
      if (!hi.ok()) return hi;
      return slice(below, lo.v, hi.v);
    }
    // No other tag is a link, so each of them reaches the internal fault below.
    case ExprTag::IntLit:
    case ExprTag::FloatLit:
    case ExprTag::StrLit:
    case ExprTag::BoolLit:
    case ExprTag::NoneLit:
    case ExprTag::Name:
    case ExprTag::ListLit:
    case ExprTag::TypedListLit:
    case ExprTag::MapLit:
    case ExprTag::StructLit:
    case ExprTag::Unary:
    case ExprTag::FnLit:
    case ExprTag::Check:
    case ExprTag::Convert: break;
  }
  return fault("internal: not a chain link");
}

// The general operator path for any pair of values. Equality goes through eq_value for every kind;
// all other operators need two values of the same kind.
Ev Interp::binop(BinOp op, const Value& a, const Value& b) {
  if (op == BinOp::Eq || op == BinOp::Ne) {
    Equality eq = eq_value(a, b, 0);
    // eq_value answers TooDeep past its depth limit, so a cyclic value faults here instead of
    // recursing without end.
    if (eq == Equality::TooDeep) return fault("value too deep or cyclic");
    return Ev::val(Value::boolean((eq == Equality::True) == (op == BinOp::Eq)));
  }
  // Mixed kinds, such as 1 + 1.0, fault because there is no implicit conversion.
  if (a.kind() != b.kind()) return fault("bad operands");
  switch (a.kind()) {
    case ValueKind::Int: {
      int64_t x = a.as_int(), y = b.as_int(), z = 0;
      bool over = false;
      switch (op) {
        case BinOp::Add: over = __builtin_add_overflow(x, y, &z); break;
        case BinOp::Sub: over = __builtin_sub_overflow(x, y, &z); break;
        case BinOp::Mul: over = __builtin_mul_overflow(x, y, &z); break;
        case BinOp::Div:
        case BinOp::Rem:
          if (y == 0) return fault("division by zero");
          if (x == std::numeric_limits<int64_t>::min() && y == -1)
            over = true;
          else
            z = op == BinOp::Div ? x / y : x % y;
          break;
        case BinOp::Lt: return Ev::val(Value::boolean(x < y));
        case BinOp::Le: return Ev::val(Value::boolean(x <= y));
        case BinOp::Gt: return Ev::val(Value::boolean(x > y));
        case BinOp::Ge: return Ev::val(Value::boolean(x >= y));
        case BinOp::MatMul:
        case BinOp::Eq:
        case BinOp::Ne:
        case BinOp::And:
        case BinOp::Or: return fault("bad operands");
      }
      if (over) return fault("integer overflow");
      return Ev::val(Value::integer(z));
    }
    case ValueKind::Float: {
      double x = a.as_float(), y = b.as_float();
      switch (op) {
        case BinOp::Add: return Ev::val(Value::flt(x + y));
        case BinOp::Sub: return Ev::val(Value::flt(x - y));
        case BinOp::Mul: return Ev::val(Value::flt(x * y));
        case BinOp::Div: return Ev::val(Value::flt(x / y));
        case BinOp::Lt: return Ev::val(Value::boolean(x < y));
        case BinOp::Le: return Ev::val(Value::boolean(x <= y));
        case BinOp::Gt: return Ev::val(Value::boolean(x > y));
        case BinOp::Ge: return Ev::val(Value::boolean(x >= y));
        // Floats have no %, and this path treats their equality like every other kind's, through
        // eq_value.
        case BinOp::Rem:
        case BinOp::MatMul:
        case BinOp::Eq:
        case BinOp::Ne:
        case BinOp::And:
        case BinOp::Or: return fault("bad operands");
      }
      break;
    }
    case ValueKind::Str: {
      std::string_view x = a.str_view(), y = b.str_view();
      switch (op) {
        // Strings concatenate with + and compare by their bytes through string_view ordering, so
        // "B" < "a".
        case BinOp::Add: return Ev::val(Value::str_concat(x, y));
        case BinOp::Lt: return Ev::val(Value::boolean(x < y));
        case BinOp::Le: return Ev::val(Value::boolean(x <= y));
        case BinOp::Gt: return Ev::val(Value::boolean(x > y));
        case BinOp::Ge: return Ev::val(Value::boolean(x >= y));
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
        case BinOp::Rem:
        case BinOp::MatMul:
        case BinOp::Eq:
        case BinOp::Ne:
        case BinOp::And:
        case BinOp::Or: return fault("bad operands");
      }
      break;
    }
    case ValueKind::List:
      // Lists support only +, which builds a new list from the items of both operands.
      if (op == BinOp::Add) {
        std::vector<Value> items;
        items.reserve(a.items().size() + b.items().size());
        items.insert(items.end(), a.items().begin(), a.items().end());
        items.insert(items.end(), b.items().begin(), b.items().end());
        return Ev::val(Value::list(std::move(items)));
      }
      break;
    case ValueKind::Bool:
    case ValueKind::Map:
    case ValueKind::Struct:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    case ValueKind::Unit: break;
  }
  return fault("bad operands");
}

Ev Interp::eval_map_lit(const MapLit& m) {
  OrderedMap table;
  table.reserve(m.entries.size());
  // Each entry evaluates its key, then its value. A key that MapKey::from_value refuses faults
  // before its value runs.
  for (const MapEntry& entry : m.entries) {
    Ev k = eval(entry.key);
    if (!k.ok()) return k;
    auto key = MapKey::from_value(k.v);
    if (!key) return fault("bad map key");
    Ev v = eval(entry.value);
    if (!v.ok()) return v;
    table.set(std::move(*key), std::move(v.v));
  }
  return Ev::val(Value::map(std::move(table)));
}

namespace {

// Which fields of a struct literal have been given; no allocation below 64 fields.
class FieldsSet {
 public:
  // Field i below 64 is bit i of low_, so field 3 sets bit 3. From 64 on, high_ grows to cover
  // index i - 64, so field 70 resizes it to 7 entries.
  void add(size_t i) {
    if (i < 64) {
      low_ |= uint64_t{1} << i;
      return;
    }
    if (high_.size() <= i - 64) high_.resize(i - 63);
    high_[i - 64] = true;
  }
  bool has(size_t i) const {
    if (i < 64) return (low_ >> i) & 1;
    return i - 64 < high_.size() && high_[i - 64];
  }

 private:
  uint64_t low_ = 0;
  std::vector<bool> high_;
};

}  // namespace

Ev Interp::eval_struct_lit(const StructLit& s) {
  StructDef* def = find_struct(s.name);
  if (def == nullptr) return fault(fmt::format("unknown struct: {}", s.name));
  // The values go straight into the new object, which also keeps the definition alive
  // should evaluating a field redefine the struct.
  Value out = StructObj::make_unset(def);
  StructObj& obj = out.struct_obj();
  FieldsSet set;
  for (const FieldInit& f : s.fields) {
    // Fields are evaluated in the order they are written in the literal, and each value runs
    // before its name is checked against the definition.
    Ev r = eval(f.value);
    if (!r.ok()) return r;
    int i = def->index_of(f.name);
    if (i < 0) continue;  // not a declared field: dropped
    obj.fields()[i] = std::move(r.v);
    set.add(static_cast<size_t>(i));
  }
  // Every declared field must be given, and the fault names the first missing one in declaration
  // order.
  for (size_t i = 0; i < obj.n; ++i) {
    if (!set.has(i)) return fault(fmt::format("missing field: {}", def->fields[i]));
  }
  obj.filled();
  return Ev::val(std::move(out));
}

Ev Interp::index(const Value& obj, const Value& i) {
  switch (obj.kind()) {
    case ValueKind::List: {
      if (!i.is(ValueKind::Int)) break;
      const auto& items = obj.items();
      int64_t n = i.as_int();
      if (n < 0 || static_cast<uint64_t>(n) >= items.size()) {
        return fault(fmt::format("index out of bounds: {} of {}", n, items.size()));
      }
      return Ev::val(items[static_cast<size_t>(n)]);
    }
    case ValueKind::Map: {
      auto key = MapKey::from_value(i);
      if (!key) return fault("bad map key");
      const Value* v = obj.map_table().find(*key);
      // A missing map key reads as none rather than faulting.
      return Ev::val(v != nullptr ? *v : Value::none());
    }
    case ValueKind::Str: {
      if (!i.is(ValueKind::Int)) break;
      const StrObj& s = obj.str_obj();
      int64_t n = i.as_int();
      if (n < 0 || static_cast<uint64_t>(n) >= s.count()) {
        return fault(fmt::format("index out of bounds: {} of {}", n, s.count()));
      }
      // A str index counts characters: at and end bound the UTF-8 sequence at position n, and that
      // one character is returned as a string.
      size_t at = s.offset_of(static_cast<size_t>(n));
      size_t end = at;
      utf8_next(s.view(), end);
      return Ev::val(Value::str(s.view().substr(at, end - at)));
    }
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Struct:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    case ValueKind::Unit: break;
  }
  return fault("cannot index this value");
}

Ev Interp::slice(const Value& obj, const Value& lo, const Value& hi) {
  if (!lo.is(ValueKind::Int) || !hi.is(ValueKind::Int)) return fault("slice bounds must be int");
  int64_t l = lo.as_int(), h = hi.as_int();
  auto out_of = [&](size_t len) {
    return fault(fmt::format("slice out of bounds: {}:{} of {}", l, h, len));
  };
  if (obj.is(ValueKind::List)) {
    const auto& items = obj.items();
    // The bounds must satisfy 0 <= lo <= hi <= length. For a 5-item list, 1:3 gives items 1 and 2,
    // 3:3 gives an empty list, and 3:1 faults.
    if (l < 0 || l > h || static_cast<uint64_t>(h) > items.size()) return out_of(items.size());
    return Ev::val(Value::list(std::vector<Value>(items.begin() + l, items.begin() + h)));
  }
  if (obj.is(ValueKind::Str)) {
    const StrObj& s = obj.str_obj();
    size_t n = s.count();
    if (l < 0 || l > h || static_cast<uint64_t>(h) > n) return out_of(n);
    size_t start = s.offset_of(static_cast<size_t>(l));
    // Both str bounds go through offset_of, so a str slice counts in characters, the same unit
    // that len uses.
    size_t end = s.offset_of(static_cast<size_t>(h));
    return Ev::val(Value::str(s.view().substr(start, end - start)));
  }
  return fault("cannot slice this value");
}

Ev Interp::field(const Value& obj, Symbol name) {
  const Names& n = names();
  switch (obj.kind()) {
    case ValueKind::Struct: {
      const StructObj& s = obj.struct_obj();
      int i = s.def->index_of(name);
      if (i < 0) return fault(fmt::format("{} has no field {}", s.def->name, name));
      return Ev::val(s.fields()[i]);
    }
    case ValueKind::Err: {
      const ErrVal& e = obj.err_val();
      if (name == n.msg) return Ev::val(Value::str(e.msg));
      if (name == n.origin) return Ev::val(Value::str(e.origin));
      if (name == n.pytype) return Ev::val(Value::str(e.pytype));
      if (name == n.traceback) return Ev::val(Value::str(e.traceback));
      // cause reads as none unless it holds an error.
      if (name == n.cause) return Ev::val(e.cause.is(ValueKind::Err) ? e.cause : Value::none());
      return fault(fmt::format("error has no field {}", name));
    }
    case ValueKind::Module: return module_constant(*this, obj.module_name(), name);
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Str:
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Func:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    case ValueKind::Unit: break;
  }
  return fault(fmt::format("no field {}", name));
}

// Builds the zero value of a type: 0, 0.0, false, an empty str, none for error and option, an
// empty list or map, a zero fn, and for a struct the zero of each field in order. depth grows with
// each nested struct, so a struct that contains itself faults past kMaxDepth instead of recursing
// without end.
Ev Interp::zero_depth(const TypeExpr& t, int depth) {
  const Names& n = names();
  if (depth > kMaxDepth) return fault("value too deep or cyclic");
  switch (tag(t)) {
    case TypeTag::TypeName: {
      Symbol name = std::get_if<TypeName>(&t.v)->name;
      if (name == n.int_) return Ev::val(Value::integer(0));
      if (name == n.float_) return Ev::val(Value::flt(0.0));
      if (name == n.bool_) return Ev::val(Value::boolean(false));
      if (name == n.str_) return Ev::val(Value::str(""));
      if (name == n.error) return Ev::val(Value::none());
      if (name == n.py) return py_zero();
      StructDef* def = find_struct(name);
      if (def == nullptr) {
        return fault(fmt::format("internal: no zero value for unknown type {}", name));
      }
      Ref<StructDef> hold = Ref<StructDef>::share(def);  // a field's zero may redefine it
      std::vector<Value> vals;
      vals.reserve(def->types.size());
      for (const TypeExpr& ft : def->types) {
        Ev r = zero_depth(ft, depth + 1);
        if (!r.ok()) return r;
        vals.push_back(std::move(r.v));
      }
      Value v = StructObj::make(def, vals);
      return Ev::val(std::move(v));
    }
    case TypeTag::ListType: return Ev::val(Value::list({}));
    case TypeTag::MapType: return Ev::val(Value::map({}));
    case TypeTag::OptionType: return Ev::val(Value::none());
    case TypeTag::FnType: return Ev::val(Value::zero_fn());
  }
  return fault("internal: unknown type");
}

Ev Interp::eval_check(const Check& c) {
  Ev r;
  const auto* conv = kFastPaths ? std::get_if<Convert>(&c.operand->kind) : nullptr;
  if (conv != nullptr) {
    const Value* v = operand(*conv->operand, r);
    if (v != nullptr && v->is(ValueKind::Py)) {
      // `check int(x)` of a py value: the conversion's two parts go straight to the
      // check, with no tuple between them (a failed one checks as a pending error would)
      // and no copy of a variable's handle.
      Value out, err;
      Ev f = py_extract(conv->target, *v, out, err);
      if (!f.ok()) return f;
      r = err.is(ValueKind::Err) ? Ev::py_err(std::move(err)) : Ev::val(std::move(out));
    } else if (v != nullptr) {
      r = convert(conv->target, *v);
    }
  } else {
    r = eval(*c.operand);
  }
  // Faults and returns pass through untouched. Everything else is split into leading values and a
  // final error slot.
  if (r.k == Ev::K::Fault || r.k == Ev::K::Ret) return r;
  std::vector<Value> vals;
  if (r.k == Ev::K::PyErr) {
    // A pending py error checks as the pair (none, error), so the error leads to a return.
    vals.push_back(Value::none());
    vals.push_back(std::move(r.v));
  } else if (r.v.is(ValueKind::None) || r.v.is(ValueKind::Err)) {
    vals.push_back(std::move(r.v));
  } else if (r.v.is(ValueKind::Tuple)) {
    const auto& items = r.v.tuple_items();
    // The common case: (value, none) passes with the value.
    if (kFastPaths && items.size() == 2 && !items[1].is(ValueKind::Err)) return Ev::val(items[0]);
    vals = items;
  } else {
    return Ev::val(std::move(r.v));  // a plain value passes as itself
  }
  // The last item is the error slot: (3, "a", none) passes as the tuple (3, "a"), and (0, err)
  // returns err from the enclosing function.
  Value last = std::move(vals.back());
  vals.pop_back();
  if (!last.is(ValueKind::Err)) {
    if (vals.empty()) return Ev::val(Value());
    if (vals.size() == 1) return Ev::val(std::move(vals[0]));
    return Ev::val(Value::tuple(std::move(vals)));
  }
  // With two or more declared results, all but the last are filled with their zero values and the
  // error goes last, so results (int, error) return (0, err). Otherwise the error is returned
  // alone.
  const std::vector<TypeExpr>* rets = frames_.empty() ? nullptr : frames_.back().rets;
  if (rets == nullptr || rets->size() <= 1) return Ev::ret(std::move(last));
  std::vector<Value> out;
  for (size_t i = 0; i + 1 < rets->size(); ++i) {
    Ev z = zero((*rets)[i]);
    if (!z.ok()) return z;
    out.push_back(std::move(z.v));
  }
  out.push_back(std::move(last));
  return Ev::ret(Value::tuple(std::move(out)));
}

Ev Interp::eval_convert(const Convert& c) {
  Ev r = eval(*c.operand);
  // A py error raised by the operand becomes (zero of the target, error), the same pair shape a
  // failed parse has, so check takes both apart the same way.
  if (r.k == Ev::K::PyErr) {
    Ev z = zero(c.target);
    if (!z.ok()) return z;
    return Ev::val(Value::tuple({std::move(z.v), std::move(r.v)}));
  }
  if (!r.ok()) return r;
  return convert(c.target, std::move(r.v));
}

// Conversions from str that can fail yield a pair: (value, none) on success, or (zero, error) on
// failure, so that check can take them apart.
Ev Interp::parse_failure(const TypeExpr& target, std::string_view what, std::string_view text) {
  Ev z = zero(target);
  if (!z.ok()) return z;
  ErrVal e;
  e.msg = fmt::format("cannot parse {} as {}", quote_str(text), what);
  return Ev::val(Value::tuple({std::move(z.v), Value::err(std::move(e))}));
}

Ev Interp::convert(const TypeExpr& target, Value v) {
  const Names& n = names();
  // A py value is converted by py_convert, whatever the target.
  if (v.is(ValueKind::Py)) return py_convert(target, v);
  if (const auto* tn = std::get_if<TypeName>(&target.v)) {
    Symbol t = tn->name;
    if (t == n.py) {
      const PyApi* api = load_py("py conversion");
      if (api == nullptr) return Ev::fault();
      PyResult r = api->to_py_handle(v);
      if (!r) return fault(fmt::format("py conversion: {}", r.error().msg));
      return Ev::val(std::move(*r));
    }
    // Conversion to str never fails and returns a plain value, not a pair. An int goes through
    // to_chars, and any other kind uses its rendered text.
    if (t == n.str_) {
      if (v.is(ValueKind::Str)) return Ev::val(std::move(v));
      if (v.is(ValueKind::Int)) {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr;
        return Ev::val(Value::str(std::string_view(buf, end - buf)));
      }
      return Ev::val(Value::str(render(v)));
    }
    auto ok = [](Value x) { return Ev::val(Value::tuple({std::move(x), Value::none()})); };
    if (t == n.int_) {
      if (v.is(ValueKind::Int)) return Ev::val(std::move(v));
      if (v.is(ValueKind::Float)) {
        double d = v.as_float();
        // Float to int also gives a plain value: NaN becomes 0, values at or beyond ±2^63 clamp to
        // the int64 limits, and the rest truncate toward zero, so -2.7 becomes -2.
        if (std::isnan(d)) return Ev::val(Value::integer(0));
        if (d >= 9223372036854775808.0) return Ev::val(Value::integer(INT64_MAX));
        if (d < -9223372036854775808.0) return Ev::val(Value::integer(INT64_MIN));
        return Ev::val(Value::integer(static_cast<int64_t>(d)));
      }
      if (v.is(ValueKind::Str)) {
        auto p = parse_int(v.str_view());
        return p ? ok(Value::integer(*p)) : parse_failure(target, "int", v.str_view());
      }
    } else if (t == n.float_) {
      if (v.is(ValueKind::Float)) return Ev::val(std::move(v));
      if (v.is(ValueKind::Int)) return Ev::val(Value::flt(static_cast<double>(v.as_int())));
      if (v.is(ValueKind::Str)) {
        auto p = parse_float(v.str_view());
        return p ? ok(Value::flt(*p)) : parse_failure(target, "float", v.str_view());
      }
    } else if (t == n.bool_) {
      if (v.is(ValueKind::Bool)) return Ev::val(std::move(v));
      if (v.is(ValueKind::Str)) {
        auto p = parse_bool(v.str_view());
        return p ? ok(Value::boolean(*p)) : parse_failure(target, "bool", v.str_view());
      }
    }
    // A kind with no rule for the target, such as a bool converted to int, faults.
    return fault(fmt::format("cannot convert {} to {}", render(v), t));
  }
  // Conversion to a list accepts only a list, which is returned unchanged.
  if (std::holds_alternative<ListType>(target.v)) {
    if (v.is(ValueKind::List)) return Ev::val(std::move(v));
    return fault(fmt::format("cannot convert {} to {}", render(v), type_text(target)));
  }
  return fault("bad conversion target");
}

}  // namespace kelda
