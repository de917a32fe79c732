// Expressions: names, literals, operators, field access, indexing, function literals,
// `check` and conversions.
#include <fmt/format.h>

#include "check/checker.h"
#include "lang/modules.h"

namespace kelda {
namespace {

// Int and Float are the only numeric kinds. Unary minus uses this, and arithmetic uses it to
// reject mixing the two.
bool is_numeric(Type t) {
  return t.is(TypeKind::Int) || t.is(TypeKind::Float);
}

// `ordered` is true for <, <=, > and >=, and false for == and !=. Bool therefore supports only
// equality, so `true < false` is rejected. Every composite kind (list, map, option, fn, struct,
// error, py, module, unit) is rejected even for ==.
bool is_comparable(Type t, bool ordered) {
  switch (t.kind()) {
    case TypeKind::Int:
    case TypeKind::Float:
    case TypeKind::Str: return true;
    case TypeKind::Bool: return !ordered;
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Option:
    case TypeKind::Fn:
    case TypeKind::Struct:
    case TypeKind::Err:
    case TypeKind::Py:
    case TypeKind::Module:
    case TypeKind::Unit:
    case TypeKind::Unknown: return false;
  }
  return false;
}

// The switch is on the target. Any kind converts to str. A list converts only from a list, and the
// element types are not compared here. Py and unknown sources never reach this function, because
// check_convert tests them first.
bool convertible(Type from, Type to) {
  switch (to.kind()) {
    case TypeKind::Int:
    case TypeKind::Float:
      return from.is(TypeKind::Int) || from.is(TypeKind::Float) || from.is(TypeKind::Str);
    case TypeKind::Bool: return from.is(TypeKind::Bool) || from.is(TypeKind::Str);
    case TypeKind::Str: return true;
    case TypeKind::List: return from.is(TypeKind::List);
    case TypeKind::Map:
    case TypeKind::Option:
    case TypeKind::Fn:
    case TypeKind::Struct:
    case TypeKind::Err:
    case TypeKind::Py:
    case TypeKind::Module:
    case TypeKind::Unit:
    case TypeKind::Unknown: return false;
  }
  return false;
}

// These are the values of a Python chain result: a py value followed by an optional error. They
// are interned once into a function-local static, so every call returns the same span.
std::span<const Type> chain_values() {
  static const std::span<const Type> chain = intern_types(std::vector<Type>{ty_py(), err_opt()});
  return chain;
}

}  // namespace

// Flattens an ExprTy into a span of values. A single value is copied into the caller's `slot` and
// the span points at it, so the span is only valid while `slot` lives. Multi-values return their
// stored span. Python chains share the fixed (py, error?) span.
std::span<const Type> Checker::values_of(const ExprTy& t, Type& slot) {
  switch (t.kind()) {
    case ExprTy::Kind::One: slot = t.one(); return {&slot, 1};
    case ExprTy::Kind::Multi: return t.types();
    case ExprTy::Kind::PyChain: return chain_values();
  }
  return {};
}

// Collapses a result to one Type. A multi-value is always an error and becomes unknown, so later
// checks stay quiet. A Python chain always becomes py; `strict` only decides whether its unhandled
// error is reported.
Type Checker::one_of(const ExprTy& t, Span at, bool strict) {
  switch (t.kind()) {
    case ExprTy::Kind::One: return t.one();
    case ExprTy::Kind::Multi:
      diag(at, "multiple values in single-value context");
      return ty_unknown();
    case ExprTy::Kind::PyChain:
      if (strict) {
        diag(at,
             "error result must be handled: prefix with check, destructure (v, err := ...), or "
             "convert (int(...), str(...), ...)");
      }
      return ty_py();
  }
  return ty_unknown();
}

// The strict form is for contexts where the value is used as-is and a Python chain's possible
// error would otherwise be silently dropped.
Type Checker::expr_one(const Expr& e, Hint hint) {
  return one_of(check_expr(e, hint), e.span, true);
}

// The lenient form is for an operand that feeds another operation (field, index, binary, convert,
// with, range). A py operand there just keeps the chain going.
Type Checker::expr_pyish(const Expr& e, Hint hint) {
  return one_of(check_expr(e, hint), e.span, false);
}

// An expression whose spine child is a link goes to check_chain. That walks the spine with a loop
// instead of one recursive call per link, and it checks the chain without the hint. In the
// per-kind dispatch below, only list and function literals receive the hint.
ExprTy Checker::check_expr(const Expr& e, Hint hint) {
  if (const Expr* below = spine_child(e); below != nullptr && is_link(*below)) {
    return check_chain(e);
  }
  const Span at = e.span;
  return std::visit(
      [&](const auto& k) -> ExprTy {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, IntLit>) {
          return ExprTy::of(ty_int());
        } else if constexpr (std::is_same_v<T, FloatLit>) {
          return ExprTy::of(ty_float());
        } else if constexpr (std::is_same_v<T, StrLit>) {
          return ExprTy::of(ty_str());
        } else if constexpr (std::is_same_v<T, BoolLit>) {
          return ExprTy::of(ty_bool());
        } else if constexpr (std::is_same_v<T, NoneLit>) {
          // A bare `none` has an option type with an unknown element. check_binary then accepts
          // comparing it with any option, whatever its element.
          return ExprTy::of(ty_option(ty_unknown()));
        } else if constexpr (std::is_same_v<T, Name>) {
          return ExprTy::of(check_name(k, at));
        } else if constexpr (std::is_same_v<T, ListLit>) {
          return ExprTy::of(check_list_lit(k, at, hint));
        } else if constexpr (std::is_same_v<T, TypedListLit>) {
          return ExprTy::of(check_typed_list(k, at));
        } else if constexpr (std::is_same_v<T, MapLit>) {
          return ExprTy::of(check_map_lit(k, at));
        } else if constexpr (std::is_same_v<T, StructLit>) {
          return ExprTy::of(check_struct_lit(k, at));
        } else if constexpr (std::is_same_v<T, Unary>) {
          return ExprTy::of(check_unary(k, at));
        } else if constexpr (std::is_same_v<T, Binary>) {
          // The left side is checked first and leniently, so a py left operand reaches
          // check_binary as py and produces a Python chain there.
          return check_binary(k, at, expr_pyish(*k.lhs));
        } else if constexpr (std::is_same_v<T, Call>) {
          return check_call(k, at);
        } else if constexpr (std::is_same_v<T, MethodCall>) {
          return check_method_call(k, at);
        } else if constexpr (std::is_same_v<T, Field>) {
          return check_field(k, at, expr_pyish(*k.object));
        } else if constexpr (std::is_same_v<T, Index>) {
          return check_index(k, at, expr_pyish(*k.object));
        } else if constexpr (std::is_same_v<T, Slice>) {
          // A slice's object is checked strictly, so slicing an unhandled Python chain is reported
          // rather than passed on as py.
          return ExprTy::of(check_slice(k, at, expr_one(*k.object)));
        } else if constexpr (std::is_same_v<T, FnLit>) {
          return ExprTy::of(check_fn_lit(k, at, hint));
        } else if constexpr (std::is_same_v<T, Check>) {
          return check_check(k, at);
        } else {
          // The assertion makes the visitor cover every alternative. A new expression kind without
          // a branch here fails to compile instead of being misrouted to check_convert.
          static_assert(std::is_same_v<T, Convert>);
          return check_convert(k, at);
        }
      },
      e.kind);
}

