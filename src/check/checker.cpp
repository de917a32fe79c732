// Program passes, scopes and statements of the checker.
#include "check/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "lang/modules.h"
#include "syntax/walk.h"

namespace kelda {

// Only a first character from ASCII A to Z exports. An empty name is not exported.
bool is_exported(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// A fresh Checker is built for each call, so no scopes, bindings or diagnostics carry over between
// programs.
std::vector<Diag> check_with(const Program& program, bool needs_main, StaticFacts* facts) {
  Checker c(needs_main, facts);
  return c.run(program);
}

// The order of passes matters. Imports register std struct types before program structs are
// declared. Struct fields resolve before the cycle test and before signatures that name structs.
// File modules need function and struct names. main needs signatures. Bodies need all of it.
std::vector<Diag> Checker::run(const Program& p) {
  pass_imports(p);
  pass_structs(p);
  pass_recursive_structs(p);
  pass_signatures(p);
  pass_file_modules(p);
  pass_main(p);
  pass_bodies(p);
  return std::move(diags_);
}

// ---- diagnostics and context ----

void Checker::diag(Span at, std::string msg) {
  // `file_` points at the current declaration's optional file name, set by set_file. When it is
  // null, the diagnostic carries no file.
  Diag d;
  d.msg = std::move(msg);
  if (file_ != nullptr) d.file = *file_;
  d.span = at;
  diags_.push_back(std::move(d));
}

// The current file must be named exactly after the module, with or without the test suffix. Module
// "geo" trusts "geo.kd" and "geo_test.kd", but not "geometry.kd", even though that starts with
// "geo". With no current file name, nothing is trusted.
bool Checker::trusts(std::string_view module) const {
  if (file_ == nullptr || !file_->has_value()) return false;
  std::string_view f = **file_;
  if (!f.ends_with(".kd") || !f.starts_with(module)) return false;
  std::string_view rest = f.substr(module.size());
  return rest == ".kd" || rest == "_test.kd";
}

// Built-in names are tested before structs, so a struct declared as `int` is never reached by
// name. An unknown map key type passes silently, because it was already reported. A bad key is
// reported but still yields a map type.
Type Checker::resolve(const TypeExpr& t, Span at) {
  return std::visit(
      [&](const auto& v) -> Type {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TypeName>) {
          std::string_view n = v.name.view();
          if (n == "int") return ty_int();
          if (n == "float") return ty_float();
          if (n == "bool") return ty_bool();
          if (n == "str") return ty_str();
          if (n == "error") return ty_err();
          if (n == "py") return ty_py();
          if (structs_.contains(v.name)) return ty_struct(v.name);
          diag(at, fmt::format("unknown type: {}", n));
          return ty_unknown();
        } else if constexpr (std::is_same_v<T, ListType>) {
          return ty_list(resolve(*v.elem, at));
        } else if constexpr (std::is_same_v<T, MapType>) {
          Type key = resolve(*v.key, at);
          switch (key.kind()) {
            case TypeKind::Int:
            case TypeKind::Str:
            case TypeKind::Bool:
            case TypeKind::Unknown: break;
            case TypeKind::Float:
            case TypeKind::List:
            case TypeKind::Map:
            case TypeKind::Option:
            case TypeKind::Fn:
            case TypeKind::Struct:
            case TypeKind::Err:
            case TypeKind::Py:
            case TypeKind::Module:
            case TypeKind::Unit:
              diag(at,
                   fmt::format("map key type must be int, str, or bool, got {}", key.display()));
              break;
          }
          return ty_map(key, resolve(*v.value, at));
        } else if constexpr (std::is_same_v<T, OptionType>) {
          return ty_option(resolve(*v.inner, at));
        } else {
          static_assert(std::is_same_v<T, FnType>);
          std::vector<Type> ps, rs;
          ps.reserve(v.params.size());
          rs.reserve(v.results.size());
          for (const auto& p : v.params) ps.push_back(resolve(p, at));
          for (const auto& r : v.results) rs.push_back(resolve(r, at));
          return ty_fn(ps, rs);
        }
      },
      t.v);
}

// ---- program passes ----

void Checker::pass_imports(const Program& p) {
  // A py import binds only its first path component, so `a.b` binds `a`. A std import binds its
  // full path and registers that module's struct types. Other imports are file modules, which can
  // only be checked once every function and struct name is known.
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* imp = std::get_if<ImportDecl>(&d);
    if (imp == nullptr) continue;
    std::string_view path = imp->path;
    if (imp->py) {
      bind_import(Symbol(path.substr(0, path.find('.'))), ImportKind::Py, imp->span);
      continue;
    }
    if (!is_std_module(path)) continue;  // a file module, bound once signatures are known
    bind_import(Symbol(path), ImportKind::Std, imp->span);
    // These entries are in structs_ before pass_structs runs. A program struct with the same name
    // is then reported there as a duplicate.
    for (const StructType& st : struct_types(path)) structs_[st.name].fields = st.fields;
  }
}

