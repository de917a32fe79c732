// The syntax tree: the one representation of a program that every later stage reads.
// Nodes are plain tagged data: each node owns its children (through Box and vectors),
// there is no sharing and no parent link, and copying a node copies its subtree.
// Names are interned Symbols; `file` is filled by the loader for every declaration.
//
// Positions. Every expression, statement and declaration has a `span`, the token its
// diagnostics point at: for a binary operator, call, method call, field, index or slice
// the operator or bracket after the left operand, for an import in a block its first
// token, and for everything else the node's first token. Besides, `begin` is the node's
// first token and `end` the position just past its last token: that token's line and
// the column after its last character. A node covers [begin, end), and so do the pieces
// with positions (parameters, fields, named arguments, field values). A parenthesised
// expression's begin and end take in its parentheses, so a node always covers its
// children's text. Lines and columns are as in Span; a tool wanting byte offsets finds
// them through the line's text. Nodes built by code keep 1:1. Types carry no positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

using TypeExprKind = std::variant<TypeName, ListType, MapType, OptionType, FnType>;

struct TypeExpr {
  TypeExprKind v;
};

// ---- Kinds by position ----

// The position of alternative T in the variant V, for code that switches on index();
// fails to compile unless T is an alternative exactly once.
template <typename V, typename T>
struct KindIndex;
template <typename T, typename... Ts>
struct KindIndex<std::variant<Ts...>, T> {
  static constexpr size_t find() {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    size_t at = 0, seen = 0;
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) {
        at = i;
        ++seen;
      }
    }
    return seen == 1 ? at : sizeof...(Ts);
  }
  static constexpr size_t value = find();
  static_assert(value < sizeof...(Ts), "not an alternative of this variant, or one listed twice");
};
template <typename V, typename T>
inline constexpr size_t kind_index = KindIndex<V, T>::value;

enum class TypeTag : uint8_t { TypeName, ListType, MapType, OptionType, FnType };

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

// Expressions are copied and freed through their chains in a loop (see spine_box).
template <>
struct BoxTraits<Expr> {
  static std::unique_ptr<Expr> copy(const Expr& e);
  static void release(std::unique_ptr<Expr> p);
};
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
  // Boxed: map literals are rare, and inline types would make every Expr larger.
  Box<TypeExpr> key_type;
  Box<TypeExpr> value_type;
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
  // The height of the tree when both operands are made only of literals, names, fields,
  // indexes and + - * / % (which the interpreter may compute in place); 0 otherwise.
  uint8_t arith_height = 0;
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
  uint32_t id = 0;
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
  Span begin{};
  Span end{};
};

enum class ExprTag : uint8_t {
  IntLit,
  FloatLit,
  StrLit,
  BoolLit,
  NoneLit,
  Name,
  ListLit,
  TypedListLit,
  MapLit,
  StructLit,
  Unary,
  Binary,
  Call,
  MethodCall,
  Field,
  Index,
  Slice,
  FnLit,
  Check,
  Convert,
};

struct Param {
  Symbol name;
  std::optional<TypeExpr> ty;  // absent for a bare name
  Span begin{};                // the name
  Span end{};
};
struct NamedArg {
  Symbol name;
  Expr value;
  Span begin{};  // the name; the argument ends where its value does
};
struct MapEntry {
  Expr key;
  Expr value;
};
struct FieldInit {
  Symbol name;
  Expr value;
  Span begin{};  // the name; the field ends where its value does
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
  Span begin{};
  Span end{};
  uint32_t id = 0;
};

enum class StmtTag : uint8_t {
  Define,
  Assign,
  ExprStmt,
  Return,
  If,
  ForRange,
  For,
  With,
  Break,
  Continue,
};

struct ElseIf {
  Expr cond;
  Block body;
};

// ---- Declarations ----

struct FieldDecl {
  Symbol name;
  TypeExpr ty;
  Span begin{};  // the name
  Span end{};
};

struct FnDecl {
  Symbol name;
  std::vector<Param> params;
  std::vector<TypeExpr> results;  // empty when the function returns nothing
  Block body;
  std::optional<std::string> file;
  Span span;  // the `fn` keyword
  Span begin{};
  Span end{};
  uint32_t id = 0;
};
struct StructDecl {
  Symbol name;
  std::vector<FieldDecl> fields;
  std::optional<std::string> file;
  Span span;  // the `struct` keyword
  Span begin{};
  Span end{};
};
struct ImportDecl {
  std::string path;  // after loading, a file import holds its module name
  std::optional<std::string> file;
  Span span;  // `import`, or inside an import block the spec's first token
  bool py = false;
  Span begin{};  // as span; a spec of an import block covers only itself
  Span end{};
};

using Decl = std::variant<FnDecl, StructDecl, ImportDecl>;

// The kind of a node, for switches that must list every kind.
inline ExprTag tag(const Expr& e) {
  return static_cast<ExprTag>(e.kind.index());
}
inline StmtTag tag(const Stmt& s) {
  return static_cast<StmtTag>(s.kind.index());
}
inline TypeTag tag(const TypeExpr& t) {
  return static_cast<TypeTag>(t.v.index());
}

// ---- Chains ----
// A binary operation, call, method call, field, index or slice is a link of a chain
// through its first child: the left operand, callee, receiver or object. Left-leaning
// chains (a + b + c ..., x.f().g[0] ...) grow as long as the source makes them, so the
// walks of the tree follow a chain in a loop. The links' other children sit inside
// brackets, bind tighter or follow a prefix operator, so the parser's nesting limit
// bounds how deep a walk recurses into them.