// Links from the top down to the innermost link are pushed onto the member stack `chain_`. Each is
// then popped and typed against the result of the link below it. `base` is the stack size on
// entry. Arguments checked during check_link can start their own chains on the same stack, and
// each chain pops only what it pushed.
ExprTy Checker::check_chain(const Expr& top) {
  size_t base = chain_.size();
  const Expr* at = &top;
  // The loop stops at the first link whose spine child is not a link. That link is left unpushed
  // and checked by check_expr, which does not re-enter check_chain for it.
  for (; is_link(*spine_child(*at)); at = spine_child(*at)) chain_.push_back(at);
  // `at` is the innermost link; what it holds is checked the usual way.
  ExprTy t = check_expr(*at, std::nullopt);
  while (chain_.size() > base) {
    const Expr* link = chain_.back();
    chain_.pop_back();
    t = check_link(*link, t);
  }
  return t;
}

// Types one link from the already computed type of what lies below it, so nothing below is checked
// twice. Links read the lower value leniently, so py flows up the chain. Slices are the exception
// and read it strictly. A tag that is not a link falls back to check_expr.
ExprTy Checker::check_link(const Expr& e, const ExprTy& below) {
  const Expr* below_expr = spine_child(e);
  if (below_expr == nullptr) return check_expr(e, std::nullopt);  // not a link
  const Span at = e.span;
  const Span below_at = below_expr->span;
  switch (tag(e)) {
    case ExprTag::Binary:
      return check_binary(*std::get_if<Binary>(&e.kind), at, one_of(below, below_at, false));
    case ExprTag::Call: {
      const Call& c = *std::get_if<Call>(&e.kind);
      ExprTy result = call(one_of(below, below_at, false), c.args, at);
      named_args(c.named_args, result, at);
      return result;
    }
    case ExprTag::MethodCall: {
      const MethodCall& m = *std::get_if<MethodCall>(&e.kind);
      return method_call_result(
          m, method_on(one_of(below, below_at, false), m.method, m.args, at), at);
    }
    case ExprTag::Field:
      return check_field(*std::get_if<Field>(&e.kind), at, one_of(below, below_at, false));
    case ExprTag::Index:
      return check_index(*std::get_if<Index>(&e.kind), at, one_of(below, below_at, false));
    case ExprTag::Slice:
      return ExprTy::of(
          check_slice(*std::get_if<Slice>(&e.kind), at, one_of(below, below_at, true)));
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
  return check_expr(e, std::nullopt);
}

// Lookup order is variables (narrowings included), then top-level functions, then imports. A local
// variable therefore hides a function or import of the same name. A Python import is typed py. Any
// other import becomes a module type named by the binding's symbol.
Type Checker::check_name(const Name& n, Span at) {
  if (auto t = lookup(n.name)) return *t;
  if (auto f = funcs_.find(n.name); f != funcs_.end()) return f->second;
  if (auto i = imports_.find(n.name); i != imports_.end()) {
    return i->second.first == ImportKind::Py ? ty_py() : ty_module(i->second.second);
  }
  diag(at, fmt::format("undefined: {}", n.name));
  return ty_unknown();
}

// The element type comes from a list hint. Without one, the first element that checks to a known
// type fixes it. For example, `[1, 2.0]` with no hint: elem starts unknown, becomes int from 1,
// and then 2.0 is reported as "expected int, got float". An empty literal needs a list hint.
Type Checker::check_list_lit(const ListLit& l, Span at, Hint hint) {
  Type elem = ty_unknown();
  if (hint && hint->is(TypeKind::List)) {
    elem = hint->elem();
  } else if (l.elems.empty()) {
    diag(at, "cannot infer element type of []; use it where a list type is expected");
    return ty_list(ty_unknown());
  }
  for (const Expr& x : l.elems) {
    Type t = expr_one(x, elem);
    // An element that failed to check (or an untyped hint) leaves the type open for the next.
    if (elem.is(TypeKind::Unknown)) {
      elem = t;
      continue;
    }
    if (!accepts(elem, t)) {
      diag(x.span, fmt::format("expected {}, got {}", elem.display(), t.display()));
    }
  }
  return ty_list(elem);
}

// The declared element type serves both as the hint for each element and as the type it must
// accept. Each mismatch is reported at its element's own span.
Type Checker::check_typed_list(const TypedListLit& l, Span at) {
  Type elem = resolve(l.elem_type, at);
  for (const Expr& x : l.elems) {
    Type t = expr_one(x, elem);
    if (!accepts(elem, t)) {
      diag(x.span, fmt::format("expected {}, got {}", elem.display(), t.display()));
    }
  }
  return ty_list(elem);
}

// Key and value types are always written out in a map literal, so both are resolved up front. Each
// entry's key and value are checked separately, and both can be reported for one entry.
Type Checker::check_map_lit(const MapLit& m, Span at) {
  Type key = resolve(*m.key_type, at);
  Type value = resolve(*m.value_type, at);
  for (const MapEntry& e : m.entries) {
    Type k = expr_one(e.key, key);
    if (!accepts(key, k)) {
      diag(e.key.span, fmt::format("expected {}, got {}", key.display(), k.display()));
    }
    Type v = expr_one(e.value, value);
    if (!accepts(value, v)) {
      diag(e.value.span, fmt::format("expected {}, got {}", value.display(), v.display()));
    }
  }
  return ty_map(key, value);
}

// Checks run in this order. A handle type from a std import can only come from its maker. Then the
// struct must exist. A qualified name used outside its trusted files must be exported and have
// only exported fields. Finally, declared fields are matched against the given ones, and each
// missing or unknown field is reported.
Type Checker::check_struct_lit(const StructLit& s, Span at) {
  std::string_view name = s.name.view();
  if (const HandleDecl* h = find_handle(s.name); h != nullptr && is_std_import(h->module)) {
    diag(at, fmt::format("{} cannot be constructed; use {}", name, h->maker));
    return ty_struct(s.name);
  }
  auto it = structs_.find(s.name);
  if (it == structs_.end()) {
    diag(at, fmt::format("unknown struct: {}", name));
    return ty_unknown();
  }
  const auto& fields = it->second.fields;
  // The module is everything before the last dot. For example, "geo.shapes.Point" splits into
  // module "geo.shapes" and part "Point".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string_view module = name.substr(0, dot);
    std::string_view part = name.substr(dot + 1);
    if (!trusts(module)) {
      if (!is_exported(part)) {
        diag(at, fmt::format("{} is not exported by {}", part, module));
        return ty_unknown();
      }
      // The first unexported field stops the check. The struct type is still returned, so the code
      // that uses the literal is checked normally.
      for (const auto& [f, _] : fields) {
        if (!is_exported(f.view())) {
          diag(at, fmt::format("{} has unexported fields ({}); construct it inside {}", name, f,
                               module));
          return ty_struct(s.name);
        }
      }
    }
  }
  // For each declared field, the given initialisers are searched by name and the first match wins.
  // A field given twice is checked once, and its second copy is not reported by the unknown-field
  // loop below, because that name is declared.
  for (const auto& [f, ft] : fields) {
    const FieldInit* given = nullptr;
    for (const FieldInit& g : s.fields) {
      if (g.name == f) {
        given = &g;
        break;
      }
    }
    if (given == nullptr) {
      diag(at, fmt::format("missing field: {}", f));
      continue;
    }
    Type t = expr_one(given->value, ft);
    if (!accepts(ft, t)) diag(at, fmt::format("expected {}, got {}", ft.display(), t.display()));
  }
  for (const FieldInit& g : s.fields) {
    bool declared = false;
    for (const auto& [f, _] : fields) declared = declared || f == g.name;
    if (!declared) diag(at, fmt::format("unknown field: {}", g.name));
  }
  return ty_struct(s.name);
}