void Checker::bind_import(Symbol name, ImportKind kind, Span at) {
  // Every file imports what it uses, so the same module imported by two files is one
  // binding; a second import in one file, or a different meaning, is a duplicate.
  std::pair<ImportKind, Symbol> binding{kind, name};
  const std::optional<std::string>* file = file_;
  if (auto it = imports_.find(name); it != imports_.end()) {
    const std::optional<std::string>* earlier = import_files_[name];
    // An unknown file on either side counts as the same file, so such a repeat is always reported.
    // The newer binding replaces the older either way.
    bool same_file = earlier == nullptr || file == nullptr || *earlier == *file;
    if (it->second != binding || same_file) {
      diag(at, fmt::format("duplicate import name: {}", name));
    }
  }
  imports_[name] = binding;
  import_files_[name] = file;
}

void Checker::pass_structs(const Program& p) {
  // Every struct name is registered before any field is resolved. A field may then name a struct
  // declared later in the program.
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* s = std::get_if<StructDecl>(&d);
    if (s == nullptr) continue;
    if (structs_.contains(s->name)) {
      diag(s->span, fmt::format("duplicate struct: {}", s->name));
    } else {
      structs_.emplace(s->name, StructInfo{});
    }
  }
  // The second loop runs once per declaration, so for a duplicate struct the fields of its last
  // declaration remain.
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* s = std::get_if<StructDecl>(&d);
    if (s == nullptr) continue;
    std::vector<std::pair<Symbol, Type>> fields;
    fields.reserve(s->fields.size());
    for (const FieldDecl& f : s->fields) fields.emplace_back(f.name, resolve(f.ty, s->span));
    structs_[s->name].fields = std::move(fields);
  }
}

std::unordered_map<Symbol, uint32_t> Checker::by_value_cycles() const {
  // Tarjan's strongly connected components over the by-value field edges, with an
  // explicit stack of the structs being visited, so a long chain of structs neither
  // recurses nor costs more than one visit per struct and per field.
  constexpr uint32_t kNew = UINT32_MAX;
  struct Node {
    const StructInfo* info;
    uint32_t index = kNew, low = 0;
    bool on_stack = false;
  };
  std::unordered_map<Symbol, uint32_t> number;
  std::vector<Node> nodes;
  nodes.reserve(structs_.size());
  for (const auto& [name, info] : structs_) {
    number.emplace(name, static_cast<uint32_t>(nodes.size()));
    nodes.push_back(Node{&info});
  }
  // Only a field typed directly as a known struct is an edge. A list, map or option of a struct is
  // not Struct kind, so it breaks a cycle; that matches the fix the diagnostic suggests.
  auto target = [&](const Type& t) -> uint32_t {
    if (!t.is(TypeKind::Struct)) return kNew;
    auto it = number.find(t.name());
    return it != number.end() ? it->second : kNew;
  };
  std::vector<uint32_t> component(nodes.size(), kNew);
  std::vector<uint32_t> open;                         // visited, component not yet known
  std::vector<std::pair<uint32_t, size_t>> visiting;  // struct, its next field
  uint32_t counter = 0, components = 0;
  auto enter = [&](uint32_t v) {
    nodes[v].index = nodes[v].low = counter++;
    nodes[v].on_stack = true;
    open.push_back(v);
    visiting.emplace_back(v, 0);
  };
  for (uint32_t root = 0; root < nodes.size(); ++root) {
    if (nodes[root].index != kNew) continue;
    enter(root);
    while (!visiting.empty()) {
      // The entry is copied before it is advanced and before enter() pushes a child, because
      // pushing would make back() refer to the child.
      auto [v, next] = visiting.back();
      const auto& fields = nodes[v].info->fields;
      if (next < fields.size()) {
        ++visiting.back().second;
        uint32_t w = target(fields[next].second);
        if (w == kNew) continue;
        if (nodes[w].index == kNew) {
          enter(w);
        } else if (nodes[w].on_stack) {
          nodes[v].low = std::min(nodes[v].low, nodes[w].index);
        }
        continue;
      }
      // All fields are done. The parent inherits this struct's low link, so a cycle found below
      // also reaches the parent.
      visiting.pop_back();
      if (!visiting.empty()) {
        uint32_t parent = visiting.back().first;
        nodes[parent].low = std::min(nodes[parent].low, nodes[v].low);
      }
      // A struct whose low link equals its own index roots a component. Every struct above it on
      // `open` belongs to that component.
      if (nodes[v].low != nodes[v].index) continue;
      uint32_t w;
      do {
        w = open.back();
        open.pop_back();
        nodes[w].on_stack = false;
        component[w] = components;
      } while (w != v);
      ++components;
    }
  }
  std::unordered_map<Symbol, uint32_t> out;
  out.reserve(number.size());
  for (const auto& [name, n] : number) out.emplace(name, component[n]);
  return out;
}

