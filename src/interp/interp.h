// The tree-walking interpreter. Interp owns the state of one run: the program's
// functions and structs, the variable slots of every active call, the call stack with
// its positions, and the output sink. Statements yield a Flow, expressions an Ev; a
// fault's message and trace wait in the interpreter while the outcome propagates, so
// the common path carries no strings.
//
// Variables live in one flat slot array shared by all frames: each frame is a fixed
// run of slots from its base, and every variable reference was resolved to its slot
// before the run (resolve.h). A variable gets a shared Cell only when a closure
// captures it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "interp/py_api.h"
#include "interp/resolve.h"
#include "interp/value.h"
#include "lang/facts.h"
#include "lang/printf.h"
#include "support/symbol.h"
#include "support/text.h"
#include "syntax/ast.h"

namespace kelda {

// The shortcut evaluators (in-place operand reads, whole int and float expressions,
// the assignment, argument and literal shortcuts) must agree with the general path; a
// build configured with KELDA_FAST_PATHS off runs the tests without them to show it.
#if defined(KELDA_NO_FAST_PATHS)
inline constexpr bool kFastPaths = false;
#else
inline constexpr bool kFastPaths = true;
#endif

// Fuzzing builds define KELDA_STEP_LIMIT: a run then faults with "step limit reached"
// after that many statements, loop rounds and calls, so that no generated program runs
// forever. Other builds count nothing.
#if defined(KELDA_STEP_LIMIT)
inline constexpr uint64_t kStepLimit = KELDA_STEP_LIMIT;
#else
inline constexpr uint64_t kStepLimit = 0;
#endif

struct Fault {
  std::string msg;
  std::vector<std::string> trace;  // call names, outermost first
};

// The outcome of evaluating an expression. For PyErr the value is the Err; for Fault the
// payload is the interpreter's pending fault.
struct Ev {
  enum class K : uint8_t { Val, Ret, PyErr, Fault };
  K k = K::Val;
  Value v;

  static Ev val(Value v) { return {K::Val, std::move(v)}; }
  static Ev ret(Value v) { return {K::Ret, std::move(v)}; }
  static Ev py_err(Value err) { return {K::PyErr, std::move(err)}; }
  static Ev fault() { return {K::Fault, Value()}; }
  bool ok() const { return k == K::Val; }
};

// The outcome of a statement. Return's value and Fault's payload wait in the interpreter.
enum class Flow : uint8_t { Normal, Return, Break, Continue, Fault };

// Where print and printf go: standard output, flushed per write, or a capture buffer.
class OutSink {
 public:
  void set_stdout(bool on) { stdout_ = on; }
  bool is_stdout() const { return stdout_; }
  void push_str(std::string_view text);
  std::string take();  // the captured text, leaving the buffer empty

 private:
  bool stdout_ = false;
  std::string buf_;
};

// The end of run_named: success, a fault, or the error value `main` returned.
struct RunEnd {
  std::variant<std::monostate, Fault, ErrVal> v;
};

// Evaluated call arguments: a few live inline, more spill to the heap.
class ArgList {
 public:
  void push(Value v) {
    if (n_ < inline_.size()) {
      inline_[n_++] = std::move(v);
      return;
    }
    if (more_.empty()) {
      more_.assign(std::make_move_iterator(inline_.begin()),
                   std::make_move_iterator(inline_.end()));
    }
    more_.push_back(std::move(v));
    ++n_;
  }
  std::span<Value> span() {
    return n_ <= inline_.size() ? std::span<Value>(inline_.data(), n_) : std::span<Value>(more_);
  }

 private:
  std::array<Value, 6> inline_;
  std::vector<Value> more_;
  size_t n_ = 0;
};

class Interp {
 public:
  // Resolves the program itself. Output is captured.
  explicit Interp(const Program& program);
  // Shares a resolution of the program made once for several interpreters; both must
  // outlive this one.
  Interp(const Program& program, const Resolution& resolution);
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The program's arguments become strings: each sequence that is not UTF-8 becomes
  // U+FFFD.
  void set_args(std::vector<std::string> args) {
    for (std::string& a : args) a = utf8_lossy(a);
    args_ = std::move(args);
  }
  // What the checker learned of the program's types; must outlive the interpreter.
  // Without it (an unchecked session) an empty list's sum is the int 0.
  void set_facts(const StaticFacts* facts) { facts_ = facts; }
  const std::vector<std::string>& args() const { return args_; }
  OutSink& out() { return out_; }
  // The interpreter's heap, for its counts (blocks in use, the cycle collector's work).
  Heap& heap() { return heap_; }

