/*
 * Implements the operator tables and the chain-aware Box traits for expressions: copy and release
 * walk a left-leaning chain in a loop through spine_box, so chains like a + b + c cost no
 * recursion per link. arith_height marks a binary as whole arithmetic when both operands are
 * leaves or such binaries, capping the height.
 */
#include "syntax/ast.h"

#include <algorithm>
#include <array>

namespace kelda {
namespace {

struct OpInfo {
  std::string_view spelling;
  int power;
};

// Indexed by BinOp's value, so the rows follow the enum order Add through Or; for example, Mul is
// 2 and gives "*" with power 6.
constexpr std::array<OpInfo, 14> kOps = {{
    {"+", 5},
    {"-", 5},
    {"*", 6},
    {"/", 6},
    {"%", 6},
    {"@", 6},
    {"==", 3},
    {"!=", 3},
    {"<", 4},
    {"<=", 4},
    {">", 4},
    {">=", 4},
    {"&&", 2},
    {"||", 1},
}};

// Tokens EqEq..OrOr in token order.
constexpr std::array<BinOp, 14> kTokOps = {
    BinOp::Eq,  BinOp::Ne,  BinOp::Lt,  BinOp::Le,  BinOp::Gt,     BinOp::Ge,  BinOp::Add,
    BinOp::Sub, BinOp::Mul, BinOp::Div, BinOp::Rem, BinOp::MatMul, BinOp::And, BinOp::Or,
};

// An operand's height within a whole arithmetic tree: 0 for a leaf, the binary's own
// for an arithmetic binary that is whole, -1 for anything else.
int arith_operand(const Expr& e) {
  switch (tag(e)) {
    case ExprTag::IntLit:
    case ExprTag::FloatLit:
    case ExprTag::Name:
    case ExprTag::Field:
    case ExprTag::Index: return 0;
    case ExprTag::Binary: {
      const Binary& b = *std::get_if<Binary>(&e.kind);
      switch (b.op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
        // A binary stored with height 0 was not whole, so it blocks every binary above it: in (a <
        // b) + c the + gets 0, and so do its parents.
        case BinOp::Rem: return b.arith_height > 0 ? b.arith_height : -1;
        default: return -1;
      }
    }
    default: return -1;
  }
}

// A copy of the link `e` whose first child is left out: its box stays empty.
Expr copy_link(const Expr& e) {
  auto kind = [&]() -> ExprKind {
    switch (tag(e)) {
      case ExprTag::Binary: {
        const Binary& b = *std::get_if<Binary>(&e.kind);
        return Binary{b.op, Box<Expr>::empty(), b.rhs, b.arith_height};
      }
      case ExprTag::Call: {
        const Call& c = *std::get_if<Call>(&e.kind);
        return Call{Box<Expr>::empty(), c.args, c.named_args};
      }
      case ExprTag::MethodCall: {
        const MethodCall& m = *std::get_if<MethodCall>(&e.kind);
        return MethodCall{Box<Expr>::empty(), m.method, m.args, m.named_args, m.id};
      }
      case ExprTag::Field: {
        const Field& f = *std::get_if<Field>(&e.kind);
        return Field{Box<Expr>::empty(), f.name, f.id};
      }
      case ExprTag::Index: {
        const Index& ix = *std::get_if<Index>(&e.kind);
        return Index{Box<Expr>::empty(), ix.index};
      }
      case ExprTag::Slice: {
        const Slice& sl = *std::get_if<Slice>(&e.kind);
        return Slice{Box<Expr>::empty(), sl.lo, sl.hi};
      }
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
      case ExprTag::Convert: break;
    }
    return e.kind;  // not a link: a whole copy
  }();
  return Expr{std::move(kind), e.span, e.begin, e.end};
}

}  // namespace

uint8_t arith_height(BinOp op, const Expr& lhs, const Expr& rhs) {
  if (op == BinOp::And || op == BinOp::Or) return 0;
  int l = arith_operand(lhs), r = arith_operand(rhs);
  if (l < 0 || r < 0) return 0;
  // For example, a + b has operands 0 and 0, giving height 1; (a + b) * c gets 1 + max(1, 0) = 2.
  int h = 1 + std::max(l, r);
  // Past kMaxArithHeight the binary gets 0, which also makes every binary above it 0, so the
  // interpreter's in-place recursion stays bounded.
  return h <= kMaxArithHeight ? static_cast<uint8_t>(h) : 0;
}

std::unique_ptr<Expr> BoxTraits<Expr>::copy(const Expr& e) {
  // Each link is copied without its first child, which the next round copies into the
  // box left empty.
  std::unique_ptr<Expr> root;
  Box<Expr>* hole = nullptr;
  // hole is the empty box in the previous link's copy: the first copy becomes root, and each later
  // one is adopted into that hole.
  for (const Expr* from = &e; from != nullptr; from = spine_child(*from)) {
    auto link = std::make_unique<Expr>(copy_link(*from));
    // Null for a non-link; spine_child of the source is then null too, so that whole copy ends the
    // loop.
    Box<Expr>* next = spine_box(*link);
    if (hole == nullptr) {
      root = std::move(link);
    } else {
      *hole = Box<Expr>::adopt(std::move(link));
    }
    hole = next;
  }
  return root;
}

void BoxTraits<Expr>::release(std::unique_ptr<Expr> p) {
  // Each link's first child is taken out before the link is freed, and freed next.
  while (p) {
    Box<Expr>* below = spine_box(*p);
    // With the child taken out, freeing the link finds an empty box and does not recurse down the
    // chain; the old link is freed when p is overwritten.
    std::unique_ptr<Expr> next = below != nullptr ? below->take() : nullptr;
    p = std::move(next);
  }
}

std::string_view spelling(BinOp op) {
  return kOps[static_cast<size_t>(op)].spelling;
}
int binding_power(BinOp op) {
  return kOps[static_cast<size_t>(op)].power;
}

std::optional<BinOp> binop_of(Tok kind) {
  // Relies on tokens EqEq through OrOr being consecutive in Tok; any other token gives a negative
  // or too-large offset, and so no operator.
  int off = static_cast<int>(kind) - static_cast<int>(Tok::EqEq);
  if (off < 0 || off >= static_cast<int>(kTokOps.size())) return std::nullopt;
  return kTokOps[static_cast<size_t>(off)];
}

const std::optional<std::string>& decl_file(const Decl& d) {
  return std::visit([](const auto& x) -> const std::optional<std::string>& { return x.file; }, d);
}

void set_decl_file(Decl& d, const std::string& file) {
  std::visit([&](auto& x) { x.file = file; }, d);
}

Span decl_span(const Decl& d) {
  return std::visit([](const auto& x) { return x.span; }, d);
}

TypeExpr type_name(std::string_view name) {
  return TypeExpr{TypeName{Symbol(name)}};
}
TypeExpr list_of(TypeExpr elem) {
  return TypeExpr{ListType{std::move(elem)}};
}
TypeExpr map_of(TypeExpr key, TypeExpr value) {
  return TypeExpr{MapType{std::move(key), std::move(value)}};
}
TypeExpr option_of(TypeExpr inner) {
  return TypeExpr{OptionType{std::move(inner)}};
}

}  // namespace kelda