// `neg` false means `!`. `!` always yields bool, even after an error. Negation yields the
// operand's own type, so `-s` on a str is reported but still typed str. An unknown operand is
// never reported.
Type Checker::check_unary(const Unary& u, Span at) {
  Type t = expr_one(*u.operand);
  if (!u.neg) {
    if (!t.is(TypeKind::Bool) && !t.is(TypeKind::Unknown)) {
      diag(at, fmt::format("! needs bool, got {}", t.display()));
    }
    return ty_bool();
  }
  if (!is_numeric(t) && !t.is(TypeKind::Unknown)) {
    diag(at, fmt::format("- needs int or float, got {}", t.display()));
  }
  return t;
}

// `l` arrives already checked, and it is the hint for the right side. A py operand on either side
// makes the operator Python's. That rejects && and || and otherwise yields a chain that may raise.
// `u` marks an unknown side, which silences every operand error below, so one earlier mistake is
// not reported again.
ExprTy Checker::check_binary(const Binary& b, Span at, Type l) {
  Type r = expr_pyish(*b.rhs, l);
  if (l.is(TypeKind::Py) || r.is(TypeKind::Py)) {
    if (b.op == BinOp::And || b.op == BinOp::Or) {
      diag(at, "&& and || need bool, got py");
      return ExprTy::of(ty_unknown());
    }
    return ExprTy::py_chain();  // Python operators may raise
  }
  bool u = l.is(TypeKind::Unknown) || r.is(TypeKind::Unknown);
  switch (b.op) {
    case BinOp::MatMul:
      if (!u) diag(at, "@ needs py operands; there is no native matrix type");
      return ExprTy::of(ty_unknown());
    case BinOp::Eq:
    case BinOp::Ne: {
      // Only a literal `none` counts here, not a variable of option type. `x == none` therefore
      // requires x to be an option. Two `none` literals pass, because the other side is then an
      // option too.
      bool lnone = std::holds_alternative<NoneLit>(b.lhs->kind);
      bool rnone = std::holds_alternative<NoneLit>(b.rhs->kind);
      if (lnone || rnone) {
        Type other = lnone ? r : l;
        if (!other.is(TypeKind::Option) && !other.is(TypeKind::Unknown)) {
          diag(at, "none only compares to option types");
        }
      } else if (!u && (l != r || !is_comparable(l, false))) {
        diag(at, fmt::format("cannot compare {} and {}", l.display(), r.display()));
      }
      return ExprTy::of(ty_bool());
    }
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
      if (!u && (l != r || !is_comparable(l, true))) {
        diag(at, fmt::format("cannot compare {} and {}", l.display(), r.display()));
      }
      return ExprTy::of(ty_bool());
    case BinOp::And:
    case BinOp::Or:
      // Each side is checked and reported at its own span. For `1 && x`, only the left side is
      // flagged.
      for (auto [t, side] : {std::pair{l, b.lhs.get()}, std::pair{r, b.rhs.get()}}) {
        if (!t.is(TypeKind::Bool) && !t.is(TypeKind::Unknown)) {
          diag(side->span, fmt::format("&& and || need bool, got {}", t.display()));
        }
      }
      return ExprTy::of(ty_bool());
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Rem: break;
  }
  // Only arithmetic reaches this point. A missing side yields unknown without a message.
  if (u) return ExprTy::of(ty_unknown());
  // For example, `1 + 2.0` is two numeric kinds that differ, so it is rejected rather than
  // promoted.
  if (is_numeric(l) && is_numeric(r) && l != r) {
    diag(at, "int and float do not mix");
    return ExprTy::of(ty_unknown());
  }
  if (l.is(TypeKind::Int) && r.is(TypeKind::Int)) return ExprTy::of(ty_int());
  if (l.is(TypeKind::Float) && r.is(TypeKind::Float)) {
    if (b.op != BinOp::Rem) return ExprTy::of(ty_float());
    diag(at, "% needs int operands");
    return ExprTy::of(ty_unknown());
  }
  // Only + has non-numeric meanings. Lists concatenate when one element type accepts the other,
  // and the result takes the accepting side's list type.
  if (b.op == BinOp::Add) {
    if (l.is(TypeKind::Str) && r.is(TypeKind::Str)) return ExprTy::of(ty_str());
    if (l.is(TypeKind::List) && r.is(TypeKind::List)) {
      if (accepts(l.elem(), r.elem())) return ExprTy::of(l);
      if (accepts(r.elem(), l.elem())) return ExprTy::of(r);
      diag(at, fmt::format("cannot concat list[{}] and list[{}]", l.elem().display(),
                           r.elem().display()));
      return ExprTy::of(l);
    }
  }
  diag(at, fmt::format("cannot apply operator to {} and {}", l.display(), r.display()));
  return ExprTy::of(ty_unknown());
}