// Every declared struct was registered by pass_structs, so at() finds it. Only the first offending
// field of each struct is reported. A direct self-field is tested by name as well as by component.
void Checker::pass_recursive_structs(const Program& p) {
  // A field of type T makes S recursive when T is S or T reaches S by value: then S and
  // T lie on one cycle, which is what sharing a component means.
  std::unordered_map<Symbol, uint32_t> component = by_value_cycles();
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* s = std::get_if<StructDecl>(&d);
    if (s == nullptr) continue;
    uint32_t own = component.at(s->name);
    for (const auto& [field, t] : structs_[s->name].fields) {
      if (!t.is(TypeKind::Struct)) continue;
      auto other = component.find(t.name());
      if (t.name() == s->name || (other != component.end() && other->second == own)) {
        diag(s->span,
             fmt::format("recursive struct {}: use an option ({}: {}?)", s->name, field, t.name()));
        break;
      }
    }
  }
}

// The two vectors are reused across functions and cleared each time. A duplicate function is
// reported, and its later signature replaces the earlier one. pass_bodies then checks both bodies
// against that later signature.
void Checker::pass_signatures(const Program& p) {
  std::vector<Type> params, results;
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* f = std::get_if<FnDecl>(&d);
    if (f == nullptr) continue;
    params.clear();
    results.clear();
    for (const Param& prm : f->params) {
      if (prm.ty) {
        params.push_back(resolve(*prm.ty, f->span));
      } else {
        diag(f->span, fmt::format("parameter {} needs a type", prm.name));
        params.push_back(ty_unknown());
      }
    }
    for (const TypeExpr& r : f->results) results.push_back(resolve(r, f->span));
    Type sig = ty_fn(params, results);
    auto [it, fresh] = funcs_.try_emplace(f->name, sig);
    if (!fresh) {
      diag(f->span, fmt::format("duplicate function: {}", f->name));
      it->second = sig;
    }
  }
}

// Names are split at every dot, so "a.b.f" adds both "a" and "a.b". structs_ at this point also
// holds the struct types registered from std imports. The names are collected only once, and only
// when the program has a file import.
void Checker::pass_file_modules(const Program& p) {
  // Every "m" such that some function or struct is named "m.<rest>".
  std::unordered_set<std::string_view> modules;
  bool collected = false;
  auto collect = [&](const auto& map) {
    for (const auto& kv : map) {
      std::string_view name = kv.first.view();
      for (size_t dot = name.find('.'); dot != std::string_view::npos;
           dot = name.find('.', dot + 1)) {
        modules.insert(name.substr(0, dot));
      }
    }
  };
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* imp = std::get_if<ImportDecl>(&d);
    if (imp == nullptr || imp->py || is_std_module(imp->path)) continue;
    if (!collected) {
      collect(funcs_);
      collect(structs_);
      collected = true;
    }
    if (modules.contains(imp->path)) {
      Symbol name(imp->path);
      imports_[name] = {ImportKind::File, name};
    } else {
      diag(imp->span, fmt::format("unknown module: {}", imp->path));
    }
  }
}