  // Imports the py modules, then calls `name` with no arguments.
  RunEnd run_named(std::string_view name);
  // Interactive session: adds one declaration (an error message on failure) and runs one
  // statement in the session scope (its value, if any, or the fault). Their nodes must
  // be numbered from `session_ids()`, as `parse(text, session_ids())` does.
  NodeIds& session_ids() { return session_ids_; }
  std::optional<std::string> repl_decl(Decl decl);
  std::variant<std::monostate, Value, Fault> repl_stmt(Stmt stmt);

  // ---- used by the standard library and the bridge ----
  Ev fault(std::string msg);  // records a fault with the current call stack
  Fault take_fault() { return std::move(fault_); }
  std::string origin() const;
  ErrVal stamped(ErrVal e) const;
  Ev call_value(const Value& callee, std::span<Value> args);
  // A struct value of a registered struct type, fields in declaration order.
  std::optional<Value> make_struct(std::string_view name, std::vector<Value> fields);
  // The same by symbol, moving the fields in: for modules that make many of one type.
  std::optional<Value> make_struct(Symbol name, std::span<Value> fields);
  // The state a library module keeps for this run (the gpu module's leases) in the slot
  // module_state_slot() gave it; empty until the module sets it, dropped with the
  // interpreter.
  std::shared_ptr<void>& module_state(size_t slot) {
    if (slot >= module_state_.size()) module_state_.resize(slot + 1);
    return module_state_[slot];
  }

  // ---- statements and expressions ----
  Flow exec_stmt(const Stmt& s);
  Ev eval(const Expr& e);
  Ev zero(const TypeExpr& t) { return zero_depth(t, 0); }

 private:
  // One variable of a frame: its value, or the cell it shares with closures once one
  // captured it. An unbound slot holds Value::unbound().
  struct Slot {
    Value v = Value::unbound();
    Ref<Cell> cell;

    Slot() = default;
    explicit Slot(Value val) : v(std::move(val)) {}
    Value& value() { return cell ? cell->v : v; }
  };

  struct Frame {
    Symbol name;  // "fn" for a closure
    const std::vector<TypeExpr>* rets;
    uint32_t slot_base;       // caller's
    const std::string* file;  // caller's position
    uint32_t line;
  };

  // Per-interpreter memos kept beside the shared tree: the struct definition a field
  // node last read and the field's position there, and each string literal's value.
  struct FieldMemo {
    const StructDef* def = nullptr;
    uint32_t at = 0;
  };

  enum class Builtin : uint8_t { None, Print, Printf, Sprintf, Len, Charcode, Char, Append, Clone };

