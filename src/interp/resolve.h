// Name resolution for the interpreter: before anything runs, every variable a program
// names is bound to a slot of its function's frame, so that reading or writing it at
// run time is an index, and every function learns how many slots its frame needs.
// Scopes are lexical, so the binding a name finds at run time is decided by where it is
// written; a name no scope declares (a function, a module, a builtin, or nothing) is
// looked up by symbol when it runs. The result lives in side tables indexed by the node
// numbers of the syntax tree, which therefore stays read-only and can be shared by
// several interpreters at once.
//
// Frames: a function's parameters take slots 0..n-1, its variables the slots above;
// a block's variables are dropped when it ends, and sibling blocks reuse slots. A
// function literal's captured variables take the frame's top slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/symbol.h"
#include "syntax/ast.h"

namespace kelda {

inline constexpr uint32_t kNoSlot = UINT32_MAX;

// What a statement declares. `lo..hi` are the slots its blocks declare into directly
// (nested blocks drop their own), dropped when the statement ends; for a `:=` or a range
// loop, `decl` is where the slots of its names start in the resolution's name list, one
// per name (kNoSlot for "_").
struct StmtSlots {
  uint32_t lo = 0;
  uint32_t hi = 0;
  uint32_t decl = 0;
};

// What a function literal's frame looks like. `captures[k]` is the slot, in the frame
// that evaluates the literal, of the variable the closure keeps as its slot
// `slots - captures.size() + k`. `file` is the source file the literal is written in
// (null in a session), which its calls run in wherever they are called from.
struct LitFrame {
  uint32_t slots = 0;
  std::vector<uint32_t> captures;
  const std::string* file = nullptr;
};

class Resolution {
 public:
  // The frame slot of a variable reference, or kNoSlot when it names no variable.
  uint32_t slot(const Name& n) const { return names_[n.id]; }
  uint32_t frame_slots(const FnDecl& f) const { return fns_[f.id]; }
  const LitFrame& frame(const FnLit& f) const { return lits_[f.id]; }
  const StmtSlots& stmt(const Stmt& s) const { return stmts_[s.id]; }
  // The slot of the i-th name a `:=` or range loop declares.
  uint32_t declared(const StmtSlots& s, size_t i) const { return decls_[s.decl + i]; }

 private:
  friend class Resolver;
  std::vector<uint32_t> names_;   // by Name id
  std::vector<uint32_t> fns_;     // by FnDecl id
  std::vector<LitFrame> lits_;    // by FnLit id
  std::vector<StmtSlots> stmts_;  // by Stmt id
  std::vector<uint32_t> decls_;
};

// Resolves every function of a whole program.
Resolution resolve(const Program& program);

// Fills a Resolution: whole programs through `resolve`; an interactive session function
// by function as they are declared, and statement by statement in one persistent
// top-level scope whose variables live in the session frame's slots.
class Resolver {
 public:
  explicit Resolver(Resolution& out);
  // Makes room for nodes numbered below `ids`.
  void reserve(const NodeIds& ids);
  void function(const FnDecl& f);
  // Resolves one session statement. The names a top-level `:=` declares stay declared
  // only when `commit(true)` follows: a statement that faulted before binding leaves
  // the session scope as it was.
  void session_stmt(const Stmt& s);
  void commit(bool ran);
  // Slots the session frame needs for everything resolved so far.
  uint32_t session_slots() const { return fns_.front().max; }

 private:
  // One binding: entries form a stack in scope order, each linking to the binding of
  // the same name it shadows, and `head_` finds a name's innermost binding.
  struct Entry {
    Symbol name;
    uint32_t slot;
    uint32_t prev;  // index + 1 of the shadowed entry; 0 for none
    uint32_t level;
  };
  struct Scope {
    size_t first;   // first entry of the scope
    uint32_t next;  // the function's next free slot when the scope opened
  };
  // A function being resolved, at nesting level = its index in fns_ (0 is the session).
  struct Fn {
    const FnLit* lit = nullptr;  // null for a named function, which sees no outer names
    uint32_t next = 0;
    uint32_t max = 0;
    std::vector<std::pair<Symbol, uint32_t>> captured;  // name, slot in the outer frame
    // References to a capture, fixed once the frame's size is known: name ids and
    // nested literals' capture entries, holding the capture index until then.
    std::vector<uint32_t> capture_names;
    std::vector<std::pair<uint32_t, size_t>> capture_lits;  // literal id, entry
  };

  void open_fn(const FnLit* lit);
  void push_scope();
  void pop_scope();
  uint32_t declare(Symbol s, bool fresh);
  uint32_t find(Symbol s);
  uint32_t find_at(size_t level, const Entry& e);
  void block(const std::vector<Stmt>& body, StmtSlots& range);
  void stmts(const std::vector<Stmt>& body);
  void stmt(const Stmt& s);
  void exprs(const std::vector<Expr>& es);
  void expr(const Expr& e);
  void lit(const FnLit& f);

  Resolution& out_;
  const std::string* file_ = nullptr;  // of the function being resolved
  std::vector<Entry> entries_;
  std::vector<uint32_t> head_;  // by symbol id: index + 1 of the innermost entry
  std::vector<Scope> scopes_;
  std::vector<Fn> fns_;
  size_t session_mark_ = 0;  // entries before the last session statement
};

}  // namespace kelda
