// The type checker: checks a whole loaded program before any of it runs and returns
// every diagnostic it finds, in the order found. It never stops at the first problem:
// a failed expression becomes `Unknown`, which every check accepts, so one mistake
// yields one message. The checker owns the program-level passes (imports, structs,
// signatures, `main`, bodies), scopes with option narrowing, the statement and
// expression rules (checker.cpp, check_expr.cpp) and calls of builtins, methods and
// module members with printf format checking (check_call.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/scoped.h"
#include "lang/facts.h"
#include "lang/types.h"
#include "support/symbol.h"
#include "syntax/ast.h"
#include "syntax/diag.h"

namespace kelda {

// Checks `program`; an empty result is success. With `needs_main`, the program must
// define `main` as `fn main()` or `fn main() (error?)`. What the interpreter needs to
// know of the program's types goes into `facts` when given.
std::vector<Diag> check_with(const Program& program, bool needs_main, StaticFacts* facts = nullptr);

// True when the name starts with an ASCII capital letter.
bool is_exported(std::string_view name);

enum class ImportKind : uint8_t { Py, Std, File };

class Checker {
 public:
  explicit Checker(bool needs_main, StaticFacts* facts = nullptr)
      : needs_main_(needs_main), facts_(facts) {}
  std::vector<Diag> run(const Program& program);

 private:
  struct ScopeMark {
    uint32_t vars;
    uint32_t refined;
  };
  struct StructInfo {
    std::vector<std::pair<Symbol, Type>> fields;
  };
  using Hint = std::optional<Type>;
  using Args = std::vector<Expr>;
  using NamedArgs = std::vector<NamedArg>;

  // ---- diagnostics and context (checker.cpp) ----
  void diag(Span at, std::string msg);
  void set_file(const Decl& d) { file_ = &decl_file(d); }
  bool trusts(std::string_view module) const;
  Type resolve(const TypeExpr& t, Span at);

  // ---- program passes (checker.cpp) ----
  void pass_imports(const Program& p);
  void bind_import(Symbol name, ImportKind kind, Span at);
  void pass_structs(const Program& p);
  void pass_recursive_structs(const Program& p);
  // Each struct's strongly connected component over its by-value struct fields: two
  // structs share one when each reaches the other.
  std::unordered_map<Symbol, uint32_t> by_value_cycles() const;
  void pass_signatures(const Program& p);
  void pass_file_modules(const Program& p);
  void pass_main(const Program& p);
  void pass_bodies(const Program& p);

  // ---- scopes (checker.cpp) ----
  void push_scope();
  void pop_scope();
  void top();
  size_t scope_of(uint32_t entry, uint32_t ScopeMark::*table) const;
  void declare(Symbol name, Type t, Span at);
  std::optional<Type> lookup(Symbol name) const;
  std::optional<Type> lookup_declared(Symbol name) const;  // `vars` only
  void refine(Symbol name, Type t);
  void invalidate(Symbol name);

  // ---- statements (checker.cpp) ----
  bool check_block_inline(const Block& stmts);
  bool check_stmt(const Stmt& s);
  void check_define(const Define& d, Span at);
  void check_assign(const Assign& a, Span at);
  void check_expr_stmt(const ExprStmt& e, Span at);
  void check_return(const Return& r, Span at);
  bool check_if(const If& s);
  void check_for_range(const ForRange& f, Span at);
  bool check_for(const For& f);
  void check_cond(const Expr& e);
  std::optional<std::pair<Symbol, Type>> narrowing(const Expr& cond, bool positive) const;
  void install_narrowing(const Expr& cond, bool positive);
  void invalidate_loop_assigns(const Block& body);