  // ---- core (interp.cpp) ----
  void add_decl(const Decl& d, bool repl);
  void size_tables(const NodeIds& ids);
  const FnDecl* find_fn(Symbol s) const { return s.id() < fns_.size() ? fns_[s.id()] : nullptr; }
  StructDef* find_struct(Symbol s) const {
    return s.id() < structs_.size() ? structs_[s.id()].get() : nullptr;
  }
  const Value* find_global(Symbol s) const {
    return s.id() < globals_.size() && !globals_[s.id()].is(ValueKind::Unit) ? &globals_[s.id()]
                                                                             : nullptr;
  }
  void set_struct(Symbol name, const std::vector<FieldDecl>& fields);
  // Imports the Python module `path` and binds `bind` (the path or its first part) to
  // the module that names; the fault text on failure.
  std::optional<std::string> import_py(std::string_view path, std::string_view bind);
  // The variable a name written in the program refers to, or null when it names none
  // (or one not bound yet, which only unchecked code can reach).
  Value* lookup(const Name& n) {
    uint32_t s = res_->slot(n);
    if (s == kNoSlot) return nullptr;
    Value& v = slots_[base_ + s].value();
    return v.is_unbound() ? nullptr : &v;
  }
  // The field of `s` that `f` names, or null. The position found last time serves while
  // the definition is the same; definitions live as long as the interpreter
  // (retired_defs_), so no other takes over an address.
  Value* field_of(StructObj& s, const Field& f) {
    FieldMemo& m = field_memo_[f.id];
    if (m.def == s.def.get()) return &s.fields()[m.at];
    int i = s.def->index_of(f.name);
    if (i < 0) return nullptr;
    m.def = s.def.get();
    m.at = static_cast<uint32_t>(i);
    return &s.fields()[i];
  }
  // A new binding of a frame slot: closures that captured the old one keep its cell.
  void bind(uint32_t slot, Value v) {
    Slot& s = slots_[base_ + slot];
    if (s.cell) s.cell.reset();
    s.v = std::move(v);
  }
  // Drops the variables of a block that ended: frame slots lo..hi.
  void unbind(uint32_t lo, uint32_t hi) {
    for (uint32_t i = lo; i < hi; ++i) {
      Slot& s = slots_[base_ + i];
      if (s.cell) s.cell.reset();
      s.v = Value::unbound();
    }
  }
  void truncate(size_t n) {
    while (slots_.size() > n) slots_.pop_back();  // inline, unlike erase's general loop
  }
  static constexpr size_t kMaxCalls = 1000;
  // False after recording a fault: the recursion limit at kMaxCalls active calls, or
  // "stack exhausted" when the native stack runs low before that, which a thread with
  // the workers' stack never sees (see stack_floor_).
  bool depth_check() {
    auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return (frames_.size() < kMaxCalls && sp > stack_floor_) || recursion_fault();
  }
  bool recursion_fault();  // records the fault with its shortened trace; false
  void elide_trace();      // the pending fault's trace, its middle cut when long
  // `body()` run from an entry point at the outermost frame, or nothing when an
  // allocation failed below it and unwound here: then the "out of memory" fault is
  // recorded with the calls that were active and the interpreter is back at the entry's
  // frame with `slots` slots.
  template <typename Body>
  auto unless_out_of_memory(Body&& body, size_t slots) -> std::optional<decltype(body())>;
  void out_of_memory(size_t slots);
  std::variant<std::monostate, Value, Fault> repl_run(const Stmt& s);  // repl_stmt's work
  // False after recording the step-limit fault; always true outside fuzzing builds.
  bool step() {
    if constexpr (kStepLimit == 0) {
      return true;
    } else {
      if (++steps_ <= kStepLimit) return true;
      fault("step limit reached");
      return false;
    }
  }
  // Pushes a frame of `slots` slots whose first ones, from arg_base, hold the arguments.
  void enter(Symbol name, const std::vector<TypeExpr>* rets, uint32_t arg_base, uint32_t slots) {
    frames_.push_back({name, rets, base_, file_, line_});
    base_ = arg_base;
    slots_.resize(size_t{arg_base} + slots);
  }
  void leave() {
    const Frame& f = frames_.back();
    truncate(base_);
    base_ = f.slot_base;
    file_ = f.file;
    line_ = f.line;
    frames_.pop_back();
  }
  Flow run_body(const std::vector<Stmt>& body);
  Flow flow_of(Ev&& ev);  // a non-Val outcome as the flow of the statement holding it
  // A statement's block: its statements, then its variables dropped.
  Flow exec_block(const std::vector<Stmt>& body, const StmtSlots& slots) {
    Flow f = run_body(body);
    if (slots.hi > slots.lo) unbind(slots.lo, slots.hi);
    return f;
  }
  Flow exec_define(const Define& d, const StmtSlots& slots);
  Flow exec_return(const Return& r);
  Flow exec_expr_stmt(const ExprStmt& e);
  Flow exec_with(const With& w, const StmtSlots& slots);
  Flow exec_if(const If& s, const StmtSlots& slots);
  Flow exec_for(const For& s, const StmtSlots& slots);
  Flow exec_range(const ForRange& s, const StmtSlots& slots);
  // One iteration of a range loop: binds the loop's names to the item's values (the
  // shorter list decides; a name left without a value is unbound) and runs the body.
  Flow run_iteration(const ForRange& s, const StmtSlots& slots, std::span<Value> vals);
  Ev unhandled_py(const Value& err);