// main must take no parameters and return nothing or a lone optional error. A missing main is
// reported only when the caller asked for one.
void Checker::pass_main(const Program& p) {
  // Reported at 1:1 of the entry file, or without the loader, of the file left current
  // by the previous pass (that of the last declaration).
  if (p.entry) file_ = &p.entry;
  auto it = funcs_.find(Symbol("main"));
  if (it != funcs_.end()) {
    Type sig = it->second;
    auto rs = sig.results();
    bool ok_results = rs.empty() || (rs.size() == 1 && rs[0] == err_opt());
    if (!sig.params().empty() || !ok_results) {
      diag(Span{1, 1}, "fn main takes no parameters and returns nothing or (error?)");
    }
  } else if (needs_main_) {
    diag(Span{1, 1}, "missing fn main");
  }
}

namespace {
// Every plain name assigned by a statement of the block or its nested blocks.
void assigned_idents(const Block& body, std::vector<Symbol>& out);

// The plain names assigned anywhere in a function body, function literals included, and
// those assigned inside its function literals.
struct AssignSink {
  std::vector<Symbol>& anywhere;
  std::vector<Symbol>& in_literals;
};
void collect_assigns(const Block& body, bool in_lit, AssignSink& out);

void dedup(std::vector<Symbol>& names) {
  std::sort(names.begin(), names.end(), [](Symbol a, Symbol b) { return a.id() < b.id(); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
}
}  // namespace

// Per-function state is reset before each body. Names assigned anywhere are collected first for
// function literals to reset narrowings. Names assigned inside literals are collected so
// narrowing() refuses them. Parameters beyond the signature's count are unknown. A body that can
// fall through is reported when the function has results.
void Checker::pass_bodies(const Program& p) {
  for (const Decl& d : p.decls) {
    set_file(d);
    const auto* f = std::get_if<FnDecl>(&d);
    if (f == nullptr) continue;
    Type sig = funcs_.at(f->name);
    fn_results_ = sig.results();
    loop_depth_ = 0;
    assigned_anywhere_.clear();
    closure_assigned_.clear();
    AssignSink sink{assigned_anywhere_, closure_assigned_};
    collect_assigns(f->body, false, sink);
    // Sorting by symbol id puts equal names next to each other, so unique can remove the repeats.
    dedup(assigned_anywhere_);
    dedup(closure_assigned_);
    push_scope();
    auto ps = sig.params();
    for (size_t i = 0; i < f->params.size(); ++i) {
      declare(f->params[i].name, i < ps.size() ? ps[i] : ty_unknown(), f->span);
    }
    bool terminates = check_block_inline(f->body);
    pop_scope();
    if (!terminates && !fn_results_.empty()) {
      diag(f->span, fmt::format("missing return in {}", f->name));
    }
  }
}

// ---- scopes ----

void Checker::push_scope() {
  // A mark records how many variables and narrowings existed when the scope opened. pop_scope
  // truncates both tables back to those sizes, so everything made in the scope disappears
  // together.
  scopes_.push_back({vars_.size(), refined_.size()});
}

void Checker::pop_scope() {
  vars_.truncate(scopes_.back().vars);
  refined_.truncate(scopes_.back().refined);
  scopes_.pop_back();
}

void Checker::top() {
  if (scopes_.empty()) push_scope();
}

// The innermost scope holding entry `entry` of the table the mark member selects.
size_t Checker::scope_of(uint32_t entry, uint32_t ScopeMark::*table) const {
  // Marks are nondecreasing, so upper_bound finds the first scope that opened after the entry. The
  // scope before it holds the entry. For example, marks 0, 2, 5 and entry 3 give index 2 minus 1,
  // which is scope 1.
  auto after = std::upper_bound(scopes_.begin(), scopes_.end(), entry,
                                [&](uint32_t e, const ScopeMark& m) { return e < m.*table; });
  return static_cast<size_t>(after - scopes_.begin()) - 1;
}

void Checker::declare(Symbol name, Type t, Span at) {
  // `_` discards a value and is never declared. A second declaration in the same scope is reported
  // and overwrites the type. A declaration that shadows an outer variable is allowed.
  if (name == "_") return;
  top();
  // A narrowing of an outer variable of this name, installed in this scope, would
  // otherwise be found before the new variable.
  if (uint32_t r = refined_.find(name); r != ScopedTable::kNone && r >= scopes_.back().refined) {
    refined_.drop(r);
  }
  if (uint32_t v = vars_.find(name); v != ScopedTable::kNone && v >= scopes_.back().vars) {
    diag(at, fmt::format("already declared: {}", name));
    vars_.at(v).ty = t;
    return;
  }
  vars_.push(name, t);
}

std::optional<Type> Checker::lookup(Symbol name) const {
  // The comparison uses >=, so a narrowing installed in the same scope as its variable wins.
  uint32_t v = vars_.find(name), r = refined_.find(name);
  // Scopes are searched innermost first, a scope's narrowings before its variables.
  if (r != ScopedTable::kNone && (v == ScopedTable::kNone || scope_of(r, &ScopeMark::refined) >=
                                                                 scope_of(v, &ScopeMark::vars))) {
    return refined_.at(r).ty;
  }
  if (v != ScopedTable::kNone) return vars_.at(v).ty;
  return std::nullopt;
}

std::optional<Type> Checker::lookup_declared(Symbol name) const {
  // Narrowings are ignored here. Assignment uses this, so an option variable narrowed to its
  // element type can still be assigned `none`.
  uint32_t v = vars_.find(name);
  if (v == ScopedTable::kNone) return std::nullopt;
  return vars_.at(v).ty;
}

void Checker::refine(Symbol name, Type t) {
  top();
  // A narrowing already in the current scope is updated in place rather than stacked.
  if (uint32_t r = refined_.find(name); r != ScopedTable::kNone && r >= scopes_.back().refined) {
    refined_.at(r).ty = t;
    return;
  }
  refined_.push(name, t);
}

void Checker::invalidate(Symbol name) {
  // Narrowings of the name are dropped at every depth, not just the current scope, so the name
  // stays unnarrowed after the block too.
  refined_.drop_all(name);
}

// ---- statements ----

bool Checker::check_block_inline(const Block& stmts) {
  // The block gets its own scope. After a terminating statement, the next statement is reported
  // once and the rest of the block is not checked. The result is whether the last checked
  // statement terminates.
  push_scope();
  bool terminates = false;
  for (size_t i = 0; i < stmts.size(); ++i) {
    terminates = check_stmt(stmts[i]);
    if (terminates && i + 1 < stmts.size()) {
      diag(stmts[i + 1].span, "unreachable code");
      break;
    }
  }
  pop_scope();
  return terminates;
}

// The result is whether control cannot fall through. return, break and continue always terminate.
// An if or for decides for itself, and a with terminates when its body does.
bool Checker::check_stmt(const Stmt& s) {
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Define>) {
          check_define(k, s.span);
          return false;
        } else if constexpr (std::is_same_v<T, Assign>) {
          check_assign(k, s.span);
          return false;
        } else if constexpr (std::is_same_v<T, ExprStmt>) {
          check_expr_stmt(k, s.span);
          return false;
        } else if constexpr (std::is_same_v<T, Return>) {
          check_return(k, s.span);
          return true;
        } else if constexpr (std::is_same_v<T, If>) {
          return check_if(k);
        } else if constexpr (std::is_same_v<T, ForRange>) {
          check_for_range(k, s.span);
          return false;
        } else if constexpr (std::is_same_v<T, For>) {
          return check_for(k);
        } else if constexpr (std::is_same_v<T, With>) {
          Type t = expr_pyish(k.expr);
          if (!t.is(TypeKind::Py) && !t.is(TypeKind::Unknown)) {
            diag(s.span, fmt::format("with needs a py value, got {}", t.display()));
          }
          return check_block_inline(k.body);
        } else {
          static_assert(std::is_same_v<T, Break> || std::is_same_v<T, Continue>);
          if (loop_depth_ == 0) diag(s.span, "break or continue outside loop");
          return true;
        }
      },
      s.kind);
}

