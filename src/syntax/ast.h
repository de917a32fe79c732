// The syntax tree: the one representation of a program that every later stage reads.
// Nodes are plain tagged data: each node owns its children (through Box and vectors),
// there is no sharing and no parent link, and copying a node copies its subtree.
// Names are interned Symbols; `file` is filled by the loader for every declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/box.h"
#include "support/symbol.h"
#include "syntax/diag.h"
#include "syntax/token.h"

namespace kelda {

// ---- Types as written ----

struct TypeExpr;

struct TypeName {
  Symbol name;  // "int", "User", or a qualified "util.User"
};
struct ListType {
  Box<TypeExpr> elem;
};
struct MapType {
  Box<TypeExpr> key;
  Box<TypeExpr> value;
};
struct OptionType {
  Box<TypeExpr> inner;
};
struct FnType {
  std::vector<TypeExpr> params;
  std::vector<TypeExpr> results;
};

struct TypeExpr {
  std::variant<TypeName, ListType, MapType, OptionType, FnType> v;
};

// ---- Operators ----

enum class BinOp : uint8_t { Add, Sub, Mul, Div, Rem, MatMul, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

std::string_view spelling(BinOp op);
int binding_power(BinOp op);  // higher binds tighter; all binary operators are left-associative
inline constexpr int kPrefixPower = 7;  // "-", "!" and "check"
// The operator of a token in EqEq..OrOr, or nothing for any other token.
std::optional<BinOp> binop_of(Tok kind);

// ---- Expressions ----

struct Expr;
struct Stmt;
struct Param;
struct NamedArg;
struct MapEntry;
struct FieldInit;

struct IntLit {
  int64_t value = 0;
};
struct FloatLit {
  double value = 0;
};
struct StrLit {
  std::string value;  // escapes resolved
  uint32_t id = 0;
};
struct BoolLit {
  bool value = false;
};
struct NoneLit {};
struct Name {
  Symbol name;  // after loading, a member of a file module reads "util.helper"
  uint32_t id = 0;
};
struct ListLit {
  std::vector<Expr> elems;
};
struct TypedListLit {
  TypeExpr elem_type;  // T of []T{...}
  std::vector<Expr> elems;
};
struct MapLit {
  TypeExpr key_type;
  TypeExpr value_type;
  std::vector<MapEntry> entries;
};
struct StructLit {
  Symbol name;                    // "util.User" for a qualified literal
  std::vector<FieldInit> fields;  // source order
};
struct Unary {
  bool neg = false;  // true for "-", false for "!"
  Box<Expr> operand;
};
struct Binary {
  BinOp op = BinOp::Add;
  Box<Expr> lhs;
  Box<Expr> rhs;
};
struct Call {
  Box<Expr> callee;
  std::vector<Expr> args;
  std::vector<NamedArg> named_args;
};
struct MethodCall {
  Box<Expr> receiver;
  Symbol method;
  std::vector<Expr> args;
  std::vector<NamedArg> named_args;
};
struct Field {
  Box<Expr> object;
  Symbol name;
  uint32_t id = 0;
};
struct Index {
  Box<Expr> object;
  Box<Expr> index;
};
struct Slice {
  Box<Expr> object;
  Box<Expr> lo;
  Box<Expr> hi;
};
struct FnLit {
  std::vector<Param> params;
  std::optional<std::vector<TypeExpr>> results;  // absent without a result clause
  std::vector<Stmt> body;
  uint32_t id = 0;
};
struct Check {
  Box<Expr> operand;
};
struct Convert {
  TypeExpr target;
  Box<Expr> operand;
};

using ExprKind = std::variant<IntLit, FloatLit, StrLit, BoolLit, NoneLit, Name, ListLit,
                              TypedListLit, MapLit, StructLit, Unary, Binary, Call, MethodCall,
                              Field, Index, Slice, FnLit, Check, Convert>;

struct Expr {
  ExprKind kind;
  Span span;
};

struct Param {
  Symbol name;
  std::optional<TypeExpr> ty;  // absent for a bare name
};
struct NamedArg {
  Symbol name;
  Expr value;
};
struct MapEntry {
  Expr key;
  Expr value;
};
struct FieldInit {
  Symbol name;
  Expr value;
};

// ---- Statements ----

using Block = std::vector<Stmt>;
struct ElseIf;

struct Define {
  std::vector<Symbol> names;  // at least one
  Expr value;
};
struct Assign {
  Expr target;  // always a Name, Field or Index
  Expr value;
};
struct ExprStmt {
  Expr expr;
};
struct Return {
  std::vector<Expr> values;
};
struct If {
  Expr cond;
  Block then_body;
  std::vector<ElseIf> elifs;
  std::optional<Block> else_body;  // `else {}` is present and empty
};
struct ForRange {
  std::vector<Symbol> names;  // possibly empty
  Expr iter;
  Block body;
};
struct For {
  std::optional<Expr> cond;
  Block body;
};
struct With {
  Expr expr;
  Block body;
};
struct Break {};
struct Continue {};

using StmtKind =
    std::variant<Define, Assign, ExprStmt, Return, If, ForRange, For, With, Break, Continue>;

struct Stmt {
  StmtKind kind;
  Span span;  // the statement's first token
  uint32_t id = 0;
};

struct ElseIf {
  Expr cond;
  Block body;
};

// ---- Declarations ----

struct FieldDecl {
  Symbol name;
  TypeExpr ty;
};

struct FnDecl {
  Symbol name;
  std::vector<Param> params;
  std::vector<TypeExpr> results;  // empty when the function returns nothing
  Block body;
  std::optional<std::string> file;
  Span span;  // the `fn` keyword
  uint32_t id = 0;
};
struct StructDecl {
  Symbol name;
  std::vector<FieldDecl> fields;
  std::optional<std::string> file;
  Span span;  // the `struct` keyword
};
struct ImportDecl {
  std::string path;  // after loading, a file import holds its module name
  std::optional<std::string> file;
  Span span;
  bool py = false;
};

using Decl = std::variant<FnDecl, StructDecl, ImportDecl>;

const std::optional<std::string>& decl_file(const Decl& d);
void set_decl_file(Decl& d, const std::string& file);
Span decl_span(const Decl& d);

// Nodes that later stages keep facts about carry a number, dense per kind across one
// program (all its files, or a whole interactive session), so those facts live in side
// tables indexed by it and the tree itself stays read-only once loaded. The parser
// hands out the numbers from a running count.
struct NodeIds {
  uint32_t names = 0;
  uint32_t fields = 0;
  uint32_t strs = 0;
  uint32_t fn_lits = 0;
  uint32_t fn_decls = 0;
  uint32_t stmts = 0;
};

struct Program {
  std::vector<Decl> decls;
  NodeIds ids;  // how many of each numbered node the program holds
};

// Convenience constructors for synthesized trees.
TypeExpr type_name(std::string_view name);
TypeExpr list_of(TypeExpr elem);
TypeExpr map_of(TypeExpr key, TypeExpr value);
TypeExpr option_of(TypeExpr inner);

}  // namespace kelda