  // ---- expressions (eval.cpp) ----
  // A link's first child (see spine_box). Where that child is itself the top of a chain
  // of links, the chain is evaluated in a loop, so that chains as long as their source
  // do not recurse natively once per link.
  Ev eval_below(const Expr& child) {
    if (is_link(child) && is_link(*spine_child(child))) return eval_chain(child);
    return eval(child);
  }
  // A chain from its innermost link out: each link is applied to the value of the one
  // below it (eval_link).
  Ev eval_chain(const Expr& top);
  Ev eval_link(const Expr& link, Value below);
  Ev eval_name(const Name& n);
  Ev eval_list(const std::vector<Expr>& elems);
  Value str_lit(const StrLit& s);
  Ev eval_unary(const Unary& u);
  Ev eval_field(const Field& f);
  Ev eval_index(const Expr& e);
  Ev eval_slice(const Slice& s);
  // The value of an operand: a pointer to a variable's stored value, or to `tmp` holding
  // the evaluated result; null when the outcome in `tmp` is not a value. Valid until the
  // next evaluation. Variables and literals, the usual operands, are read here without
  // a call; anything else goes to operand_of.
  [[gnu::always_inline]] const Value* operand(const Expr& e, Ev& tmp) {
    if constexpr (!kFastPaths) {
      tmp = eval_below(e);
      return tmp.ok() ? &tmp.v : nullptr;
    }
    if (const auto* n = std::get_if<Name>(&e.kind)) {
      if (const Value* v = lookup(*n)) return v;
    } else if (const auto* i = std::get_if<IntLit>(&e.kind)) {
      tmp.v = Value::integer(i->value);
      return &tmp.v;
    } else if (const auto* f = std::get_if<FloatLit>(&e.kind)) {
      tmp.v = Value::flt(f->value);
      return &tmp.v;
    }
    return operand_of(e, tmp);
  }
  const Value* operand_of(const Expr& e, Ev& tmp);
  // `try_whole` first tries the whole expression as an int or a float expression
  // (int_expr, float_expr).
  Ev eval_binary(const Binary& b, bool try_whole = true);
  // The operation on a left operand already evaluated: a link of a chain.
  Ev eval_binary_on(const Binary& b, const Value& left);
  Ev logic_rhs(const Binary& b, bool left);  // && and || once the left side is known
  // Evaluates the right operand and applies the operator; defined where used, inline.
  [[gnu::always_inline]] inline Ev binary_rhs(const Binary& b, const Value& left);
  // Evaluates an expression made only of int literals, ints read in place (variables,
  // fields and elements: peek) and + - * / %, straight to an int. Binaries are entered
  // only when the parser found them whole (Binary::arith_height), which bounds the
  // recursion. False for any other shape or when an operation would fault; such
  // expressions run no code, so the caller then evaluates normally and gets the same
  // value or the fault.
  [[gnu::always_inline]] bool int_expr(const Expr& e, int64_t& out) {
    if (const auto* i = std::get_if<IntLit>(&e.kind)) {
      out = i->value;
      return true;
    }
    if (const auto* b = std::get_if<Binary>(&e.kind)) return int_binary(*b, out);
    const Value* v = peek(e);
    if (v == nullptr || !v->is(ValueKind::Int)) return false;
    out = v->as_int();
    return true;
  }
  bool int_binary(const Binary& b, int64_t& out);
  // The same for floats and + - * /, which never fault on floats.
  [[gnu::always_inline]] bool float_expr(const Expr& e, double& out) {
    if (const auto* f = std::get_if<FloatLit>(&e.kind)) {
      out = f->value;
      return true;
    }
    if (const auto* b = std::get_if<Binary>(&e.kind)) return float_binary(*b, out);
    const Value* v = peek(e);
    if (v == nullptr || !v->is(ValueKind::Float)) return false;
    out = v->as_float();
    return true;
  }
  bool float_binary(const Binary& b, double& out);
  Ev eval_struct_lit(const StructLit& s);
  Ev eval_map_lit(const MapLit& m);
  Ev eval_check(const Check& c);
  Ev eval_convert(const Convert& c);
  Ev eval_fn_lit(const FnLit& f);
  Ev zero_depth(const TypeExpr& t, int depth);
  Ev binop(BinOp op, const Value& a, const Value& b);
  Ev index(const Value& obj, const Value& i);
  Ev slice(const Value& obj, const Value& lo, const Value& hi);
  Ev field(const Value& obj, Symbol name);
  Ev convert(const TypeExpr& target, Value v);
  Ev parse_failure(const TypeExpr& target, std::string_view what, std::string_view text);
  // A pointer to the stored value an expression names, without copying it, when the
  // expression is a variable, field or in-range index path free of calls and at most
  // kPeekDepth steps long.
  static constexpr int kPeekDepth = 16;
  [[gnu::always_inline]] const Value* peek(const Expr& e, int depth = 0) {
    if (const auto* n = std::get_if<Name>(&e.kind)) return lookup(*n);  // without a call
    if (!std::holds_alternative<Field>(e.kind) && !std::holds_alternative<Index>(e.kind)) {
      return nullptr;  // nor a call for what cannot be a path
    }
    return depth < kPeekDepth ? peek_path(e, depth) : nullptr;
  }
  const Value* peek_path(const Expr& e, int depth = 0);  // peek for a field or index