// Field access is chosen by the object's kind. On py it may raise, so it is a chain. An option
// must be narrowed first. A struct field of a qualified struct is hidden outside its trusted files
// unless exported. An error value has a fixed set of fields. A module field is allowed only for a
// std constant.
ExprTy Checker::check_field(const Field& f, Span at, Type obj) {
  std::string_view field = f.name.view();
  switch (obj.kind()) {
    case TypeKind::Py: return ExprTy::py_chain();
    case TypeKind::Option:
      diag(at, fmt::format("value might be none; check it before using .{}", field));
      return ExprTy::of(ty_unknown());
    case TypeKind::Struct: {
      auto it = structs_.find(obj.name());
      if (it != structs_.end()) {
        for (const auto& [name, t] : it->second.fields) {
          if (name != f.name) continue;
          std::string_view sname = obj.name().view();
          // The module is the struct name's prefix before its last dot. An unqualified struct has
          // none, so all of its fields are visible.
          size_t dot = sname.rfind('.');
          if (!is_exported(field) && dot != std::string_view::npos &&
              !trusts(sname.substr(0, dot))) {
            diag(at, fmt::format("field {} of {} is not exported", field, sname));
            return ExprTy::of(ty_unknown());
          }
          return ExprTy::of(t);
        }
      }
      diag(at, fmt::format("{} has no field {}", obj.name(), field));
      return ExprTy::of(ty_unknown());
    }
    case TypeKind::Err:
      if (field == "msg" || field == "pytype" || field == "origin" || field == "traceback") {
        return ExprTy::of(ty_str());
      }
      if (field == "cause") return ExprTy::of(err_opt());
      diag(at, fmt::format("error has no field {}", field));
      return ExprTy::of(ty_unknown());
    case TypeKind::Module: {
      Symbol m = obj.name();
      // A file module never yields a value here. Every path reports and returns unknown; the
      // message only differs by whether the function exists.
      if (is_file_module(m)) {
        if (funcs_.contains(qualified(m, f.name))) {
          diag(at,
               fmt::format("module functions are not first class in v1; call {}.{}(...) directly",
                           m, field));
        } else {
          diag(at, fmt::format("{} has no member {}", m, field));
        }
        return ExprTy::of(ty_unknown());
      }
      auto member = std_member(m.view(), field);
      if (!member) {
        diag(at, fmt::format("{} has no member {}", m, field));
      } else if (member->kind == Member::Kind::Const) {
        return ExprTy::of(member->ty);
      } else {
        diag(at, fmt::format("module functions are not first class in v1; call {}.{}(...) directly",
                             m, field));
      }
      return ExprTy::of(ty_unknown());
    }
    case TypeKind::Unknown: return ExprTy::of(ty_unknown());
    case TypeKind::Int:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Str:
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Fn:
    case TypeKind::Unit: break;
  }
  diag(at, fmt::format("{} has no field {}", obj.display(), field));
  return ExprTy::of(ty_unknown());
}