void Checker::check_define(const Define& d, Span at) {
  ExprTy v = check_expr(d.value, std::nullopt);
  Type slot;
  std::span<const Type> values = values_of(v, slot);
  // Each name gets its value's type. A unit value is reported but still declared, so later uses do
  // not also report an undefined name.
  if (values.size() == d.names.size()) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].is(TypeKind::Unit)) {
        diag(at, fmt::format("{} would have no value", d.names[i]));
      }
      declare(d.names[i], values[i], at);
    }
    return;
  }
  // Exactly one extra value that is a trailing error means the error was left unbound. For
  // example, `v := f()` with f returning (int, error?) lands here.
  if (values.size() == d.names.size() + 1 && values.back() == err_opt()) {
    diag(at,
         "error result must be handled: bind it (v, err := ...) or propagate it (v := check ...)");
    return;
  }
  diag(at, fmt::format("expected {} values, got {}", d.names.size(), values.size()));
  // After a count mismatch, every name is declared unknown so that its later uses stay silent.
  for (Symbol n : d.names) declare(n, ty_unknown(), at);
}

void Checker::check_assign(const Assign& a, Span at) {
  Type expected = ty_unknown();
  std::optional<Symbol> invalidated;  // the narrowing ends once the value has been read
  if (const auto* n = std::get_if<Name>(&a.target.kind)) {
    // The declared type is used rather than a narrowing, so the assigned value is checked against
    // the variable's full type.
    if (auto t = lookup_declared(n->name)) {
      expected = *t;
      invalidated = n->name;
    } else {
      diag(at, fmt::format("undefined: {}", n->name));
    }
  } else if (std::holds_alternative<Field>(a.target.kind) ||
             std::holds_alternative<Index>(a.target.kind)) {
    Type object = expr_pyish(*spine_child(a.target));
    ExprTy target = std::holds_alternative<Field>(a.target.kind)
                        ? check_field(std::get<Field>(a.target.kind), a.target.span, object)
                        : check_index(std::get<Index>(a.target.kind), a.target.span, object);
    switch (target.kind()) {
      case ExprTy::Kind::PyChain:
        // A Python attribute or item takes any single value.
        expr_pyish(a.value);
        return;
      case ExprTy::Kind::Multi: diag(at, "cannot assign to multiple values"); break;
      case ExprTy::Kind::One:
        // A map read yields an option, but a write stores a plain value. For map[str]int, the
        // value expected is int.
        expected = std::holds_alternative<Index>(a.target.kind) && object.is(TypeKind::Map)
                       ? object.value()
                       : target.one();
        break;
    }
  } else {
    diag(at, "cannot assign to this expression");
  }
  Type actual = expr_one(a.value, expected);
  // The value is checked before the narrowing is dropped. In `x = x + 1` with x narrowed from int?
  // to int, the right side still sees int.
  if (invalidated) invalidate(*invalidated);
  if (!accepts(expected, actual)) {
    diag(at, fmt::format("expected {}, got {}", expected.display(), actual.display()));
  }
}