  // ---- calls (call.cpp) ----
  // A chain passes the value of the callee or receiver as `given`.
  Ev eval_call(const Call& c, const Value* given = nullptr);
  Ev eval_method_call(const MethodCall& m, const Value* given = nullptr);
  // Evaluates `args` onto the slot array (names unset), returning false on an abrupt
  // outcome stored in `abrupt`.
  bool eval_args_to_slots(const std::vector<Expr>& args, Ev& abrupt);
  Builtin builtin_of(Symbol s) const;
  bool eval_args(const std::vector<Expr>& args, ArgList& out, Ev& abrupt);
  Ev call_fn(const FnDecl& fn, uint32_t arg_base);
  Ev call_closure(ClosureData& c, uint32_t arg_base);
  Ev call_named(Symbol name, std::span<Value> args);
  Ev call_value_slots(const Value& callee, uint32_t arg_base);
  Ev builtin_call(Builtin b, Symbol name, std::span<Value> args);
  Ev error_builtin(Symbol name, std::span<Value> args);
  Ev format(std::span<Value> args, std::string& out, std::string_view who);
  Ev module_call(Symbol module, Symbol member, std::span<Value> args);

  // ---- methods and ranges (method.cpp) ----
  Ev method_call(const Value& recv, Symbol name, std::span<Value> args);
  Ev str_method(const Value& recv, Symbol name, std::span<Value> args);
  Ev list_method(const Value& recv, Symbol name, std::span<Value> args);
  Ev map_method(const Value& recv, Symbol name, std::span<Value> args);
  Flow list_range(const ForRange& s, const StmtSlots& slots, const Value& list);
  Flow map_range(const ForRange& s, const StmtSlots& slots, const Value& map);

  // ---- assignment (assign.cpp) ----
  Flow exec_assign(const Assign& a);
  // The field `target` names, ready to be given `v`, when found without code or faults.
  Value* field_place(const Expr& target, const Value& v);
  OrderedMap* map_place(const Expr& target);
  std::optional<Flow> append_in_place(const Assign& a);
  struct Step {
    Symbol field;  // empty for an index step
    Value key;
  };
  std::optional<std::string> assign_into(Value& target, std::span<const Step> steps, Value v);