// On py, the index is still checked strictly, and the item read may raise, so it is a chain. Str
// and list take an int index; a str yields str and a list yields its element. A map takes its key
// type and yields an option, because the key may be absent.
ExprTy Checker::check_index(const Index& i, Span at, Type obj) {
  const Expr& index = *i.index;
  switch (obj.kind()) {
    case TypeKind::Py: expr_one(index); return ExprTy::py_chain();
    case TypeKind::Str:
    case TypeKind::List: {
      Type t = expr_one(index, ty_int());
      if (!t.is(TypeKind::Int) && !t.is(TypeKind::Unknown)) {
        diag(index.span, fmt::format("index must be int, got {}", t.display()));
      }
      return ExprTy::of(obj.is(TypeKind::Str) ? ty_str() : obj.elem());
    }
    case TypeKind::Map: {
      Type t = expr_one(index, obj.key());
      if (!accepts(obj.key(), t)) {
        diag(index.span, fmt::format("expected {}, got {}", obj.key().display(), t.display()));
      }
      return ExprTy::of(ty_option(obj.value()));  // a read may miss
    }
    case TypeKind::Unknown: return ExprTy::of(ty_unknown());
    case TypeKind::Int:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Option:
    case TypeKind::Fn:
    case TypeKind::Struct:
    case TypeKind::Err:
    case TypeKind::Module:
    case TypeKind::Unit: break;
  }
  diag(at, fmt::format("cannot index {}", obj.display()));
  return ExprTy::of(ty_unknown());
}