// The box holding a link's first child, or null when `e` is not a link.
inline const Box<Expr>* spine_box(const Expr& e);
inline Box<Expr>* spine_box(Expr& e) {
  return const_cast<Box<Expr>*>(spine_box(static_cast<const Expr&>(e)));
}
inline const Expr* spine_child(const Expr& e) {
  const Box<Expr>* b = spine_box(e);
  return b != nullptr ? b->get() : nullptr;
}
inline Expr* spine_child(Expr& e) {
  Box<Expr>* b = spine_box(e);
  return b != nullptr ? b->get() : nullptr;
}
inline bool is_link(const Expr& e) {
  constexpr uint32_t links =
      1u << static_cast<int>(ExprTag::Binary) | 1u << static_cast<int>(ExprTag::Call) |
      1u << static_cast<int>(ExprTag::MethodCall) | 1u << static_cast<int>(ExprTag::Field) |
      1u << static_cast<int>(ExprTag::Index) | 1u << static_cast<int>(ExprTag::Slice);
  return (links >> static_cast<int>(tag(e)) & 1u) != 0;
}

inline const Box<Expr>* spine_box(const Expr& e) {
  switch (tag(e)) {
    case ExprTag::Binary: return &std::get_if<Binary>(&e.kind)->lhs;
    case ExprTag::Call: return &std::get_if<Call>(&e.kind)->callee;
    case ExprTag::MethodCall: return &std::get_if<MethodCall>(&e.kind)->receiver;
    case ExprTag::Field: return &std::get_if<Field>(&e.kind)->object;
    case ExprTag::Index: return &std::get_if<Index>(&e.kind)->object;
    case ExprTag::Slice: return &std::get_if<Slice>(&e.kind)->object;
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
    case ExprTag::Convert: return nullptr;
  }
  return nullptr;
}

// Binary::arith_height of a binary whose operands are `lhs` and `rhs`: whole arithmetic
// trees are kept at most kMaxArithHeight high, so computing one in place recurses a
// bounded depth however long the chain.
inline constexpr int kMaxArithHeight = 32;
uint8_t arith_height(BinOp op, const Expr& lhs, const Expr& rhs);

// The tags name the alternatives in variant order; reordering or adding one without the
// other fails here.
template <auto Tag, typename V, typename T>
inline constexpr bool tag_names = kind_index<V, T> == static_cast<size_t>(Tag);

static_assert(std::variant_size_v<ExprKind> == static_cast<size_t>(ExprTag::Convert) + 1);
static_assert(
    tag_names<ExprTag::IntLit, ExprKind, IntLit> &&
    tag_names<ExprTag::FloatLit, ExprKind, FloatLit> &&
    tag_names<ExprTag::StrLit, ExprKind, StrLit> &&
    tag_names<ExprTag::BoolLit, ExprKind, BoolLit> &&
    tag_names<ExprTag::NoneLit, ExprKind, NoneLit> && tag_names<ExprTag::Name, ExprKind, Name> &&
    tag_names<ExprTag::ListLit, ExprKind, ListLit> &&
    tag_names<ExprTag::TypedListLit, ExprKind, TypedListLit> &&
    tag_names<ExprTag::MapLit, ExprKind, MapLit> &&
    tag_names<ExprTag::StructLit, ExprKind, StructLit> &&
    tag_names<ExprTag::Unary, ExprKind, Unary> && tag_names<ExprTag::Binary, ExprKind, Binary> &&
    tag_names<ExprTag::Call, ExprKind, Call> &&
    tag_names<ExprTag::MethodCall, ExprKind, MethodCall> &&
    tag_names<ExprTag::Field, ExprKind, Field> && tag_names<ExprTag::Index, ExprKind, Index> &&
    tag_names<ExprTag::Slice, ExprKind, Slice> && tag_names<ExprTag::FnLit, ExprKind, FnLit> &&
    tag_names<ExprTag::Check, ExprKind, Check> && tag_names<ExprTag::Convert, ExprKind, Convert>);

static_assert(std::variant_size_v<StmtKind> == static_cast<size_t>(StmtTag::Continue) + 1);
static_assert(tag_names<StmtTag::Define, StmtKind, Define> &&
              tag_names<StmtTag::Assign, StmtKind, Assign> &&
              tag_names<StmtTag::ExprStmt, StmtKind, ExprStmt> &&
              tag_names<StmtTag::Return, StmtKind, Return> &&
              tag_names<StmtTag::If, StmtKind, If> &&
              tag_names<StmtTag::ForRange, StmtKind, ForRange> &&
              tag_names<StmtTag::For, StmtKind, For> && tag_names<StmtTag::With, StmtKind, With> &&
              tag_names<StmtTag::Break, StmtKind, Break> &&
              tag_names<StmtTag::Continue, StmtKind, Continue>);

static_assert(std::variant_size_v<TypeExprKind> == static_cast<size_t>(TypeTag::FnType) + 1);
static_assert(tag_names<TypeTag::TypeName, TypeExprKind, TypeName> &&
              tag_names<TypeTag::ListType, TypeExprKind, ListType> &&
              tag_names<TypeTag::MapType, TypeExprKind, MapType> &&
              tag_names<TypeTag::OptionType, TypeExprKind, OptionType> &&
              tag_names<TypeTag::FnType, TypeExprKind, FnType>);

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
  uint32_t methods = 0;  // method calls
};

struct Program {
  std::vector<Decl> decls;
  NodeIds ids;                       // how many of each numbered node the program holds
  std::optional<std::string> entry;  // the entry file's name, when loaded from files
};

// Convenience constructors for synthesized trees.
TypeExpr type_name(std::string_view name);
TypeExpr list_of(TypeExpr elem);
TypeExpr map_of(TypeExpr key, TypeExpr value);
TypeExpr option_of(TypeExpr inner);

}  // namespace kelda