void Checker::check_expr_stmt(const ExprStmt& e, Span at) {
  // An error result left unused is reported. This applies to a lone error? unless it comes from
  // `check`, to a multi-value ending in one, and to any Python chain.
  ExprTy t = check_expr(e.expr, std::nullopt);
  switch (t.kind()) {
    case ExprTy::Kind::One:
      if (t.one() == err_opt() && !std::holds_alternative<Check>(e.expr.kind)) {
        diag(at, "error result must be handled: bind it (err := ...) or prefix with check");
      }
      return;
    case ExprTy::Kind::Multi:
      if (t.types().back() == err_opt()) {
        diag(at, "error result must be handled: destructure (v, err := ...) or prefix with check");
      }
      return;
    case ExprTy::Kind::PyChain:
      diag(at,
           "error result must be handled: prefix the call with check, or destructure (v, err := "
           "...)");
      return;
  }
}

void Checker::check_return(const Return& r, Span at) {
  size_t n = r.values.size(), m = fn_results_.size();
  // When the counts match, each value is checked with its expected result type as its hint. Zero
  // values in a function without results needs no check.
  if (n == m && n > 0) {
    std::span<const Type> results = fn_results_;
    for (size_t i = 0; i < n; ++i) {
      Type actual = expr_one(r.values[i], results[i]);
      if (!accepts(results[i], actual)) {
        diag(at, fmt::format("expected {}, got {}", results[i].display(), actual.display()));
      }
    }
    return;
  }
  // Returning one call whose multi-value has exactly the right count gets a specific message.
  if (n == 1) {
    ExprTy v = check_expr(r.values[0], std::nullopt);
    if (v.kind() == ExprTy::Kind::Multi && v.types().size() == m) {
      diag(at,
           "a multi-value cannot be returned as a unit; bind it first: v, err := f(); return v, "
           "err");
      return;
    }
  }
  if (n > 0) {
    diag(at, fmt::format("expected {} return values, got {}", m, n));
  } else if (m > 0) {
    diag(at, fmt::format("expected {} return values", m));
  }
}