// Both bounds are dereferenced, so each slice here carries a low and a high bound, and each must
// be int. Slicing keeps the object's type: a str slice is a str, and a list slice is the same list
// type.
Type Checker::check_slice(const Slice& s, Span at, Type obj) {
  for (const Expr* bound : {s.lo.get(), s.hi.get()}) {
    Type t = expr_one(*bound, ty_int());
    if (!t.is(TypeKind::Int) && !t.is(TypeKind::Unknown)) {
      diag(bound->span, fmt::format("slice bound must be int, got {}", t.display()));
    }
  }
  if (obj.is(TypeKind::Str) || obj.is(TypeKind::List) || obj.is(TypeKind::Unknown)) return obj;
  diag(at, fmt::format("cannot slice {}", obj.display()));
  return ty_unknown();
}

// Parameter types come from annotations, else from a function hint of the same arity, else they
// are reported as unknown. The enclosing function's results and loop depth are saved and reset. A
// `return` inside is then checked against the literal, and a `break` is reported even when the
// literal sits inside a loop. Both are restored afterwards.
Type Checker::check_fn_lit(const FnLit& f, Span at, Hint hint) {
  bool hinted = hint && hint->is(TypeKind::Fn) && hint->params().size() == f.params.size();
  std::vector<Type> params;
  params.reserve(f.params.size());
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    if (p.ty) {
      params.push_back(resolve(*p.ty, at));
    } else if (hinted) {
      params.push_back(hint->params()[i]);
    } else {
      diag(at, fmt::format("lambda parameter {} needs a type here", p.name));
      params.push_back(ty_unknown());
    }
  }
  std::vector<Type> results;
  if (f.results) {
    for (const TypeExpr& r : *f.results) results.push_back(resolve(r, at));
  }
  auto saved_results = fn_results_;
  auto saved_depth = loop_depth_;
  loop_depth_ = 0;
  push_scope();
  // The literal may run after the function has reassigned a variable narrowed here.
  if (!refined_.empty()) {
    // Each name assigned somewhere in the enclosing function whose visible type differs from its
    // declared one is narrowed. Its declared type is re-installed as a narrowing in the literal's
    // scope, which hides the outer one. For example, `x: int?`, narrowed to int and reassigned
    // later, is int? again inside the literal. pop_scope removes the override.
    for (Symbol n : assigned_anywhere_) {
      auto declared = lookup_declared(n);
      if (declared && lookup(n) != declared) refine(n, *declared);
    }
  }
  // Parameters are declared after the overrides. declare drops an override of the same name from
  // this scope, so a parameter can reuse a narrowed name.
  for (size_t i = 0; i < f.params.size(); ++i) declare(f.params[i].name, params[i], at);
  // Without declared results, a single expression statement is the literal's value, unless it is
  // unit. Any other body is checked with no results, so a `return` carrying values is reported
  // there. In both cases `check` inside finds no error result.
  if (!f.results) {
    fn_results_ = {};
    const auto* only = f.body.size() == 1 ? std::get_if<ExprStmt>(&f.body[0].kind) : nullptr;
    if (only != nullptr) {
      // An expression body: its value, if any, is the result.
      Type t = expr_one(only->expr);
      if (!t.is(TypeKind::Unit)) results.push_back(t);
    } else {
      check_block_inline(f.body);
    }
  } else {
    fn_results_ = intern_types(results);
    if (!check_block_inline(f.body) && !results.empty()) diag(at, "missing return in lambda");
  }
  pop_scope();
  fn_results_ = saved_results;
  loop_depth_ = saved_depth;
  return ty_fn(params, results);
}

