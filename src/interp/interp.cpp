/*
 * Builds an interpreter from a program and runs it. Construction makes the interpreter's heap
 * current and registers declarations: functions by symbol id, structs (a replaced definition is
 * retired, not freed) and module globals. The entry points run_named, repl_decl and repl_stmt also
 * make that heap current while they work. exec_stmt dispatches each statement by tag, and flow_of
 * turns any non-Val expression outcome into a Flow. Blocks and loops unbind their slot ranges when
 * they end. A fault stores its message and the active call names in fault_, and an allocation
 * failure caught at an entry point winds frames and slots back to that entry's state.
 */
#include "interp/interp.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "interp/names.h"
#include "lang/modules.h"
#include "support/text.h"

namespace kelda {
namespace {

// The lowest address a call may start at on this thread's stack (0 when unknown): the
// stack's end plus a reserve for the deepest expression evaluated between two calls.
// On a worker's 128 MiB the other 124 MiB hold a thousand calls of the deepest nesting
// the parser admits (about 90 KiB each), so programs meet the recursion limit first.
// Asking costs a read of the process's memory map on the main thread, so each thread
// asks once.
uintptr_t ask_stack_floor() {
  pthread_attr_t attr;
  // A floor of 0 puts every stack pointer above it, so depth_check then bounds depth by kMaxCalls
  // alone.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return 0;
  // The reserve is an eighth of the stack, capped at 4 MiB: an 8 MiB stack keeps 1 MiB, and a 128
  // MiB stack keeps 4 MiB rather than 16. It is counted up from the lowest address, since
  // depth_check faults once the frame address falls to the floor.
  size_t reserve = std::min<size_t>(size / 8, size_t{4} << 20);
  return reinterpret_cast<uintptr_t>(low) + reserve;
}

uintptr_t stack_floor() {
  // A thread_local static is initialised on the thread's first call only, so the stack is asked
  // about once per thread.
  thread_local const uintptr_t floor = ask_stack_floor();
  return floor;
}

template <typename T>
void grow_to(std::vector<T>& v, uint32_t id, T fill) {
  // Grows to at least the number of symbols known now, so later ids need no resize of their own.
  // For example, id 3 with 50 symbols gives a size of 50. Only new entries get `fill`, and an id
  // already in range changes nothing.
  if (id >= v.size()) v.resize(std::max<size_t>(id + 1, Symbol::count()), fill);
}

}  // namespace

// ---- OutSink ----

void OutSink::push_str(std::string_view text) {
  if (!stdout_) {
    buf_ += text;
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string OutSink::take() {
  // A moved-from string is left in an unspecified state, so the clear is what guarantees an empty
  // buffer for the next capture.
  std::string s = std::move(buf_);
  buf_.clear();
  return s;
}

// ---- construction ----

Interp::Interp(const Program& program)
    : own_res_(std::make_unique<Resolution>()),
      resolver_(std::make_unique<Resolver>(*own_res_)),
      res_(own_res_.get()),
      session_ids_(program.ids),
      stack_floor_(stack_floor()) {
  // The heap stays current for the whole constructor, so struct definitions and module values made
  // here come from this interpreter's heap.
  Heap::Use use(heap_);
  names();
  resolver_->reserve(program.ids);
  // Every function is resolved before size_tables and before any declaration is registered.
  for (const Decl& d : program.decls) {
    if (const auto* f = std::get_if<FnDecl>(&d)) resolver_->function(*f);
  }
  size_tables(program.ids);
  slots_.reserve(1024);
  for (const Decl& d : program.decls) add_decl(d, false);
}

Interp::Interp(const Program& program, const Resolution& resolution)
    : res_(&resolution), session_ids_(program.ids), stack_floor_(stack_floor()) {
  Heap::Use use(heap_);
  names();
  size_tables(program.ids);
  slots_.reserve(1024);
  for (const Decl& d : program.decls) add_decl(d, false);
}

Interp::~Interp() {
  Heap::Use use(heap_);
  // The lease ends before any value is released.
  end_py_lease();
  // Values may point at struct definitions and syntax trees: drop them first.
  slots_.clear();
  globals_.clear();
  ret_ = Value();
  structs_.clear();
  retired_defs_.clear();
  str_lits_.clear();
  path_.clear();
  // Once every member's values are gone, whatever is left in this heap's cycle rings is emptied.
  drop_cycles(heap_);
}

void Interp::size_tables(const NodeIds& ids) {
  // The tables only grow: a smaller NodeIds never shrinks them.
  if (field_memo_.size() < ids.fields) field_memo_.resize(ids.fields);
  if (str_lits_.size() < ids.strs) str_lits_.resize(ids.strs);
}

void Interp::set_struct(Symbol name, const std::vector<FieldDecl>& fields) {
  auto def = Ref<StructDef>::adopt(new StructDef());
  def->name = name;
  for (const FieldDecl& f : fields) {
    def->fields.push_back(f.name);
    def->types.push_back(f.ty);
  }
  if (name.id() >= structs_.size())
    structs_.resize(std::max<size_t>(name.id() + 1, Symbol::count()));
  // The replaced definition is kept alive so its address cannot be reused by a new one, which
  // would make a stale FieldMemo match a different field layout.
  if (structs_[name.id()]) retired_defs_.push_back(std::move(structs_[name.id()]));
  structs_[name.id()] = std::move(def);
}

// `d` outlives the interpreter: the program's, or a session's own copy.
void Interp::add_decl(const Decl& d, bool repl) {
  if (const auto* f = std::get_if<FnDecl>(&d)) {
    grow_to<const FnDecl*>(fns_, f->name.id(), nullptr);
    fns_[f->name.id()] = f;
    // The (module, member) memo holds FnDecl pointers, so it is dropped whenever a function is
    // added, in case an entry names an older declaration.
    module_fns_.clear();
  } else if (const auto* s = std::get_if<StructDecl>(&d)) {
    set_struct(s->name, s->fields);
  } else if (const auto* imp = std::get_if<ImportDecl>(&d)) {
    if (imp->py) {
      // Program imports wait for run_named. In a session, repl_decl imports at once and returns
      // before reaching here.
      if (!repl) py_imports_.push_back(imp->path);
      return;
    }
    // A non-py import binds a global, under the symbol of its path, to the module value, then
    // registers the module's struct shapes.
    Symbol name(imp->path);
    grow_to<Value>(globals_, name.id(), Value());
    globals_[name.id()] = Value::module(name);
    for (const StructShape& sd : struct_exprs(imp->path)) set_struct(sd.name, sd.fields);
  }
}

std::optional<Value> Interp::make_struct(std::string_view name, std::vector<Value> fields) {
  return make_struct(Symbol(name), std::span<Value>(fields));
}

std::optional<Value> Interp::make_struct(Symbol name, std::span<Value> fields) {
  Heap::Use use(heap_);
  StructDef* def = find_struct(name);
  // An unknown struct name or a wrong field count yields nullopt rather than a fault.
  if (def == nullptr || def->fields.size() != fields.size()) return std::nullopt;
  return StructObj::make(def, fields);
}

// ---- entry points ----

RunEnd Interp::run_named(std::string_view name) {
  Heap::Use use(heap_);
  PyLeaseEnd lease_end{*this};
  for (const std::string& path : py_imports_) {
    // "a.b" loads a.b and binds a.
    std::string_view top = std::string_view(path).substr(0, path.find('.'));
    // The first failing import ends the run with an empty trace, and later imports are not tried.
    if (auto failed = import_py(path, top)) return {Fault{std::move(*failed), {}}};
  }
  Ev r =
      unless_out_of_memory([&] { return call_named(Symbol(name), {}); }, 0).value_or(Ev::fault());
  if (r.k == Ev::K::Fault) return {take_fault()};
  // `main` returning an Err value ends the run with that error rather than with success.
  if (r.v.is(ValueKind::Err)) return {r.v.err_val()};
  return {};
}

std::optional<std::string> Interp::repl_decl(Decl decl) {
  Heap::Use use(heap_);
  if (const auto* imp = std::get_if<ImportDecl>(&decl); imp != nullptr && imp->py) {
    return import_py(imp->path, imp->path);
  }
  // A deque keeps references to its earlier elements valid across push_back, so the FnDecl
  // pointers in fns_ and the resolution's view of earlier declarations remain valid.
  repl_decls_.push_back(std::move(decl));
  const Decl& d = repl_decls_.back();
  // session_ids_ has grown with the parse of this declaration, so the resolver and tables are
  // widened to cover its new nodes.
  resolver_->reserve(session_ids_);
  size_tables(session_ids_);
  if (const auto* f = std::get_if<FnDecl>(&d)) resolver_->function(*f);
  add_decl(d, true);
  return std::nullopt;
}

std::variant<std::monostate, Value, Fault> Interp::repl_stmt(Stmt stmt) {
  Heap::Use use(heap_);
  PyLeaseEnd lease_end{*this};
  repl_stmts_.push_back(std::move(stmt));
  const Stmt& s = repl_stmts_.back();
  resolver_->reserve(session_ids_);
  size_tables(session_ids_);
  resolver_->session_stmt(s);
  // The session frame is the outermost one, at slot 0.
  if (slots_.size() < resolver_->session_slots()) slots_.resize(resolver_->session_slots());
  line_ = s.span.line;
  // On an allocation failure the slots are cut back to the size the session frame had before this
  // statement ran.
  auto ran = unless_out_of_memory([&] { return repl_run(s); }, slots_.size());
  std::variant<std::monostate, Value, Fault> out = ran ? std::move(*ran) : take_fault();
  // The resolver is told whether the statement ended without a fault.
  resolver_->commit(!std::holds_alternative<Fault>(out));
  return out;
}

std::variant<std::monostate, Value, Fault> Interp::repl_run(const Stmt& s) {
  std::variant<std::monostate, Value, Fault> out;
  if (const auto* e = std::get_if<ExprStmt>(&s.kind)) {
    Ev r = eval(e->expr);
    switch (r.k) {
      case Ev::K::Fault: out = take_fault(); break;
      case Ev::K::Val:
      case Ev::K::Ret:
      // A Python error reaching the prompt is shown as its Err value, not reported as a fault.
      case Ev::K::PyErr:
        if (!r.v.is(ValueKind::Unit)) out = std::move(r.v);
        break;
    }
  } else {
    Flow f = exec_stmt(s);
    if (f == Flow::Fault) {
      out = take_fault();
    } else if (f == Flow::Return) {
      // ret_ is reset so the returned value is not held until the next Return.
      Value v = std::move(ret_);
      ret_ = Value();
      if (!v.is(ValueKind::Unit)) out = std::move(v);
    }
  }
  return out;
}

// ---- faults and positions ----

Ev Interp::fault(std::string msg) {
  fault_.msg = std::move(msg);
  fault_.trace.clear();
  // The trace is rebuilt from frames_ for each fault, replacing any earlier one.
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
  // An origin already set is kept, so an error passed along keeps its first position.
  if (e.origin.empty()) e.origin = origin();
  return e;
}

// ---- frames ----

bool Interp::recursion_fault() {
  // Reaching here with fewer than kMaxCalls frames means the native stack floor was hit. With 400
  // frames the message is "stack exhausted with 400 calls active".
  if (frames_.size() < kMaxCalls) {
    fault(fmt::format("stack exhausted with {} calls active", frames_.size()));
  } else {
    fault(fmt::format("recursion limit exceeded ({})", kMaxCalls));
  }
  elide_trace();
  return false;
}

void Interp::elide_trace() {
  std::vector<std::string>& full = fault_.trace;
  if (full.size() <= 30) return;
  // For a 100-name trace: the first 5 names, then "... (70 frames elided)", then the last 25,
  // which makes 31 entries.
  std::vector<std::string> cut(full.begin(), full.begin() + 5);
  cut.push_back(fmt::format("... ({} frames elided)", full.size() - 30));
  cut.insert(cut.end(), full.end() - 25, full.end());
  full = std::move(cut);
}

void Interp::out_of_memory(size_t slots) {
  // Returns pop frames; unwinding does not, so the failed calls are still recorded.
  fault("out of memory");
  elide_trace();
  // The outermost frame saved the entry's own base and position when it was entered, so restoring
  // them returns to the state before any call.
  if (!frames_.empty()) {
    const Frame& entry = frames_.front();
    base_ = entry.slot_base;
    file_ = entry.file;
    line_ = entry.line;
    frames_.clear();
  }
  truncate(slots);
  // An unwound evaluation can leave partial chain and assignment-step lists, so both are emptied.
  chain_.clear();
  path_.clear();
}

template <typename Body>
auto Interp::unless_out_of_memory(Body&& body, size_t slots) -> std::optional<decltype(body())> {
  // Only allocation failures are caught; any other exception passes through.
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out_of_memory(slots);
  return std::nullopt;
}

Flow Interp::run_body(const std::vector<Stmt>& body) {
  for (const Stmt& s : body) {
    Flow f = exec_stmt(s);
    // Return, Break, Continue and Fault all stop the block and go to the enclosing statement.
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// ---- statements ----

Flow Interp::flow_of(Ev&& ev) {
  switch (ev.k) {
    case Ev::K::Ret: ret_ = std::move(ev.v); return Flow::Return;
    // A Python error that no statement consumed becomes a fault here.
    case Ev::K::PyErr: unhandled_py(ev.v); return Flow::Fault;
    case Ev::K::Fault: return Flow::Fault;
    case Ev::K::Val: return Flow::Normal;
  }
  // Only reached for a K value outside the enumerators.
  return Flow::Fault;
}

Flow Interp::exec_stmt(const Stmt& s) {
  // line_ is set first, so origin() for anything raised while the statement runs names its line.
  line_ = s.span.line;
  if (!step()) return Flow::Fault;
  switch (tag(s)) {
    case StmtTag::Define: return exec_define(*std::get_if<Define>(&s.kind), res_->stmt(s));
    case StmtTag::Assign: return exec_assign(*std::get_if<Assign>(&s.kind));
    case StmtTag::ExprStmt: return exec_expr_stmt(*std::get_if<ExprStmt>(&s.kind));
    case StmtTag::Return: return exec_return(*std::get_if<Return>(&s.kind));
    case StmtTag::If: return exec_if(*std::get_if<If>(&s.kind), res_->stmt(s));
    case StmtTag::ForRange: return exec_range(*std::get_if<ForRange>(&s.kind), res_->stmt(s));
    case StmtTag::For: return exec_for(*std::get_if<For>(&s.kind), res_->stmt(s));
    case StmtTag::With: return exec_with(*std::get_if<With>(&s.kind), res_->stmt(s));
    case StmtTag::Break: return Flow::Break;
    case StmtTag::Continue: return Flow::Continue;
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
    // A bare return gives the unit value.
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
    // Any abrupt outcome abandons the values already gathered.
    if (!r.ok()) return flow_of(std::move(r));
    vals.push_back(std::move(r.v));
  }
  ret_ = Value::tuple(std::move(vals));
  return Flow::Return;
}

Flow Interp::exec_with(const With& w, const StmtSlots& slots) {
  Ev r = eval(w.expr);
  if (!r.ok()) return flow_of(std::move(r));
  if (!r.v.is(ValueKind::Py)) {
    fault("with needs a py value");
    return Flow::Fault;
  }
  return py_with(w, slots, r.v);
}

Flow Interp::exec_define(const Define& d, const StmtSlots& slots) {
  Ev r = eval(d.value);
  // Ret and Fault propagate at once, while a PyErr goes on to be destructured.
  if (r.k == Ev::K::Ret || r.k == Ev::K::Fault) return flow_of(std::move(r));
  if (d.names.size() == 1 && r.k == Ev::K::Val) {
    uint32_t slot = res_->declared(slots, 0);
    // A name the resolution gave no slot drops its value.
    if (slot != kNoSlot) bind(slot, std::move(r.v));
    return Flow::Normal;
  }
  std::vector<Value> vals;
  if (r.k == Ev::K::PyErr) {
    // The value slots read as Python's None.
    for (size_t i = 0; i + 1 < d.names.size(); ++i) vals.push_back(py().py_none());
    vals.push_back(std::move(r.v));
  } else if (r.v.is(ValueKind::Py) && d.names.size() == 2) {
    vals.push_back(std::move(r.v));
    vals.push_back(Value::none());
  } else if (r.v.is(ValueKind::Tuple)) {
    // The tuple's items are copied, and their count must equal the number of names.
    vals = r.v.tuple_items();
  } else {
    vals.push_back(std::move(r.v));
  }
  if (vals.size() != d.names.size()) {
    fault("destructure arity mismatch");
    return Flow::Fault;
  }
  for (size_t i = 0; i < vals.size(); ++i) {
    uint32_t slot = res_->declared(slots, i);
    if (slot != kNoSlot) bind(slot, std::move(vals[i]));
  }
  return Flow::Normal;
}

Flow Interp::exec_if(const If& s, const StmtSlots& slots) {
  Ev c = eval(s.cond);
  if (!c.ok()) return flow_of(std::move(c));
  // Each branch runs with the same slot range, which is unbound when it ends.
  if (c.v.is_true()) return exec_block(s.then_body, slots);
  for (const ElseIf& e : s.elifs) {
    Ev ce = eval(e.cond);
    if (!ce.ok()) return flow_of(std::move(ce));
    if (ce.v.is_true()) return exec_block(e.body, slots);
  }
  if (s.else_body) return exec_block(*s.else_body, slots);
  return Flow::Normal;
}

Flow Interp::exec_for(const For& s, const StmtSlots& slots) {
  // Each iteration's variables are new bindings: a closure that captured one keeps its
  // cell when the next iteration binds the slot again. They are dropped when the loop
  // ends.
  Flow out = Flow::Normal;
  for (;;) {
    // Each round counts as a lease tick and a step before its condition is evaluated.
    py_tick();
    if (!step()) {
      out = Flow::Fault;
      break;
    }
    if (s.cond) {
      Ev c = eval(*s.cond);
      if (!c.ok()) {
        out = flow_of(std::move(c));
        break;
      }
      if (!c.v.is_true()) break;
    }
    Flow f = run_body(s.body);
    if (f == Flow::Normal || f == Flow::Continue) continue;
    // Break leaves `out` as Normal, while Return and Fault pass up.
    if (f != Flow::Break) out = f;
    break;
  }
  // The last round's bindings are dropped when the loop ends.
  if (slots.hi > slots.lo) unbind(slots.lo, slots.hi);
  return out;
}

Flow Interp::run_iteration(const ForRange& s, const StmtSlots& slots, std::span<Value> vals) {
  py_tick();
  if (!step()) return Flow::Fault;
  size_t n = s.names.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t slot = res_->declared(slots, i);
    if (slot == kNoSlot) continue;
    // Values are moved out of `vals`. A name beyond the values has its slot unbound, so an earlier
    // round's binding does not remain.
    if (i < vals.size()) {
      bind(slot, std::move(vals[i]));
    } else {
      unbind(slot, slot + 1);
    }
  }
  return run_body(s.body);
}

namespace {

// How one iteration's flow steers the loop: true to stop with `out`.
bool loop_ends(Flow f, Flow& out) {
  switch (f) {
    case Flow::Normal:
    case Flow::Continue: return false;
    case Flow::Break: out = Flow::Normal; return true;
    case Flow::Return:
    case Flow::Fault: out = f; return true;
  }
  return false;
}

}  // namespace

Flow Interp::exec_range(const ForRange& s, const StmtSlots& slots) {
  Ev r = eval(s.iter);
  if (!r.ok()) return flow_of(std::move(r));
  // r.v keeps the iterated value alive until the loop ends.
  const Value& it = r.v;
  Flow out = Flow::Normal;
  switch (it.kind()) {
    case ValueKind::Int: {
      int64_t n = it.as_int();
      // A count of zero or less runs no iteration.
      for (int64_t i = 0; i < n; ++i) {
        Value v = Value::integer(i);
        if (loop_ends(run_iteration(s, slots, std::span<Value>(&v, 1)), out)) break;
      }
      break;
    }
    case ValueKind::Str: {
      std::string_view text = it.str_view();  // `it` holds the string for the loop
      size_t pos = 0;
      // i counts the pieces utf8_next steps over, not bytes, and each piece is the text from
      // `start` to the new pos.
      for (int64_t i = 0; pos < text.size(); ++i) {
        size_t start = pos;
        utf8_next(text, pos);
        Value vals[2] = {Value::integer(i), Value::str(text.substr(start, pos - start))};
        if (loop_ends(run_iteration(s, slots, vals), out)) break;
      }
      break;
    }
    case ValueKind::List: out = list_range(s, slots, it); break;
    case ValueKind::Map: out = map_range(s, slots, it); break;
    case ValueKind::Py: out = py_range(s, slots, it); break;
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Struct:
    case ValueKind::None:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    // Returning here skips the unbind below, as no slot was bound.
    case ValueKind::Unit: fault("cannot range over this value"); return Flow::Fault;
  }
  if (slots.hi > slots.lo) unbind(slots.lo, slots.hi);
  return out;
}

}  // namespace kelda
