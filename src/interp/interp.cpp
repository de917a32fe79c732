#include "interp/interp.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "interp/names.h"
#include "interp/python.h"
#include "lang/modules.h"
#include "support/text.h"

namespace kelda {
namespace {

// The lowest address a call may start at on this thread's stack (0 when unknown): the
// stack's end plus a reserve for the deepest expression evaluated between two calls.
uintptr_t stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return 0;
  size_t reserve = std::min<size_t>(size / 4, size_t{16} << 20);
  return reinterpret_cast<uintptr_t>(low) + reserve;
}

template <typename T>
void grow_to(std::vector<T>& v, uint32_t id, T fill) {
  if (id >= v.size()) v.resize(std::max<size_t>(id + 1, Symbol::count()), fill);
}

}  // namespace

// ---- Out ----

void Out::push_str(std::string_view text) {
  if (!stdout_) {
    buf_ += text;
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Out::take() {
  std::string s = std::move(buf_);
  buf_.clear();
  return s;
}

// ---- construction ----

Interp::Slot& Interp::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (cell != nullptr) release_cell(cell);
    sym = o.sym;
    cell = o.cell;
    v = std::move(o.v);
    o.cell = nullptr;
  }
  return *this;
}

Interp::Interp(const Program& program) : stack_floor_(stack_floor()) {
  names();
  slots_.reserve(1024);
  for (const Decl& d : program.decls) add_decl(d, false);
}

Interp::~Interp() {
  // Values may point at struct definitions and syntax trees: drop them first.
  slots_.clear();
  globals_.clear();
  ret_ = Value();
  for (StructDef* d : structs_) {
    if (d != nullptr) release_def(d);
  }
  for (StructDef* d : retired_defs_) release_def(d);
  str_lits_.clear();
  free_vars_.clear();
  path_.clear();
  drop_cycles();
}

void Interp::set_struct(Symbol name, const std::vector<FieldDecl>& fields) {
  auto* def = new StructDef();
  def->name = name;
  for (const FieldDecl& f : fields) {
    def->fields.push_back(f.name);
    def->types.push_back(f.ty);
  }
  grow_to<StructDef*>(structs_, name.id(), nullptr);
  if (structs_[name.id()] != nullptr) retired_defs_.push_back(structs_[name.id()]);
  structs_[name.id()] = def;
}

void Interp::add_decl(const Decl& d, bool repl) {
  decls_.push_back(d);
  const Decl& own = decls_.back();
  if (const auto* f = std::get_if<FnDecl>(&own)) {
    grow_to<const FnDecl*>(fns_, f->name.id(), nullptr);
    fns_[f->name.id()] = f;
    module_fns_.clear();
  } else if (const auto* s = std::get_if<StructDecl>(&own)) {
    set_struct(s->name, s->fields);
  } else if (const auto* imp = std::get_if<ImportDecl>(&own)) {
    if (imp->py) {
      if (!repl) py_imports_.push_back(imp->path);
      return;
    }
    Symbol name(imp->path);
    grow_to<Value>(globals_, name.id(), Value());
    globals_[name.id()] = Value::module(name);
    for (const StructShape& sd : struct_exprs(imp->path)) set_struct(sd.name, sd.fields);
  }
}

std::optional<Value> Interp::make_struct(std::string_view name, std::vector<Value> fields) {
  StructDef* def = find_struct(Symbol(name));
  if (def == nullptr || def->fields.size() != fields.size()) return std::nullopt;
  return StructObj::make(def, fields);
}

// ---- entry points ----

RunEnd Interp::run_named(std::string_view name) {
  for (const std::string& path : py_imports_) {
    // "a.b" loads a.b and binds a.
    std::string_view top = std::string_view(path).substr(0, path.find('.'));
    if (auto failed = import_py(path, top)) return {Fault{std::move(*failed), {}}};
  }
  Ev r = call_named(Symbol(name), {});
  if (r.k == Ev::K::Fault) return {take_fault()};
  if (r.v.is(Kind::Err)) return {r.v.err_val()};
  return {};
}