// The enclosing function's last result must be an optional error. The operand's values lose their
// trailing error. For example, (int, str, error?) becomes a multi-value of int and str, a lone
// error? becomes unit, and a Python chain becomes py. A value with no trailing error, such as
// plain int, is reported.
ExprTy Checker::check_check(const Check& c, Span at) {
  if (fn_results_.empty() || fn_results_.back() != err_opt()) {
    diag(at, "check requires enclosing function to return error?");
  }
  ExprTy operand = check_expr(*c.operand, std::nullopt);
  // An operand that already failed to check stays unknown instead of becoming a unit.
  if (operand.kind() == ExprTy::Kind::One && operand.one().is(TypeKind::Unknown)) return operand;
  Type slot;
  std::span<const Type> values = values_of(operand, slot);
  Type last = values.back();
  if (last != err_opt() && !last.is(TypeKind::Unknown)) {
    diag(at, "check needs a fallible expression");
    return ExprTy::of(ty_unknown());
  }
  values = values.first(values.size() - 1);
  if (values.empty()) return ExprTy::of(ty_unit());
  if (values.size() == 1) return ExprTy::of(values[0]);
  return ExprTy::multi(values);  // a prefix of interned storage
}

// Converting to py accepts only scalars, unknown, or a literal `none`. Other targets check
// convertibility unless the source is py or unknown. A conversion that can fail yields (target,
// error?). For example, `int("12")` parses and `int(p)` reads py, so both are pairs, while
// `int(3.5)` is a plain int.
ExprTy Checker::check_convert(const Convert& c, Span at) {
  Type target = resolve(c.target, at);
  Type op = expr_pyish(*c.operand);
  if (target.is(TypeKind::Py)) {
    bool plain = op.is(TypeKind::Int) || op.is(TypeKind::Float) || op.is(TypeKind::Bool) ||
                 op.is(TypeKind::Str) || op.is(TypeKind::Unknown);
    if (!std::holds_alternative<NoneLit>(c.operand->kind) && !plain) {
      diag(at, fmt::format("cannot convert {} to py; pass it to a py call directly", op.display()));
    }
    return ExprTy::of(ty_py());
  }
  bool opaque = op.is(TypeKind::Py) || op.is(TypeKind::Unknown);
  if (!opaque && !convertible(op, target)) {
    diag(at, fmt::format("cannot convert {} to {}", op.display(), target.display()));
  }
  bool parses = op.is(TypeKind::Str) && (target.is(TypeKind::Int) || target.is(TypeKind::Float) ||
                                         target.is(TypeKind::Bool));
  if (opaque || parses) return ExprTy::multi(intern_types(std::vector<Type>{target, err_opt()}));
  return ExprTy::of(target);
}

}  // namespace kelda