std::optional<std::pair<Symbol, Type>> Checker::narrowing(const Expr& cond, bool positive) const {
  // Only `name != none` (or `none != name`) narrows on the positive branch, and only `==` narrows
  // on the negative one. The name must have an option type and must not be assigned inside any
  // function literal, since calling the literal could change it. For example, x: int? under `x !=
  // none` yields (x, int).
  const auto* b = std::get_if<Binary>(&cond.kind);
  if (b == nullptr || (b->op != BinOp::Eq && b->op != BinOp::Ne)) return std::nullopt;
  if ((b->op == BinOp::Ne) != positive) return std::nullopt;
  const Name* name = nullptr;
  if (std::holds_alternative<NoneLit>(b->rhs->kind)) name = std::get_if<Name>(&b->lhs->kind);
  if (std::holds_alternative<NoneLit>(b->lhs->kind)) name = std::get_if<Name>(&b->rhs->kind);
  if (name == nullptr) return std::nullopt;
  if (std::find(closure_assigned_.begin(), closure_assigned_.end(), name->name) !=
      closure_assigned_.end()) {
    return std::nullopt;
  }
  auto t = lookup(name->name);
  if (!t || !t->is(TypeKind::Option)) return std::nullopt;
  return std::pair{name->name, t->elem()};
}

void Checker::install_narrowing(const Expr& cond, bool positive) {
  if (auto n = narrowing(cond, positive)) refine(n->first, n->second);
}

bool Checker::check_if(const If& s) {
  // Each branch gets its own scope holding its condition's narrowing. With no elifs, the else
  // branch gets the opposite narrowing.
  check_cond(s.cond);
  push_scope();
  install_narrowing(s.cond, true);
  bool then_t = check_block_inline(s.then_body);
  pop_scope();
  bool all_t = then_t;
  for (const ElseIf& e : s.elifs) {
    check_cond(e.cond);
    push_scope();
    install_narrowing(e.cond, true);
    all_t = check_block_inline(e.body) && all_t;
    pop_scope();
  }
  bool else_t = false;
  if (s.else_body) {
    push_scope();
    if (s.elifs.empty()) install_narrowing(s.cond, false);
    else_t = check_block_inline(*s.else_body);
    pop_scope();
  }
  if (s.elifs.empty()) {
    // A then-body that always leaves, with no else, means control continues only when the
    // condition failed. In `if x == none { return }`, x is narrowed to its element type for the
    // rest of the block.
    if (!s.else_body && then_t) install_narrowing(s.cond, false);
    if (s.else_body && !then_t && else_t) {
      // Control arrives here through the then-body, which may have assigned the name.
      auto n = narrowing(s.cond, true);
      std::vector<Symbol> assigned;
      if (n) assigned_idents(s.then_body, assigned);
      if (n && std::find(assigned.begin(), assigned.end(), n->first) == assigned.end()) {
        refine(n->first, n->second);
      }
    }
  }
  // An if terminates only when it has an else and every branch terminates.
  return s.else_body && all_t && else_t;
}

void Checker::check_for_range(const ForRange& f, Span at) {
  Type t = expr_pyish(f.iter);
  push_scope();
  size_t k = f.names.size();
  TypeKind kind = t.kind();
  // One name gets the map key, or an int for every other iterable. Two names get index and element
  // pairs for str, list and py, or key and value for a map. An int takes at most one name. An
  // unknown iterable gives unknown names silently.
  bool iterable = kind == TypeKind::Int || kind == TypeKind::Str || kind == TypeKind::List ||
                  kind == TypeKind::Map || kind == TypeKind::Py;
  std::vector<Type> types;
  if (k == 0) {
    if (!iterable && kind != TypeKind::Unknown) {
      diag(at, fmt::format("cannot range over {}", t.display()));
    }
  } else if (k == 1 && iterable) {
    types.push_back(kind == TypeKind::Map ? t.key() : ty_int());
  } else if (k == 2 && iterable && kind != TypeKind::Int) {
    if (kind == TypeKind::Str) {
      types = {ty_int(), ty_str()};
    } else if (kind == TypeKind::List) {
      types = {ty_int(), t.elem()};
    } else if (kind == TypeKind::Map) {
      types = {t.key(), t.value()};
    } else {
      types = {ty_int(), ty_py()};
    }
  } else {
    if (iterable) {
      diag(at, fmt::format("cannot range over {} with {} names", t.display(), k));
    } else if (kind != TypeKind::Unknown) {
      diag(at, fmt::format("cannot range over {}", t.display()));
    }
    types.assign(k, ty_unknown());
  }
  for (size_t i = 0; i < types.size(); ++i) declare(f.names[i], types[i], at);
  // Narrowings the body can undo are dropped before the body is checked, because later iterations
  // see values assigned by earlier ones. A range loop never counts as terminating.
  invalidate_loop_assigns(f.body);
  ++loop_depth_;
  check_block_inline(f.body);
  --loop_depth_;
  pop_scope();
}