std::optional<std::string> Interp::import_py(std::string_view path, std::string_view bind) {
  const PyBridge* py = py_bridge();
  if (py == nullptr) {
    return fmt::format("import py {}: python is not available yet", quote_str(path));
  }
  Value module = py->import_module(path);
  if (!module.is(Kind::Err) && bind != path) module = py->import_module(bind);
  if (module.is(Kind::Err)) {
    return fmt::format("import py {}: {}", quote_str(path), module.err_val().msg);
  }
  Symbol name(bind);
  grow_to<Value>(globals_, name.id(), Value());
  globals_[name.id()] = std::move(module);
  return std::nullopt;
}

std::optional<std::string> Interp::repl_decl(Decl decl) {
  if (const auto* imp = std::get_if<ImportDecl>(&decl); imp != nullptr && imp->py) {
    return import_py(imp->path, imp->path);
  }
  add_decl(decl, true);
  return std::nullopt;
}

std::variant<std::monostate, Value, Fault> Interp::repl_stmt(Stmt stmt) {
  if (marks_.empty()) push_scope();
  repl_stmts_.push_back(std::move(stmt));
  const Stmt& s = repl_stmts_.back();
  line_ = s.span.line;
  if (const auto* e = std::get_if<ExprStmt>(&s.kind)) {
    Ev r = eval(e->expr);
    switch (r.k) {
      case Ev::K::Fault: return take_fault();
      case Ev::K::Val:
      case Ev::K::Ret:
      case Ev::K::PyErr:
        if (r.v.is(Kind::Unit)) return std::monostate{};
        return std::move(r.v);
    }
  }
  Flow f = exec_stmt(s);
  if (f == Flow::Fault) return take_fault();
  if (f == Flow::Return) {
    Value v = std::move(ret_);
    ret_ = Value();
    if (!v.is(Kind::Unit)) return v;
  }
  return std::monostate{};
}

// ---- faults and positions ----

Ev Interp::fault(std::string msg) {
  fault_.msg = std::move(msg);
  fault_.trace.clear();
  for (const Frame& f : frames_) fault_.trace.push_back(f.name.str());
  return Ev::fault();
}

Ev Interp::unhandled_py(const Value& err) {
  return fault(fmt::format("unhandled python error: {}", err.err_val().msg));
}

std::string Interp::origin() const {
  if (file_ != nullptr) return fmt::format("{}:{}", *file_, line_);
  return fmt::format("line {}", line_);
}

ErrVal Interp::stamped(ErrVal e) const {
  if (e.origin.empty()) e.origin = origin();
  return e;
}

// ---- scopes and frames ----

bool Interp::bind(Symbol s, Value v) {
  // A frame's outermost scope, its parameters', starts at its base and needs no mark.
  size_t from = marks_.size() > mark_base_ ? marks_.back() : base_;
  for (size_t i = from; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.sym == s) {
      // A new binding: closures that captured the old one keep its cell.
      if (slot.cell != nullptr) {
        release_cell(slot.cell);
        slot.cell = nullptr;
      }
      slot.v = std::move(v);
      return true;
    }
  }
  slots_.emplace_back(s, std::move(v));
  return true;
}

bool Interp::recursion_fault() {
  fault(fmt::format("recursion limit exceeded ({})", kMaxCalls));
  std::vector<std::string> full = std::move(fault_.trace);
  if (full.size() <= 30) {  // a stack run low early has nothing to elide
    fault_.trace = std::move(full);
    return false;
  }
  std::vector<std::string> cut(full.begin(), full.begin() + 5);
  cut.push_back(fmt::format("... ({} frames elided)", full.size() - 30));
  cut.insert(cut.end(), full.end() - 25, full.end());
  fault_.trace = std::move(cut);
  return false;
}

