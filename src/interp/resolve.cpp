/*
 * Binds each variable reference to a frame slot before the program runs, walking every function's
 * statements and expressions once. Each declaration pushes an entry that shadows the previous
 * binding of its name through head_, and closing a scope pops those entries and hands their slots
 * back, so sibling blocks reuse them. A literal reaches a variable of an enclosing function
 * through a chain of captures, one per literal level. Capture indices become real slots only once
 * each literal's frame size is known. Results land in the Resolution's tables, which reserve must
 * size for the node ids first.
 */
#include "interp/resolve.h"

#include <algorithm>

#include "syntax/walk.h"

namespace kelda {
namespace {

// Marks a capture index of the innermost function, not yet a slot.
constexpr uint32_t kCaptured = 0x80000000u;

// Only ever grows the vector, so reserving again for a session with more nodes keeps earlier
// results.
template <typename T>
void grow(std::vector<T>& v, size_t n, const T& fill) {
  if (v.size() < n) v.resize(n, fill);
}

// "_" is never declared; declare gives it kNoSlot.
const Symbol& underscore() {
  static const Symbol s("_");
  return s;
}

}  // namespace

// Each named function opens its own level above the session frame, which a whole program leaves
// unused.
Resolution resolve(const Program& program) {
  Resolution out;
  Resolver r(out);
  r.reserve(program.ids);
  for (const Decl& d : program.decls) {
    if (const auto* f = std::get_if<FnDecl>(&d)) r.function(*f);
  }
  return out;
}

Resolver::Resolver(Resolution& out) : out_(out) {
  // This is level 0. Its scope is never popped, so session variables persist from one statement to
  // the next.
  open_fn(nullptr);  // the session's frame, which only sessions use
}

void Resolver::reserve(const NodeIds& ids) {
  grow(out_.names_, ids.names, kNoSlot);
  grow(out_.fns_, ids.fn_decls, 0u);
  grow(out_.lits_, ids.fn_lits, LitFrame{});
  grow(out_.stmts_, ids.stmts, StmtSlots{});
}

void Resolver::open_fn(const FnLit* lit) {
  fns_.emplace_back();
  fns_.back().lit = lit;
  push_scope();
}

void Resolver::push_scope() {
  scopes_.push_back({entries_.size(), fns_.back().next});
}

// Restoring `next` frees the scope's slots for the next sibling, while `max` keeps the peak. For
// example, after two parameters, two sibling blocks that each declare one variable both get slot
// 2, and max becomes 3.
void Resolver::pop_scope() {
  const Scope& sc = scopes_.back();
  while (entries_.size() > sc.first) {
    const Entry& e = entries_.back();
    head_[e.name.id()] = e.prev;
    entries_.pop_back();
  }
  fns_.back().next = sc.next;
  scopes_.pop_back();
}

uint32_t Resolver::declare(Symbol s, bool fresh) {
  if (s == underscore()) return kNoSlot;
  grow(head_, size_t{s.id()} + 1, 0u);
  uint32_t h = head_[s.id()];
  // `:=` of a name the same scope holds already rebinds its slot.
  if (!fresh && h != 0 && h - 1 >= scopes_.back().first) return entries_[h - 1].slot;
  Fn& fn = fns_.back();
  uint32_t slot = fn.next++;
  fn.max = std::max(fn.max, fn.next);
  entries_.push_back({s, slot, h, static_cast<uint32_t>(fns_.size() - 1)});
  head_[s.id()] = static_cast<uint32_t>(entries_.size());
  return slot;
}

uint32_t Resolver::find(Symbol s) {
  if (s.id() >= head_.size() || head_[s.id()] == 0) return kNoSlot;
  return find_at(fns_.size() - 1, entries_[head_[s.id()] - 1]);
}

// `e` is the innermost binding of its name; it belongs to `level` or to a function
// enclosing it, from which a literal captures it.
uint32_t Resolver::find_at(size_t level, const Entry& e) {
  if (e.level == level) return e.slot;
  Fn& fn = fns_[level];
  // A variable this literal already captures keeps its capture index, so each outer variable is
  // captured once per literal.
  for (size_t k = 0; k < fn.captured.size(); ++k) {
    if (fn.captured[k].first == e.name) return kCaptured | static_cast<uint32_t>(k);
  }
  // A named function sees no outer names, so session or enclosing variables stay unresolved here.
  if (fn.lit == nullptr) return kNoSlot;
  uint32_t outer = find_at(level - 1, e);
  if (outer == kNoSlot) return kNoSlot;
  size_t k = fn.captured.size();
  // The outer slot is stored without the kCaptured bit. If it was the enclosing literal's capture
  // index rather than a real slot, capture_lits records it so that literal's lit() adds its size
  // later.
  fn.captured.emplace_back(e.name, outer & ~kCaptured);
  if ((outer & kCaptured) != 0) fns_[level - 1].capture_lits.emplace_back(fn.lit->id, k);
  return kCaptured | static_cast<uint32_t>(k);
}

void Resolver::function(const FnDecl& f) {
  file_ = f.file ? &*f.file : nullptr;
  open_fn(nullptr);
  for (const Param& p : f.params) declare(p.name, true);
  stmts(f.body);  // the body declares into the parameters' scope
  pop_scope();
  out_.fns_[f.id] = fns_.back().max;
  fns_.pop_back();
}

void Resolver::lit(const FnLit& f) {
  open_fn(&f);
  for (const Param& p : f.params) declare(p.name, true);
  stmts(f.body);
  pop_scope();
  Fn fn = std::move(fns_.back());
  fns_.pop_back();
  LitFrame& frame = out_.lits_[f.id];
  frame.file = file_;
  // Captures sit above the literal's own variables. For example, max 2 with two captures gives 4
  // slots, with the captures in slots 2 and 3.
  frame.slots = fn.max + static_cast<uint32_t>(fn.captured.size());
  frame.captures.clear();
  for (const auto& c : fn.captured) frame.captures.push_back(c.second);
  // Names and nested captures that held capture index k become slot max + k.
  for (uint32_t id : fn.capture_names) out_.names_[id] += fn.max;
  for (const auto& [id, k] : fn.capture_lits) out_.lits_[id].captures[k] += fn.max;
}

void Resolver::session_stmt(const Stmt& s) {
  file_ = nullptr;
  session_mark_ = entries_.size();
  stmt(s);
}

// A statement that did not run pops every entry it added, restoring the bindings those entries
// shadowed.
void Resolver::commit(bool ran) {
  if (ran) return;
  while (entries_.size() > session_mark_) {
    const Entry& e = entries_.back();
    head_[e.name.id()] = e.prev;
    entries_.pop_back();
  }
}

// All branches of one statement share `range`. Each starts at the same free slot, because pop
// restores it, and `hi` takes the largest end: a then-branch declaring two and an else-branch
// declaring one give hi = lo + 2.
void Resolver::block(const std::vector<Stmt>& body, StmtSlots& range) {
  push_scope();
  range.lo = fns_.back().next;
  stmts(body);
  range.hi = std::max(range.hi, fns_.back().next);
  pop_scope();
}

void Resolver::stmts(const std::vector<Stmt>& body) {
  for (const Stmt& s : body) stmt(s);
}

void Resolver::stmt(const Stmt& s) {
  StmtSlots& slots = out_.stmts_[s.id];
  // A statement without blocks keeps lo == hi, so it drops nothing.
  slots = StmtSlots{fns_.back().next, fns_.back().next, 0};
  std::visit(Overloaded{
                 [&](const Define& d) {
                   // The value is resolved before the names are declared, so `x := x` reads the
                   // outer x.
                   expr(d.value);
                   slots.decl = static_cast<uint32_t>(out_.decls_.size());
                   for (Symbol n : d.names) out_.decls_.push_back(declare(n, false));
                 },
                 [&](const Assign& a) {
                   expr(a.target);
                   expr(a.value);
                 },
                 [&](const ExprStmt& e) { expr(e.expr); },
                 [&](const Return& r) { exprs(r.values); },
                 [&](const If& i) {
                   expr(i.cond);
                   block(i.then_body, slots);
                   for (const ElseIf& e : i.elifs) {
                     expr(e.cond);
                     block(e.body, slots);
                   }
                   if (i.else_body) block(*i.else_body, slots);
                 },
                 [&](const ForRange& r) {
                   // The iterated expression is resolved outside the loop's scope, so it cannot
                   // see the loop's names.
                   expr(r.iter);
                   // The loop's names and the body's declarations share one scope.
                   push_scope();
                   slots.decl = static_cast<uint32_t>(out_.decls_.size());
                   for (Symbol n : r.names) out_.decls_.push_back(declare(n, false));
                   stmts(r.body);
                   slots.hi = fns_.back().next;
                   pop_scope();
                 },
                 [&](const For& f) {
                   if (f.cond) expr(*f.cond);
                   block(f.body, slots);
                 },
                 [&](const With& w) {
                   expr(w.expr);
                   block(w.body, slots);
                 },
                 [](const Break&) {},
                 [](const Continue&) {},
             },
             s.kind);
}

void Resolver::exprs(const std::vector<Expr>& es) {
  for (const Expr& e : es) expr(e);
}

void Resolver::expr(const Expr& e) {
  if (const auto* n = std::get_if<Name>(&e.kind)) {
    uint32_t slot = find(n->name);
    // The capture index is remembered in capture_names so that lit() can turn it into a real slot.
    if (slot != kNoSlot && (slot & kCaptured) != 0) {
      slot &= ~kCaptured;
      fns_.back().capture_names.push_back(n->id);
    }
    out_.names_[n->id] = slot;
    return;
  }
  if (const auto* f = std::get_if<FnLit>(&e.kind)) {
    lit(*f);
    return;
  }
  // Every other expression only holds expressions (and types, which name nothing here);
  // a chain is followed in a loop.
  auto each = Overloaded{
      [&](const Expr& child) { expr(child); },
      [](const std::vector<Stmt>&) {},
      [](const TypeExpr&) {},
  };
  if (is_link(e)) {
    for_each_chain_part(e, each);
  } else {
    for_each_child(e, each);
  }
}

}  // namespace kelda