namespace {

// Whether a `break` of this loop occurs in the body (nested loops own their breaks).
bool contains_break(const Block& body) {
  // Only if and with bodies are searched. Nested loops are skipped because their breaks end only
  // themselves.
  for (const Stmt& s : body) {
    if (std::holds_alternative<Break>(s.kind)) return true;
    if (const auto* i = std::get_if<If>(&s.kind)) {
      if (contains_break(i->then_body)) return true;
      for (const ElseIf& e : i->elifs) {
        if (contains_break(e.body)) return true;
      }
      if (i->else_body && contains_break(*i->else_body)) return true;
    }
    if (const auto* w = std::get_if<With>(&s.kind)) {
      if (contains_break(w->body)) return true;
    }
  }
  return false;
}

void assigned_idents(const Block& body, std::vector<Symbol>& out) {
  // Statements only: what a function literal assigns happens when it is called.
  auto nested = Overloaded{[](const Expr&) {}, [](const TypeExpr&) {},
                           [&](const Block& b) { assigned_idents(b, out); }};
  for (const Stmt& s : body) {
    if (const auto* a = std::get_if<Assign>(&s.kind)) {
      if (const auto* n = std::get_if<Name>(&a->target.kind)) out.push_back(n->name);
      continue;
    }
    for_each_child(s, nested);
  }
}

void collect_assigns(const Expr& e, bool in_lit, AssignSink& out) {
  // Any block reached through an expression is a function literal's body, so everything below it
  // counts as assigned inside a literal. A chain is walked through its parts rather than by
  // recursing down the spine.
  auto each =
      Overloaded{[&](const Expr& c) { collect_assigns(c, in_lit, out); },
                 // A block inside an expression is a function literal's body.
                 [&](const Block& b) { collect_assigns(b, true, out); }, [](const TypeExpr&) {}};
  if (is_link(e)) {
    for_each_chain_part(e, each);
  } else {
    for_each_child(e, each);
  }
}

void collect_assigns(const Block& body, bool in_lit, AssignSink& out) {
  // Nested statement blocks keep the caller's `in_lit`. Only an expression's block switches it on.
  auto nested =
      Overloaded{[&](const Expr& e) { collect_assigns(e, in_lit, out); },
                 [&](const Block& b) { collect_assigns(b, in_lit, out); }, [](const TypeExpr&) {}};
  for (const Stmt& s : body) {
    if (const auto* a = std::get_if<Assign>(&s.kind)) {
      if (const auto* n = std::get_if<Name>(&a->target.kind)) {
        out.anywhere.push_back(n->name);
        if (in_lit) out.in_literals.push_back(n->name);
      }
    }
    for_each_child(s, nested);
  }
}

}  // namespace

void Checker::invalidate_loop_assigns(const Block& body) {
  // Names assigned in the loop body lose their narrowing before the body is checked. For example,
  // x narrowed from int? to int and set to `none` inside the loop is int? throughout the loop, and
  // after it as well.
  if (refined_.empty()) return;  // nothing is narrowed, nothing to undo
  std::vector<Symbol> names;
  assigned_idents(body, names);
  for (Symbol n : names) invalidate(n);
}

bool Checker::check_for(const For& f) {
  // The condition is evaluated again after each pass through the body, so it must not
  // see a narrowing that the body can undo.
  invalidate_loop_assigns(f.body);
  if (f.cond) check_cond(*f.cond);
  ++loop_depth_;
  check_block_inline(f.body);
  --loop_depth_;
  // A loop counts as terminating only when it has no condition and no break of its own.
  return !f.cond && !contains_break(f.body);
}

void Checker::check_cond(const Expr& e) {
  // Bool is passed as the hint. A py condition gets an extra note, because Python comparisons
  // yield py and not bool.
  Type t = expr_one(e, ty_bool());
  if (t.is(TypeKind::Bool) || t.is(TypeKind::Unknown)) return;
  diag(e.span,
       fmt::format(
           "condition must be bool, got {}{}", t.display(),
           t.is(TypeKind::Py) ? "; a py comparison yields py, extract with check bool(...)" : ""));
}

}  // namespace kelda