  // ---- python values (python.cpp): the slow paths that hand py operands to the bridge ----
  // The bridge's operations, once a py value exists (which loaded it). Taking them
  // starts a lease when none runs: the thread keeps the GIL between operations for the
  // next kPyLease loop iterations and calls (py_tick) rather than taking it once per
  // operation. The lease ends sooner before anything that may block (a module member, a
  // handle method) and when control leaves through an entry point, so that Python
  // threads and other interpreters never wait on a thread that holds the GIL without
  // using it for long.
  const PyApi& py() {
    const PyApi& api = **py_api();
    if (py_lease_ == 0) {
      py_lease_ = kPyLease;
      api.lease(true);
    }
    return api;
  }
  static constexpr uint32_t kPyLease = 1000;
  void end_py_lease() {
    if (py_lease_ == 0) return;
    py_lease_ = 0;
    (**py_api()).lease(false);
  }
  // A loop iteration or a call (what any long computation is made of) is a step of
  // the lease; the last one ends it.
  void py_tick() {
    if (py_lease_ != 0) [[unlikely]]
      tick_py_lease();
  }
  void tick_py_lease();
  // Ends the lease when it goes out of scope: at the entry points.
  struct PyLeaseEnd {
    Interp& in;
    ~PyLeaseEnd() { in.end_py_lease(); }
  };
  // The bridge's operations, loading the module on first need; null after recording the
  // fault "{context}: {why}" (or "{why}" alone) when it cannot be loaded.
  const PyApi* load_py(std::string_view context);
  // A Python operation's result: its value, or its error stamped with the current
  // position as a pending Python error.
  Ev py_result(std::expected<Value, ErrVal> r);
  Ev py_call(const Value& callee, std::span<const Value> args, const std::vector<NamedArg>& named);
  // The conversion of a py value as its tuple (value, none) or (zero, error), or as the
  // two parts.
  Ev py_convert(const TypeExpr& target, const Value& v);
  Ev py_extract(const TypeExpr& target, const Value& v, Value& out, Value& err);
  Ev py_zero();
  Flow py_range(const ForRange& s, const StmtSlots& slots, const Value& obj);
  Flow py_with(const With& w, const StmtSlots& slots, const Value& cm);
  std::optional<std::string> py_assign(const Value& obj, std::span<const Step> steps, Value v);

  // ---- state ----
  Heap heap_;  // first, so that it ends after every member holding values
  // The resolution the interpreter reads: its own (for a session, which grows it line
  // by line) or one shared with other interpreters of the same program.
  std::unique_ptr<Resolution> own_res_;
  std::unique_ptr<Resolver> resolver_;
  const Resolution* res_;
  const StaticFacts* facts_ = nullptr;
  NodeIds session_ids_;
  std::deque<Decl> repl_decls_;  // a session's declarations and statements
  std::deque<Stmt> repl_stmts_;
  std::vector<std::string> py_imports_;
  std::vector<const FnDecl*> fns_;            // by symbol id
  std::vector<Ref<StructDef>> structs_;       // by symbol id
  std::vector<Ref<StructDef>> retired_defs_;  // replaced definitions
  std::vector<Value> globals_;                // by symbol id; Unit when absent
  std::vector<Slot> slots_;                   // the frames' variables, innermost frame last
  std::vector<Frame> frames_;
  std::vector<FieldMemo> field_memo_;  // by Field id
  std::vector<Value> str_lits_;        // by StrLit id; Unit until first evaluated
  // A call made with the native stack below this address faults: the rest is kept for
  // the deepest expression one frame can evaluate, about 100 KiB at the parser's nesting
  // limit, and for the libraries it calls. Set for the constructing thread, which is the
  // one that runs the interpreter.
  uintptr_t stack_floor_ = 0;
  uint64_t steps_ = 0;     // counted only under kStepLimit
  uint32_t py_lease_ = 0;  // steps left in the Python lease (0: none)
  uint32_t base_ = 0;      // first slot of the current frame
  const std::string* file_ = nullptr;
  uint32_t line_ = 0;
  std::vector<std::string> args_;
  OutSink out_;
  Value ret_;    // the value of a Return flow
  Fault fault_;  // the pending fault
  // Recently parsed printf formats, by text.
  std::vector<std::pair<std::string, std::vector<printf_fmt::Piece>>> formats_;
  std::unordered_map<uint64_t, const FnDecl*> module_fns_;  // (module, member) ids
  std::vector<Step> path_;                                  // assignment steps in progress
  std::vector<const Expr*> chain_;                          // links of chains in progress
  std::vector<std::shared_ptr<void>> module_state_;         // by module_state_slot()
};

}  // namespace kelda
