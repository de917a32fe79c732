// Calls: the general call path, named arguments, builtins, methods of strings, lists,
// maps and the library's handle structs, module members, and printf format checking.
#include <fmt/format.h>

#include <array>

#include "check/checker.h"
#include "lang/modules.h"
#include "lang/printf.h"
#include "support/text.h"
#include "syntax/loader.h"

namespace kelda {
namespace {

// Names treated as builtins by check_call, but only when no variable or program function of the
// same name is in scope.
constexpr std::array<std::string_view, 8> kBuiltins = {
    "len", "char", "print", "clone", "printf", "append", "sprintf", "charcode",
};

// A linear scan over the eight names, matching whole names exactly.
bool is_builtin(std::string_view name) {
  for (auto b : kBuiltins) {
    if (b == name) return true;
  }
  return false;
}

// A method's name with its function type: params are the arguments after the receiver, and results
// go through rets_ty like any other call.
struct MethodSig {
  std::string_view name;
  Type fn;
};

// Finds `name` in a method table built once per process.
const MethodSig* find_method(std::span<const MethodSig> table, std::string_view name) {
  // Linear scan where the first entry with that name wins; the returned pointer points into the
  // static table, so it stays valid until exit.
  for (const MethodSig& m : table) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::span<const MethodSig> str_methods() {
  // Built on the first call by the lambda; function-local static initialization runs once, even
  // across threads.
  static const std::vector<MethodSig> t = [] {
    Type s = ty_str(), b = ty_bool(), strs = ty_list(ty_str());
    return std::vector<MethodSig>{
        {"trim", ty_fn({}, {s})},           {"to_upper", ty_fn({}, {s})},
        {"to_lower", ty_fn({}, {s})},       {"split", ty_fn({s}, {strs})},
        {"lines", ty_fn({}, {strs})},       {"chars", ty_fn({}, {strs})},
        {"fields", ty_fn({}, {strs})},      {"index", ty_fn({s}, {ty_option(ty_int())})},
        {"repeat", ty_fn({ty_int()}, {s})}, {"replace", ty_fn({s, s}, {s})},
        {"contains", ty_fn({s}, {b})},      {"has_prefix", ty_fn({s}, {b})},
        {"has_suffix", ty_fn({s}, {b})},    {"trim_prefix", ty_fn({s}, {s})},
        {"trim_suffix", ty_fn({s}, {s})},
    };
  }();
  return t;
}

}  // namespace

// True only for a name imported as a standard module; an unknown name or a file import gives
// false.
bool Checker::is_std_import(std::string_view name) const {
  auto it = imports_.find(Symbol(name));
  return it != imports_.end() && it->second.first == ImportKind::Std;
}

bool Checker::is_file_module(Symbol module) const {
  auto it = imports_.find(module);
  return it != imports_.end() && it->second.first == ImportKind::File;
}

// Caches each module-qualified name, keyed by both symbol ids: module id in the high 32 bits, name
// id in the low. For example, module 3 and name 7 give (3 << 32) | 7 = 12884901895. Keys stay
// distinct while each id fits in 32 bits.
Symbol Checker::qualified(Symbol module, Symbol name) {
  uint64_t key = (static_cast<uint64_t>(module.id()) << 32) | name.id();
  auto it = qualified_.find(key);
  if (it != qualified_.end()) return it->second;
  Symbol q(kelda::qualified(module.view(), name.view()));
  qualified_.emplace(key, q);
  return q;
}

// A bare name listed in kBuiltins goes to builtin(); any other callee is typed with expr_pyish, so
// a Python object can be called. Named arguments are checked last, against the call's result.
ExprTy Checker::check_call(const Call& c, Span at) {
  ExprTy result = ExprTy::of(ty_unknown());
  const auto* n = std::get_if<Name>(&c.callee->kind);
  // Variables and program functions shadow builtins.
  if (n != nullptr && is_builtin(n->name.view()) && !lookup(n->name) && !funcs_.contains(n->name)) {
    result = builtin(n->name.view(), c.args, at);
  } else {
    result = call(expr_pyish(*c.callee), c.args, at);
  }
  // Only a py chain result accepts named arguments; named_args reports them for any other callee.
  named_args(c.named_args, result, at);
  return result;
}

ExprTy Checker::check_method_call(const MethodCall& m, Span at) {
  return method_call_result(m, method(*m.receiver, m.method, m.args, at), at);
}

ExprTy Checker::method_call_result(const MethodCall& m, ExprTy result, Span at) {
  // Recorded only when facts are being collected and the call is sum with a single float result,
  // so later stages know the sum is a float.
  if (facts_ != nullptr && m.method == "sum" && result.kind() == ExprTy::Kind::One &&
      result.one().is(TypeKind::Float)) {
    facts_->set_float_sum(m);  // an empty []float has no element to show it
  }
  named_args(m.named_args, result, at);
  return result;
}

// Python callees check their arguments as pyish and make the whole call a chain. Fn callees check
// arguments and give their results through rets_ty. Unknown yields unknown without a diagnostic.
// Every other kind is reported once and also gives unknown, so later uses add no further errors.
ExprTy Checker::call(Type t, const Args& args, Span at) {
  switch (t.kind()) {
    case TypeKind::Py:
      for (const Expr& a : args) expr_pyish(a);  // chains nest inside one call
      return ExprTy::py_chain();
    case TypeKind::Fn: check_args(t.params(), args, at); return rets_ty(t);
    case TypeKind::Unknown: return ExprTy::of(ty_unknown());
    case TypeKind::Int:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Str:
    case TypeKind::List:
    case TypeKind::Map:
    case TypeKind::Option:
    case TypeKind::Struct:
    case TypeKind::Err:
    case TypeKind::Module:
    case TypeKind::Unit: break;
  }
  diag(at, fmt::format("not callable: {}", t.display()));
  return ExprTy::of(ty_unknown());
}

// Without a py chain, one diagnostic is given for the call, but each value is still checked so
// errors inside the values are reported.
void Checker::named_args(const NamedArgs& named, const ExprTy& result, Span at) {
  if (named.empty()) return;
  if (result.kind() == ExprTy::Kind::PyChain) {
    for (const NamedArg& a : named) expr_pyish(a.value);
    return;
  }
  diag(at, "named arguments are only for python calls");
  for (const NamedArg& a : named) expr_one(a.value);
}

// A count mismatch is reported once, and the shared prefix is still checked. For example, 3 params
// and 2 args checks args 0 and 1; arguments past the last parameter are not checked.
void Checker::check_args(std::span<const Type> params, const Args& args, Span at) {
  if (args.size() != params.size()) {
    diag(at, fmt::format("expected {} arguments, got {}", params.size(), args.size()));
  }
  for (size_t i = 0; i < args.size() && i < params.size(); ++i) {
    // The parameter type is passed as the expected type, and accepts then decides whether the
    // argument's type is allowed.
    Type t = expr_one(args[i], params[i]);
    if (!accepts(params[i], t)) {
      diag(args[i].span, fmt::format("expected {}, got {}", params[i].display(), t.display()));
    }
  }
}

// Each branch reports its own argument errors and still returns a result type (unknown when none
// can be given), so checking goes on past a bad call.
ExprTy Checker::builtin(std::string_view name, const Args& args, Span at) {
  // Reports and returns false unless exactly one argument was given.
  auto one_arg = [&](std::string_view fn) {
    if (args.size() == 1) return true;
    diag(at, fmt::format("{} takes one argument", fn));
    return false;
  };
  if (name == "len") {
    if (one_arg(name)) {
      Type t = expr_one(args[0]);
      if (!t.is(TypeKind::Str) && !t.is(TypeKind::List) && !t.is(TypeKind::Map) &&
          !t.is(TypeKind::Unknown)) {
        diag(at, fmt::format("len needs str, list, or map, got {}", t.display()));
      }
    }
    // len gives int even when its argument is wrong or missing.
    return ExprTy::of(ty_int());
  }
  // char turns an int into a str and charcode turns a str into an int. want is the argument type,
  // e.g. char(65) wants int and yields str.
  if (name == "char" || name == "charcode") {
    bool to_char = name == "char";
    Type want = to_char ? ty_int() : ty_str();
    if (one_arg(name)) {
      Type t = expr_one(args[0], want);
      // Exact type equality, not accepts; only unknown is excused.
      if (t != want && !t.is(TypeKind::Unknown)) {
        diag(at, fmt::format("{} needs {}, got {}", name, want.display(), t.display()));
      }
    }
    return ExprTy::of(to_char ? ty_str() : ty_int());
  }
  if (name == "print") {
    for (const Expr& a : args) expr_one(a);
    return ExprTy::of(ty_unit());
  }
  // clone yields the argument's own type, so a []int stays []int; a wrong argument count yields
  // unknown.
  if (name == "clone") {
    if (!one_arg(name)) return ExprTy::of(ty_unknown());
    Type t = expr_one(args[0]);
    if (!t.is(TypeKind::List) && !t.is(TypeKind::Map) && !t.is(TypeKind::Unknown)) {
      diag(at, fmt::format("clone needs a list or map, got {} (value types already copy)",
                           t.display()));
    }
    return ExprTy::of(t);
  }
  // The first argument must be a list, and each further argument is checked against its element
  // type. When the first argument is not a list, the rest are still checked but with no expected
  // type, and the result is unknown.
  if (name == "append") {
    if (args.empty()) {
      diag(at, "append takes a list and values");
      return ExprTy::of(ty_unknown());
    }
    Type list = expr_one(args[0]);
    bool is_list = list.is(TypeKind::List);
    if (!is_list && !list.is(TypeKind::Unknown)) {
      diag(at, fmt::format("append needs a list, got {}", list.display()));
    }
    for (size_t i = 1; i < args.size(); ++i) {
      if (!is_list) {
        expr_one(args[i]);
        continue;
      }
      Type t = expr_one(args[i], list.elem());
      if (!accepts(list.elem(), t)) {
        diag(args[i].span, fmt::format("expected {}, got {}", list.elem().display(), t.display()));
      }
    }
    return ExprTy::of(is_list ? list : ty_unknown());
  }
  // printf and sprintf
  ExprTy result = ExprTy::of(name == "printf" ? ty_unit() : ty_str());
  if (args.empty()) {
    diag(at, fmt::format("{} needs a format string", name));
    return result;
  }
  Type f = expr_one(args[0], ty_str());
  if (!f.is(TypeKind::Str) && !f.is(TypeKind::Unknown)) {
    diag(at, fmt::format("{} format must be str, got {}", name, f.display()));
  }
  std::vector<Type> values;
  // args is known to be non-empty here, so size() - 1 cannot wrap.
  values.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) values.push_back(expr_one(args[i]));
  // The format is checked only when it is a string literal; for any other format the values are
  // typed but not matched to verbs.
  if (const auto* lit = std::get_if<StrLit>(&args[0].kind))
    check_format(name, lit->value, values, at);
  return result;
}

// A receiver named error that is not a local variable means the error module's members, with no
// import needed. Any other receiver is typed with expr_pyish and dispatched by method_on.
ExprTy Checker::method(const Expr& receiver, Symbol name, const Args& args, Span at) {
  std::string_view m = name.view();
  const auto* rn = std::get_if<Name>(&receiver.kind);
  if (rn != nullptr && rn->name == "error" && !lookup(rn->name)) {
    // The error module needs no import.
    if (const Member* member = find_member("error", m)) {
      check_args(member->params(), args, at);
      return rets_ty(member->ty);
    }
    diag(at, fmt::format("error has no member {}", m));
    return ExprTy::of(ty_unknown());
  }
  return method_on(expr_pyish(receiver), name, args, at);
}

// Dispatches on the receiver's type. Calling a method on an Option is refused until the value is
// checked for none, and Unknown gives unknown without a diagnostic.
ExprTy Checker::method_on(Type r, Symbol name, const Args& args, Span at) {
  std::string_view m = name.view();
  switch (r.kind()) {
    case TypeKind::Py:
      for (const Expr& a : args) expr_pyish(a);
      return ExprTy::py_chain();
    case TypeKind::Option:
      diag(at, fmt::format("value might be none; check it before calling {}", m));
      return ExprTy::of(ty_unknown());
    case TypeKind::Unknown: return ExprTy::of(ty_unknown());
    case TypeKind::Module: return module_method(r.name(), name, args, at);
    case TypeKind::Str: return str_method(m, args, at);
    case TypeKind::List: return list_method(r, m, args, at);
    case TypeKind::Map: return map_method(r, m, args, at);
    case TypeKind::Struct: return handle_method(r, m, args, at);
    case TypeKind::Int:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Fn:
    case TypeKind::Err:
    case TypeKind::Unit: break;
  }
  diag(at, fmt::format("{} has no method {}", r.display(), m));
  return ExprTy::of(ty_unknown());
}

// Checks arguments against the str_methods table; a name not in the table is reported and yields
// unknown.
ExprTy Checker::str_method(std::string_view name, const Args& args, Span at) {
  const MethodSig* sig = find_method(str_methods(), name);
  if (sig == nullptr) {
    diag(at, fmt::format("str has no method {}", name));
    return ExprTy::of(ty_unknown());
  }
  check_args(sig->fn.params(), args, at);
  return rets_ty(sig->fn);
}

ExprTy Checker::list_method(Type list, std::string_view name, const Args& args, Span at) {
  Type elem = list.elem();
  // An unknown element type counts as every kind, so a list of unknown elements never gets an
  // element-type diagnostic.
  auto elem_is = [&](std::initializer_list<TypeKind> kinds) {
    if (elem.is(TypeKind::Unknown)) return true;
    for (TypeKind k : kinds) {
      if (elem.is(k)) return true;
    }
    return false;
  };
  if (name == "contains") {
    check_args(std::array{elem}, args, at);
    return ExprTy::of(ty_bool());
  }
  // sum yields the element type and sorted yields the list type. For example, a []float sum gives
  // float and a sorted []str gives []str, while a []bool sum is reported.
  if (name == "sum" || name == "sorted") {
    check_args({}, args, at);
    bool sum = name == "sum";
    if (sum ? elem_is({TypeKind::Int, TypeKind::Float})
            : elem_is({TypeKind::Int, TypeKind::Float, TypeKind::Str})) {
      return ExprTy::of(sum ? elem : list);
    }
    diag(at, sum ? fmt::format("sum needs []int or []float, got {}", list.display())
                 : fmt::format("sorted needs comparable elements, got {}", list.display()));
    return ExprTy::of(ty_unknown());
  }
  if (name == "join") {
    check_args(std::array{ty_str()}, args, at);
    if (elem_is({TypeKind::Str})) return ExprTy::of(ty_str());
    diag(at, fmt::format("join needs []str, got {}", list.display()));
    return ExprTy::of(ty_unknown());
  }
  // The function must take an element; the result is a list of its single result type. For
  // example, a function from int to str over a []int gives []str. A non-function, or one with
  // several results, gives []unknown.
  if (name == "map") {
    Type f = args_with_fn(ty_fn({elem}, {ty_unknown()}), args, at);
    bool one = f.is(TypeKind::Fn) && f.results().size() == 1;
    return ExprTy::of(ty_list(one ? f.results()[0] : ty_unknown()));
  }
  if (name == "filter") {
    args_with_fn(ty_fn({elem}, {ty_bool()}), args, at);
    return ExprTy::of(list);
  }
  if (name == "each") {
    args_with_fn(ty_fn({elem}, {}), args, at);
    return ExprTy::of(ty_unit());
  }
  if (name == "sorted_by") {
    args_with_fn(ty_fn({elem, elem}, {ty_bool()}), args, at);
    return ExprTy::of(list);
  }
  diag(at, fmt::format("{} has no method {}", list.display(), name));
  return ExprTy::of(ty_unknown());
}

// has and delete take one key; keys and values take no arguments and yield a list of the key or
// value type.
ExprTy Checker::map_method(Type map, std::string_view name, const Args& args, Span at) {
  if (name == "has" || name == "delete") {
    check_args(std::array{map.key()}, args, at);
    return ExprTy::of(name == "has" ? ty_bool() : ty_unit());
  }
  if (name == "keys" || name == "values") {
    check_args({}, args, at);
    return ExprTy::of(ty_list(name == "keys" ? map.key() : map.value()));
  }
  diag(at, fmt::format("{} has no method {}", map.display(), name));
  return ExprTy::of(ty_unknown());
}

// Only library handle structs declare methods: the struct's name finds the declaration, then its
// methods are scanned in order for a match.
ExprTy Checker::handle_method(Type recv, std::string_view name, const Args& args, Span at) {
  Symbol handle = recv.name();
  if (const HandleDecl* h = find_handle(handle)) {
    for (const auto& [method, fn] : h->methods) {
      if (method != name) continue;
      check_args(fn.params(), args, at);
      return rets_ty(fn);
    }
  }
  diag(at, fmt::format("{} has no method {}", handle, name));  // user structs have no methods
  return ExprTy::of(ty_unknown());
}

ExprTy Checker::module_method(Symbol module, Symbol name, const Args& args, Span at) {
  std::string_view m = module.view(), n = name.view();
  // A file module's member is its program function under the qualified name. A name that is not
  // exported is refused unless the module is trusted by this checker.
  if (is_file_module(module)) {
    auto it = funcs_.find(qualified(module, name));
    if (it == funcs_.end()) {
      diag(at, fmt::format("{} has no member {}", m, n));
      return ExprTy::of(ty_unknown());
    }
    if (!is_exported(n) && !trusts(m)) {
      diag(at, fmt::format("{} is not exported by {}", n, m));
      return ExprTy::of(ty_unknown());
    }
    check_args(it->second.params(), args, at);
    return rets_ty(it->second);
  }
  const Member* member = find_member(m, n);
  if (member == nullptr) {
    diag(at, fmt::format("{} has no member {}", m, n));
    return ExprTy::of(ty_unknown());
  }
  // Constants of a library module can be read but not called.
  if (member->kind == Member::Kind::Const) {
    diag(at, fmt::format("{}.{} is not callable", m, n));
    return ExprTy::of(ty_unknown());
  }
  switch (member->shape) {
    case CheckShape::Sig: check_args(member->params(), args, at); return rets_ty(member->ty);
    case CheckShape::NumSame: return num_same_call(m, n, member->params().size(), args, at);
    // Exactly two arguments of any type, always yielding err_opt.
    case CheckShape::AnyTwo:
      if (args.size() != 2) {
        diag(at, fmt::format("{}.{} takes 2 arguments", m, n));
        return ExprTy::of(ty_unknown());
      }
      expr_one(args[0]);
      expr_one(args[1]);
      return ExprTy::of(err_opt());
  }
  return ExprTy::of(ty_unknown());
}

// The first argument fixes the type that every later argument must match. For example, (1, 2.0)
// fixes int and reports 2.0. The result is that type when it is int, float or unknown, and unknown
// otherwise.
ExprTy Checker::num_same_call(std::string_view module, std::string_view name, size_t want,
                              const Args& args, Span at) {
  if (args.size() != want) {
    diag(at, fmt::format("{}.{} takes {} arguments", module, name, want));
    return ExprTy::of(ty_unknown());
  }
  Type t = expr_one(args[0]);
  bool ok = t.is(TypeKind::Int) || t.is(TypeKind::Float) || t.is(TypeKind::Unknown);
  if (!ok) diag(at, fmt::format("{}.{} needs int or float, got {}", module, name, t.display()));
  for (size_t i = 1; i < want; ++i) {
    Type u = expr_one(args[i], t);
    if (!accepts(t, u)) diag(at, fmt::format("expected {}, got {}", t.display(), u.display()));
  }
  return ExprTy::of(ok ? t : ty_unknown());
}

// Exactly one argument is needed. A function argument is reported only when its parameter count
// differs from the expected one; any other type except unknown is reported. The function returns
// the argument's actual type.
Type Checker::args_with_fn(Type expected, const Args& args, Span at) {
  if (args.size() != 1) {
    diag(at, "expected one function argument");
    return ty_unknown();
  }
  Type t = expr_one(args[0], expected);
  bool mismatch =
      t.is(TypeKind::Fn) ? t.params().size() != expected.params().size() : !t.is(TypeKind::Unknown);
  if (mismatch) diag(at, fmt::format("expected {}, got {}", expected.display(), t.display()));
  return t;
}

// A parse error is reported once and ends the check. Only verb pieces count toward the argument
// count: "%d %s" with one value gives "2 verbs, 1 args" and stops there.
void Checker::check_format(std::string_view fn, std::string_view format, std::span<const Type> args,
                           Span at) {
  auto pieces = printf_fmt::parse(format);
  if (!pieces) {
    diag(at, pieces.error().msg(fn));
    return;
  }
  std::vector<char32_t> verbs;
  for (const printf_fmt::Piece& p : *pieces) {
    if (const auto* v = std::get_if<printf_fmt::Verb>(&p)) verbs.push_back(v->verb);
  }
  if (verbs.size() != args.size()) {
    diag(at, fmt::format("{}: wrong argument count ({} verbs, {} args)", fn, verbs.size(),
                         args.size()));
    return;
  }
  for (size_t i = 0; i < verbs.size(); ++i) {
    Type t = args[i];
    // Unknown values are skipped before the verb is looked up, so an unknown verb is reported only
    // when its value has a known type.
    if (t.is(TypeKind::Unknown)) continue;
    std::string verb;
    utf8_append(verb, verbs[i]);
    auto kind = printf_fmt::verb_arg(verbs[i]);
    if (!kind) {
      diag(at, fmt::format("{}: unknown verb %{}", fn, verb));
      continue;
    }
    Type want;
    switch (*kind) {
      case printf_fmt::VerbArg::Int: want = ty_int(); break;
      case printf_fmt::VerbArg::Float: want = ty_float(); break;
      case printf_fmt::VerbArg::Str: want = ty_str(); break;
      case printf_fmt::VerbArg::Bool: want = ty_bool(); break;
      // An Any verb takes a value of every type; the other verbs need an exact type match.
      case printf_fmt::VerbArg::Any: continue;
    }
    if (t != want) {
      diag(at, fmt::format("{}: %{} needs {}, got {}", fn, verb, want.display(), t.display()));
    }
  }
}

}  // namespace kelda
