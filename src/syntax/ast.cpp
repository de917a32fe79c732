#include "syntax/ast.h"

#include <array>

namespace kelda {
namespace {

struct OpInfo {
  std::string_view spelling;
  int power;
};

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

}  // namespace

std::string_view spelling(BinOp op) {
  return kOps[static_cast<size_t>(op)].spelling;
}
int binding_power(BinOp op) {
  return kOps[static_cast<size_t>(op)].power;
}

std::optional<BinOp> binop_of(Tok kind) {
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