Flow Interp::run_body(const std::vector<Stmt>& body) {
  for (const Stmt& s : body) {
    Flow f = exec_stmt(s);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

Flow Interp::exec_block(const std::vector<Stmt>& stmts) {
  // Only a Define binds into a block's own scope; a block without one needs no scope.
  bool binds = std::any_of(stmts.begin(), stmts.end(),
                           [](const Stmt& s) { return std::holds_alternative<Define>(s.kind); });
  if (!binds) return run_body(stmts);
  push_scope();
  Flow f = run_body(stmts);
  pop_scope();
  return f;
}

// ---- statements ----

Flow Interp::flow_of(Ev&& ev) {
  switch (ev.k) {
    case Ev::K::Ret: ret_ = std::move(ev.v); return Flow::Return;
    case Ev::K::PyErr: unhandled_py(ev.v); return Flow::Fault;
    case Ev::K::Fault: return Flow::Fault;
    case Ev::K::Val: return Flow::Normal;
  }
  return Flow::Fault;
}

Flow Interp::exec_stmt(const Stmt& s) {
  line_ = s.span.line;
  switch (s.kind.index()) {
    case 0: return exec_define(*std::get_if<Define>(&s.kind));
    case 1: return exec_assign(*std::get_if<Assign>(&s.kind));
    case 2: return exec_expr_stmt(*std::get_if<ExprStmt>(&s.kind));
    case 3: return exec_return(*std::get_if<Return>(&s.kind));
    case 4: return exec_if(*std::get_if<If>(&s.kind));
    case 5: return exec_range(*std::get_if<ForRange>(&s.kind));
    case 6: return exec_for(*std::get_if<For>(&s.kind));
    case 7: return exec_with(*std::get_if<With>(&s.kind));
    case 8: return Flow::Break;
    case 9: return Flow::Continue;
  }
  return Flow::Normal;
}

Flow Interp::exec_expr_stmt(const ExprStmt& e) {
  Ev r = eval(e.expr);
  return r.ok() ? Flow::Normal : flow_of(std::move(r));
}

Flow Interp::exec_return(const Return& ret) {
  const auto& values = ret.values;
  if (values.empty()) {
    ret_ = Value();
    return Flow::Return;
  }
  if (values.size() == 1) {
    Ev r = eval(values[0]);
    if (!r.ok()) return flow_of(std::move(r));
    ret_.swap(r.v);  // a plain exchange: whatever ret_ held is released with r
    return Flow::Return;
  }
  std::vector<Value> vals;
  vals.reserve(values.size());
  for (const Expr& e : values) {
    Ev r = eval(e);
    if (!r.ok()) return flow_of(std::move(r));
    vals.push_back(std::move(r.v));
  }
  ret_ = Value::tuple(std::move(vals));
  return Flow::Return;
}

Flow Interp::exec_with(const With& w) {
  Ev r = eval(w.expr);
  if (!r.ok()) return flow_of(std::move(r));
  if (!r.v.is(Kind::Py)) {
    fault("with needs a py value");
    return Flow::Fault;
  }
  fault("py with: python is not available yet");
  return Flow::Fault;
}

Flow Interp::exec_define(const Define& d) {
  const Names& n = names();
  Ev r = eval(d.value);
  if (r.k == Ev::K::Ret || r.k == Ev::K::Fault) return flow_of(std::move(r));
  if (d.names.size() == 1 && r.k == Ev::K::Val) {
    if (d.names[0] == n.underscore) return Flow::Normal;
    return bind(d.names[0], std::move(r.v)) ? Flow::Normal : Flow::Fault;
  }
  std::vector<Value> vals;
  if (r.k == Ev::K::PyErr) {
    // No py value can exist before the bridge: the value slots read as none.
    for (size_t i = 0; i + 1 < d.names.size(); ++i) vals.push_back(Value::none());
    vals.push_back(std::move(r.v));
  } else if (r.v.is(Kind::Py) && d.names.size() == 2) {
    vals.push_back(std::move(r.v));
    vals.push_back(Value::none());
  } else if (r.v.is(Kind::Tuple)) {
    vals = r.v.tuple_items();
  } else {
    vals.push_back(std::move(r.v));
  }
  if (vals.size() != d.names.size()) {
    fault("destructure arity mismatch");
    return Flow::Fault;
  }
  for (size_t i = 0; i < vals.size(); ++i) {
    if (d.names[i] == n.underscore) continue;
    if (!bind(d.names[i], std::move(vals[i]))) return Flow::Fault;
  }
  return Flow::Normal;
}

Flow Interp::exec_if(const If& s) {
  Ev c = eval(s.cond);
  if (!c.ok()) return flow_of(std::move(c));
  if (c.v.is_true()) return exec_block(s.then_body);
  for (const ElseIf& e : s.elifs) {
    Ev ce = eval(e.cond);
    if (!ce.ok()) return flow_of(std::move(ce));
    if (ce.v.is_true()) return exec_block(e.body);
  }
  if (s.else_body) return exec_block(*s.else_body);
  return Flow::Normal;
}

Flow Interp::exec_for(const For& s) {
  for (;;) {
    if (s.cond) {
      Ev c = eval(*s.cond);
      if (!c.ok()) return flow_of(std::move(c));
      if (!c.v.is_true()) return Flow::Normal;
    }
    Flow f = exec_block(s.body);
    switch (f) {
      case Flow::Normal:
      case Flow::Continue: break;
      case Flow::Break: return Flow::Normal;
      case Flow::Return:
      case Flow::Fault: return f;
    }
  }
}

Flow Interp::run_iteration(const std::vector<Symbol>& names_, std::span<Value> vals,
                           const std::vector<Stmt>& body) {
  size_t at = marks_.back();
  size_t n = std::min(names_.size(), vals.size());
  for (size_t i = 0; i < n; ++i) {
    if (names_[i] == names().underscore) continue;
    if (at < slots_.size() && slots_[at].sym == names_[i]) {
      Slot& slot = slots_[at];
      if (slot.cell != nullptr) {
        // A fresh variable: the closure that captured the last one keeps its cell.
        release_cell(slot.cell);
        slot.cell = nullptr;
      }
      slot.v = std::move(vals[i]);
    } else {
      truncate(at);
      slots_.emplace_back(names_[i], std::move(vals[i]));
    }
    ++at;
  }
  truncate(at);
  return run_body(body);
}

Flow Interp::exec_range(const ForRange& s) {
  Ev r = eval(s.iter);
  if (!r.ok()) return flow_of(std::move(r));
  const Value& it = r.v;
  auto step = [](Flow f, bool& stop) {
    switch (f) {
      case Flow::Normal:
      case Flow::Continue: return Flow::Normal;
      case Flow::Break: stop = true; return Flow::Normal;
      case Flow::Return:
      case Flow::Fault: stop = true; return f;
    }
    return f;
  };
  switch (it.kind()) {
    case Kind::Int: {
      LoopScope scope(*this);
      int64_t n = it.as_int();
      for (int64_t i = 0; i < n; ++i) {
        Value v = Value::integer(i);
        bool stop = false;
        Flow f = step(run_iteration(s.names, std::span<Value>(&v, 1), s.body), stop);
        if (stop) return f;
      }
      return Flow::Normal;
    }
    case Kind::Str: {
      LoopScope scope(*this);
      std::string text(it.str_view());
      size_t pos = 0;
      for (int64_t i = 0; pos < text.size(); ++i) {
        size_t start = pos;
        utf8_next(text, pos);
        Value vals[2] = {Value::integer(i),
                         Value::str(std::string_view(text).substr(start, pos - start))};
        bool stop = false;
        Flow f = step(run_iteration(s.names, vals, s.body), stop);
        if (stop) return f;
      }
      return Flow::Normal;
    }
    case Kind::List: return list_range(s, it);
    case Kind::Map: return map_range(s, it);
    case Kind::Py: fault("py range: python is not available yet"); return Flow::Fault;
    case Kind::Float:
    case Kind::Bool:
    case Kind::Struct:
    case Kind::None:
    case Kind::Err:
    case Kind::Func:
    case Kind::Module:
    case Kind::Handle:
    case Kind::Tuple:
    case Kind::Unit: break;
  }
  fault("cannot range over this value");
  return Flow::Fault;
}

}  // namespace kelda