  // ---- expressions (check_expr.cpp) ----
  ExprTy check_expr(const Expr& e, Hint hint);
  // A chain of links (see spine_box), checked from its innermost link out in a loop.
  ExprTy check_chain(const Expr& top);
  // One link, given what the link below it (its first child) checked to.
  ExprTy check_link(const Expr& e, const ExprTy& below);
  Type expr_one(const Expr& e, Hint hint = std::nullopt);
  Type expr_pyish(const Expr& e, Hint hint = std::nullopt);
  Type one_of(const ExprTy& t, Span at, bool strict);
  // The values of a checked right-hand side; a chain is (py, error?). `slot` holds a
  // single value.
  static std::span<const Type> values_of(const ExprTy& t, Type& slot);
  Type check_name(const Name& n, Span at);
  Type check_list_lit(const ListLit& l, Span at, Hint hint);
  Type check_typed_list(const TypedListLit& l, Span at);
  Type check_map_lit(const MapLit& m, Span at);
  Type check_struct_lit(const StructLit& s, Span at);
  Type check_unary(const Unary& u, Span at);
  // The operators on links take the type of their first child, checked already.
  ExprTy check_binary(const Binary& b, Span at, Type l);
  ExprTy check_field(const Field& f, Span at, Type obj);
  ExprTy check_index(const Index& i, Span at, Type obj);
  Type check_slice(const Slice& s, Span at, Type obj);
  Type check_fn_lit(const FnLit& f, Span at, Hint hint);
  ExprTy check_check(const Check& c, Span at);
  ExprTy check_convert(const Convert& c, Span at);

  // ---- calls (check_call.cpp) ----
  ExprTy check_call(const Call& c, Span at);
  ExprTy check_method_call(const MethodCall& m, Span at);
  // What a method call's checked result adds: its named arguments, and the facts the
  // interpreter reads about it. Shared by a call on its own and a call in a chain.
  ExprTy method_call_result(const MethodCall& m, ExprTy result, Span at);
  ExprTy call(Type callee, const Args& args, Span at);
  void named_args(const NamedArgs& named, const ExprTy& result, Span at);
  void check_args(std::span<const Type> params, const Args& args, Span at);
  ExprTy builtin(std::string_view name, const Args& args, Span at);
  ExprTy method(const Expr& receiver, Symbol name, const Args& args, Span at);
  ExprTy method_on(Type recv, Symbol name, const Args& args, Span at);
  ExprTy str_method(std::string_view name, const Args& args, Span at);
  ExprTy list_method(Type list, std::string_view name, const Args& args, Span at);
  ExprTy map_method(Type map, std::string_view name, const Args& args, Span at);
  ExprTy handle_method(Type recv, std::string_view name, const Args& args, Span at);
  ExprTy module_method(Symbol module, Symbol name, const Args& args, Span at);
  // A member checked by CheckShape::NumSame, taking `want` arguments.
  ExprTy num_same_call(std::string_view module, std::string_view name, size_t want,
                       const Args& args, Span at);
  Type args_with_fn(Type expected, const Args& args, Span at);
  void check_format(std::string_view fn, std::string_view format, std::span<const Type> args,
                    Span at);

  bool is_std_import(std::string_view name) const;
  bool is_file_module(Symbol module) const;
  Symbol qualified(Symbol module, Symbol name);

  // ---- state ----
  ScopedTable vars_;     // declared variables of all scopes
  ScopedTable refined_;  // narrowed types of all scopes
  std::vector<ScopeMark> scopes_;
  std::span<const Type> fn_results_;  // interned storage
  std::vector<Diag> diags_;
  const std::optional<std::string>* file_ = nullptr;
  std::unordered_map<Symbol, StructInfo> structs_;
  std::unordered_map<Symbol, Type> funcs_;  // Fn types
  std::unordered_map<Symbol, std::pair<ImportKind, Symbol>> imports_;
  std::unordered_map<Symbol, const std::optional<std::string>*> import_files_;  // binding file
  std::unordered_map<uint64_t, Symbol> qualified_;  // (module, name) ids -> "module.name"
  // Names assigned inside a function literal of the current function: calling the
  // literal can change them between a none-check and a use, so they never narrow.
  std::vector<Symbol> closure_assigned_;
  // Names assigned anywhere in the current function: a literal may run after such an
  // assignment, so their narrowings outside a literal do not hold inside it.
  std::vector<Symbol> assigned_anywhere_;
  std::vector<const Expr*> chain_;  // links of the chains being checked, innermost last
  uint32_t loop_depth_ = 0;
  bool needs_main_;
  StaticFacts* facts_;
};

}  // namespace kelda
