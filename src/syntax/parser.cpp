/*
 * Turns source text, or an already lexed token list, into a Program of top-level declarations by
 * recursive descent. Parser owns the tokens and walks them with one cursor, pos_; the first
 * failure stores a Diag in err_ and every caller returns nullopt or false up to run(), which hands
 * that Diag back. Declarations come from decl, bodies go through block and stmt, and expressions
 * go through binary, unary_inner, primary and postfix. One depth_ counter, raised by Nest guards
 * at brackets and prefix operators, stops deep nesting with kTooDeep. Node ids are drawn from a
 * NodeIds that the caller owns, so parses sharing one NodeIds keep counting where the last one
 * stopped.
 */
#include "syntax/parser.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/lexer.h"

namespace kelda {
namespace {

template <typename T>
using Opt = std::optional<T>;

// The one message used by every nesting-limit failure, for types, blocks and expressions alike.
constexpr std::string_view kTooDeep = "expression too deeply nested";

// Outcome of list_sep: More after a ",", Closed once the closing token is taken, Failed when
// neither was found and err_ has been set.
enum class Sep { More, Closed, Failed };

// Call arguments, kept apart by kind; call_args makes sure every positional one comes before the
// first named one.
struct Args {
  std::vector<Expr> pos;
  std::vector<NamedArg> named;
};

// Counts one nested entry for the lifetime of a parse function.
class Nest {
 public:
  // The guard is built before too_deep is checked, so the destructor undoes the increment on every
  // return path, failing ones included. Copying is deleted so that one guard always stands for
  // exactly one level.
  explicit Nest(int& depth) : depth_(depth) { ++depth_; }
  ~Nest() { --depth_; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  bool too_deep() const { return depth_ > kMaxNesting; }

 private:
  int& depth_;
};

class Parser {
 public:
  Parser(std::vector<Spanned> toks, NodeIds& ids) : toks_(std::move(toks)), ids_(ids) {}

  // Blank lines are skipped before and between declarations. When decl returns false, its message
  // is already in err_. The counters the parse reached are stored on the program.
  std::expected<Program, Diag> run() {
    Program prog;
    skip_nl();
    while (!at_end()) {
      if (!decl(prog.decls)) return std::unexpected(std::move(*err_));
      skip_nl();
    }
    prog.ids = ids_;
    return prog;
  }

 private:
  // toks_ is owned and may be consumed: string texts are moved out of their tokens once they are
  // taken.
  std::vector<Spanned> toks_;
  // Shared with the caller and bumped as nodes are made; it must outlive the parser.
  NodeIds& ids_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Diag> err_;

  // ---- Token access ----

  bool at_end() const { return pos_ >= toks_.size(); }
  // Looks ahead without moving; past the end it answers false, so lookahead never needs a bounds
  // check at the call site.
  bool is_at(size_t ahead, Tok k) const {
    return pos_ + ahead < toks_.size() && toks_[pos_ + ahead].tok.kind == k;
  }
  bool is(Tok k) const { return is_at(0, k); }
  // Precondition: not at end. block checks at_end before calling stmt, and primary checks it
  // first.
  const Token& tok() const { return toks_[pos_].tok; }
  // Does nothing at the end, so error paths can step forward without a bounds check.
  void advance() {
    if (pos_ < toks_.size()) ++pos_;
  }
  bool eat(Tok k) {
    if (!is(k)) return false;
    ++pos_;
    return true;
  }
  void skip_nl() {
    while (is(Tok::Newline)) ++pos_;
  }
  // The current token's span; past the end the last token's; with no tokens 1:1.
  Span here() const {
    if (toks_.empty()) return Span{1, 1};
    return pos_ < toks_.size() ? toks_[pos_].span : toks_.back().span;
  }
  // Just past the last token taken: the end of a node finished right now. No node ends
  // with a line break, so this is always a token of the node.
  Span last_end() const { return pos_ == 0 ? here() : toks_[pos_ - 1].end(); }
  // A node whose last token was just taken; the kind is built in place.
  template <typename K>
  Expr node(K&& kind, Span span, Span begin) const {
    // The end comes from last_end, so the node must be built only after its last token has been
    // taken.
    return Expr{std::forward<K>(kind), span, begin, last_end()};
  }

  // The message is placed at the current token; the second Diag member is left empty here.
  // Returning nullopt_t lets a caller of any Opt<T> type write `return fail(...)`.
  std::nullopt_t fail(std::string_view msg) {
    err_ = Diag{std::string(msg), std::nullopt, here()};
    return std::nullopt;
  }
  bool expect(Tok k) {
    if (eat(k)) return true;
    fail(std::string("expected ") + std::string(spelling(k)));
    return false;
  }
  // On success the identifier is taken and its text becomes the Symbol; otherwise nothing is
  // consumed.
  Opt<Symbol> ident(std::string_view what) {
    if (!is(Tok::Ident)) return fail(std::string("expected ") + std::string(what));
    Symbol s(tok().text);
    ++pos_;
    return s;
  }
  // ---- Declarations ----

  bool decl(std::vector<Decl>& out) {
    if (is(Tok::KwImport)) return import_decl(out);
    if (is(Tok::KwFn)) return fn_decl(out);
    if (is(Tok::KwStruct)) return struct_decl(out);
    fail("expected fn, struct, or import");
    return false;
  }

  // Two forms: `import "x"`, whose span is the keyword, and `import ( ... )`, one spec per line,
  // each spanned from its own first token.
  bool import_decl(std::vector<Decl>& out) {
    Span kw = here();
    advance();
    if (!eat(Tok::LParen)) {
      auto spec = import_spec(kw);
      if (!spec) return false;
      out.emplace_back(std::move(*spec));
      return true;
    }
    skip_nl();
    // Specs must be separated by line breaks; the last may be followed directly by ")". For
    // example `import (\n "a"\n py "b"\n)` yields two ImportDecls, the second marked Python.
    while (!is(Tok::RParen)) {
      auto spec = import_spec(here());
      if (!spec) return false;
      out.emplace_back(std::move(*spec));
      if (!is(Tok::RParen)) {
        if (!expect(Tok::Newline)) return false;
        skip_nl();
      }
    }
    // Takes the ")" that ended the loop.
    advance();
    return true;
  }

  Opt<ImportDecl> import_spec(Span span) {
    // A leading `py` marks a Python import.
    bool py = eat(Tok::KwPy);
    if (!is(Tok::StringLiteral)) {
      // Reported one token on, where the path string should have ended.
      advance();
      return fail("expected import path string");
    }
    // The path text is moved out of the token, since nothing reads it again.
    ImportDecl d{std::move(toks_[pos_].tok.text), std::nullopt, span, py};
    ++pos_;
    d.begin = span;
    d.end = last_end();
    return d;
  }

  // Shape: `fn name(params) results { body }`. The declaration takes the next fn_decls id only
  // after its body is parsed, so ids follow the order in which functions are completed.
  bool fn_decl(std::vector<Decl>& out) {
    Span span = here();
    advance();
    auto name = ident("function name");
    if (!name) return false;
    auto ps = params();
    if (!ps) return false;
    auto rs = ret_types();
    if (!rs) return false;
    auto body = block();
    if (!body) return false;
    out.emplace_back(FnDecl{*name, std::move(*ps), std::move(*rs), std::move(*body), std::nullopt,
                            span, span, last_end(), ids_.fn_decls++});
    return true;
  }

  // Fields are `name type`, one per line or separated by ",". Line breaks are allowed after "{"
  // and after each separator.
  bool struct_decl(std::vector<Decl>& out) {
    Span span = here();
    advance();
    auto name = ident("struct name");
    if (!name || !expect(Tok::LBrace)) return false;
    skip_nl();
    std::vector<FieldDecl> fields;
    while (!is(Tok::RBrace)) {
      Span begin = here();
      auto field = ident("field name");
      if (!field) return false;
      // A colon after a field name gets its own message instead of a generic type error.
      if (is(Tok::Colon)) {
        fail("fields are declared Go style: name type, no colon");
        return false;
      }
      auto ty = type_expr();
      if (!ty) return false;
      fields.push_back(FieldDecl{*field, std::move(*ty), begin, last_end()});
      // When a field is followed by neither "," nor a line break, the list ends and "}" must come
      // next, as in `struct P { x int }`.
      if (!eat(Tok::Comma) && !eat(Tok::Newline)) break;
      skip_nl();
    }
    if (!expect(Tok::RBrace)) return false;
    out.emplace_back(StructDecl{*name, std::move(fields), std::nullopt, span, span, last_end()});
    return true;
  }

  // The type of a parameter is optional: in `(a, b int)` a gets no type and b gets int. A trailing
  // comma is accepted, since after "," the loop checks for ")" again and leaves through the
  // advance below.
  Opt<std::vector<Param>> params() {
    if (!expect(Tok::LParen)) return std::nullopt;
    skip_nl();
    std::vector<Param> out;
    while (!is(Tok::RParen)) {
      Span begin = here();
      auto name = ident("parameter name");
      if (!name) return std::nullopt;
      Param p{*name, std::nullopt, begin};
      if (is(Tok::Colon)) return fail("parameters are declared Go style: name type, no colon");
      if (!is(Tok::RParen) && !is(Tok::Comma)) {
        auto ty = type_expr();
        if (!ty) return std::nullopt;
        p.ty = std::move(*ty);
      }
      p.end = last_end();
      out.push_back(std::move(p));
      if (eat(Tok::Comma)) {
        skip_nl();
        continue;
      }
      skip_nl();
      // Without a ",", the parameter was the last one, and only line breaks may stand before ")".
      if (!expect(Tok::RParen)) return std::nullopt;
      return out;
    }
    advance();
    return out;
  }

  // A "{" right after the parameters means no results; otherwise the results are either a
  // parenthesized list or a single bare type.
  Opt<std::vector<TypeExpr>> ret_types() {
    if (is(Tok::LParen)) return paren_types();
    if (is(Tok::LBrace)) return std::vector<TypeExpr>{};
    auto ty = type_expr();
    if (!ty) return std::nullopt;
    std::vector<TypeExpr> out;
    out.push_back(std::move(*ty));
    return out;
  }

  // "(" types separated by "," ")", line breaks allowed after "(" and each ",".
  Opt<std::vector<TypeExpr>> paren_types() {
    // A trailing "," is accepted, because the loop rechecks for ")" after each comma.
    if (!expect(Tok::LParen)) return std::nullopt;
    skip_nl();
    std::vector<TypeExpr> out;
    while (!is(Tok::RParen)) {
      auto ty = type_expr();
      if (!ty) return std::nullopt;
      out.push_back(std::move(*ty));
      if (!eat(Tok::Comma)) break;
      skip_nl();
    }
    if (!expect(Tok::RParen)) return std::nullopt;
    return out;
  }

  // ---- Types ----

  Opt<TypeExpr> type_expr() {
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    Opt<TypeExpr> t;
    if (is(Tok::Ident)) {
      t = named_type();
    } else if (is(Tok::KwPy)) {
      advance();
      t = type_name("py");
    } else if (is(Tok::KwFn)) {
      t = fn_type();
    } else if (is(Tok::LBracket)) {
      advance();
      if (!eat(Tok::RBracket)) return fail("expected ] in slice type");
      auto elem = type_expr();
      if (!elem) return std::nullopt;
      t = TypeExpr{ListType{std::move(*elem)}};
    } else {
      return fail("expected type");
    }
    if (!t) return std::nullopt;
    if (eat(Tok::Question)) return TypeExpr{OptionType{std::move(*t)}};
    return t;
  }

  // "map" is an ordinary identifier; it is treated as a map type only here and in ident_expr.
  Opt<TypeExpr> named_type() {
    const std::string& text = tok().text;
    if (text == "map") {
      advance();
      if (!expect(Tok::LBracket)) return std::nullopt;
      auto key = type_expr();
      if (!key || !expect(Tok::RBracket)) return std::nullopt;
      auto value = type_expr();
      if (!value) return std::nullopt;
      return TypeExpr{MapType{std::move(*key), std::move(*value)}};
    }
    // `mod.Name` becomes one symbol "mod.Name", the same form the loader gives to qualified names.
    if (is_at(1, Tok::Dot) && is_at(2, Tok::Ident)) {
      std::string module = text;
      pos_ += 2;
      auto name = ident("type name");
      if (!name) return std::nullopt;
      return TypeExpr{TypeName{Symbol(module + "." + name->str())}};
    }
    Symbol name(text);
    advance();
    return TypeExpr{TypeName{name}};
  }

  // Shape: `fn(T, U) R` or `fn(T) (R, S)`. A bare result must start with an identifier or `py`;
  // otherwise the type gets no results and the next token is left alone.
  Opt<TypeExpr> fn_type() {
    advance();
    if (!expect(Tok::LParen)) return std::nullopt;
    FnType f;
    while (!is(Tok::RParen)) {
      auto ty = type_expr();
      if (!ty) return std::nullopt;
      f.params.push_back(std::move(*ty));
      if (!eat(Tok::Comma)) break;
    }
    if (!expect(Tok::RParen)) return std::nullopt;
    if (is(Tok::LParen)) {
      auto rs = paren_types();
      if (!rs) return std::nullopt;
      f.results = std::move(*rs);
    } else if (is(Tok::Ident) || is(Tok::KwPy)) {
      auto r = type_expr();
      if (!r) return std::nullopt;
      f.results.push_back(std::move(*r));
    }
    return TypeExpr{std::move(f)};
  }

  // ---- Statements ----

  Opt<Block> block() {
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    if (!expect(Tok::LBrace)) return std::nullopt;
    skip_nl();
    Block out;
    while (true) {
      if (at_end()) return fail("unclosed block");
      if (eat(Tok::RBrace)) break;
      auto s = stmt();
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
      if (at_end()) return fail("unclosed block");
      if (!is(Tok::RBrace)) {
        if (!expect(Tok::Newline)) return std::nullopt;
        skip_nl();
      }
    }
    return out;
  }

  // Identifiers separated by "," and followed by ":="; taken with the ":=" when the
  // pattern holds, otherwise nothing is consumed.
  Opt<std::vector<Symbol>> try_name_list() {
    size_t i = pos_;
    while (true) {
      if (!is_at(i - pos_, Tok::Ident)) return std::nullopt;
      ++i;
      if (i < toks_.size() && toks_[i].tok.kind == Tok::ColonEq) break;
      if (i >= toks_.size() || toks_[i].tok.kind != Tok::Comma) return std::nullopt;
      ++i;
    }
    std::vector<Symbol> names;
    for (; pos_ < i; ++pos_) {
      if (toks_[pos_].tok.kind == Tok::Ident) names.emplace_back(toks_[pos_].tok.text);
    }
    ++pos_;  // ":="
    return names;
  }

  // Keywords that open a statement are dispatched directly. Every other token goes to simple_stmt,
  // where tokens that cannot start an expression are reported by primary.
  Opt<Stmt> stmt() {
    Span span = here();
    Opt<StmtKind> kind;
    switch (tok().kind) {
      case Tok::KwReturn: kind = return_stmt(); break;
      case Tok::KwIf: kind = if_stmt(); break;
      case Tok::KwFor: kind = for_stmt(); break;
      case Tok::KwWith: kind = with_stmt(); break;
      case Tok::KwBreak:
        advance();
        kind = Break{};
        break;
      case Tok::KwContinue:
        advance();
        kind = Continue{};
        break;
      case Tok::Ident:
      case Tok::IntLiteral:
      case Tok::FloatLiteral:
      case Tok::StringLiteral:
      case Tok::KwFn:
      case Tok::KwStruct:
      case Tok::KwImport:
      case Tok::KwPy:
      case Tok::KwElse:
      case Tok::KwRange:
      case Tok::KwCheck:
      case Tok::KwNone:
      case Tok::KwTrue:
      case Tok::KwFalse:
      case Tok::LParen:
      case Tok::RParen:
      case Tok::LBrace:
      case Tok::RBrace:
      case Tok::LBracket:
      case Tok::RBracket:
      case Tok::Comma:
      case Tok::Dot:
      case Tok::Colon:
      case Tok::ColonEq:
      case Tok::Equal:
      case Tok::EqEq:
      case Tok::NotEq:
      case Tok::Less:
      case Tok::LessEq:
      case Tok::Greater:
      case Tok::GreaterEq:
      case Tok::Plus:
      case Tok::Minus:
      case Tok::Star:
      case Tok::Slash:
      case Tok::Percent:
      case Tok::At:
      case Tok::AndAnd:
      case Tok::OrOr:
      case Tok::Bang:
      case Tok::Question:
      case Tok::Newline: kind = simple_stmt(); break;
    }
    if (!kind) return std::nullopt;
    // The id is taken after the statement's body is parsed. For an `if` with two statements
    // inside, those two get n and n+1, and the `if` itself gets n+2.
    return Stmt{std::move(*kind), span, span, last_end(), ids_.stmts++};
  }

  // There are no values when the line ends, the block closes, or the tokens run out. Otherwise
  // comma-separated values follow, with line breaks allowed after each ",".
  Opt<StmtKind> return_stmt() {
    advance();
    Return r;
    if (!at_end() && !is(Tok::RBrace) && !is(Tok::Newline)) {
      while (true) {
        auto e = expr(true);
        if (!e) return std::nullopt;
        r.values.push_back(std::move(*e));
        if (!eat(Tok::Comma)) break;
        skip_nl();
      }
    }
    return r;
  }

  Opt<StmtKind> if_stmt() {
    advance();
    // Conditions are parsed with struct literals off, so the "{" is read as the block.
    auto cond = expr(false);
    if (!cond) return std::nullopt;
    auto then = block();
    if (!then) return std::nullopt;
    If s{std::move(*cond), std::move(*then), {}, std::nullopt};
    // Only an `else` on the line of the closing brace continues the statement.
    while (eat(Tok::KwElse)) {
      // `else if` adds a branch and loops for another else; a plain `else` ends the chain.
      if (eat(Tok::KwIf)) {
        auto c = expr(false);
        if (!c) return std::nullopt;
        auto b = block();
        if (!b) return std::nullopt;
        s.elifs.push_back(ElseIf{std::move(*c), std::move(*b)});
        continue;
      }
      auto b = block();
      if (!b) return std::nullopt;
      s.else_body = std::move(*b);
      break;
    }
    return s;
  }

  // Four forms: `for { }` with no head, `for cond { }`, `for range e { }` and `for i, v := range e
  // { }`.
  Opt<StmtKind> for_stmt() {
    advance();
    if (is(Tok::LBrace)) {
      auto body = block();
      if (!body) return std::nullopt;
      return For{std::nullopt, std::move(*body)};
    }
    std::vector<Symbol> names;
    bool ranged = eat(Tok::KwRange);
    if (!ranged) {
      // try_name_list has already taken the ":=", so `range` must follow; `for i := 0 {` fails
      // here.
      if (auto list = try_name_list()) {
        if (!expect(Tok::KwRange)) return std::nullopt;
        names = std::move(*list);
        ranged = true;
      }
    }
    auto head = expr(false);
    if (!head) return std::nullopt;
    auto body = block();
    if (!body) return std::nullopt;
    if (ranged) return ForRange{std::move(names), std::move(*head), std::move(*body)};
    return For{std::move(*head), std::move(*body)};
  }

  Opt<StmtKind> with_stmt() {
    advance();
    auto e = expr(false);
    if (!e) return std::nullopt;
    auto body = block();
    if (!body) return std::nullopt;
    return With{std::move(*e), std::move(*body)};
  }

  // A definition `a, b := e`, an assignment `target = e`, or a bare expression statement.
  Opt<StmtKind> simple_stmt() {
    if (auto names = try_name_list()) {
      auto value = expr(true);
      if (!value) return std::nullopt;
      return Define{std::move(*names), std::move(*value)};
    }
    auto e = expr(true);
    if (!e) return std::nullopt;
    if (!eat(Tok::Equal)) return ExprStmt{std::move(*e)};
    // Only a name, a field or an index may be assigned: `x.y[0] = 1` is accepted, while `f() = 1`
    // is rejected.
    bool assignable = std::holds_alternative<Name>(e->kind) ||
                      std::holds_alternative<Field>(e->kind) ||
                      std::holds_alternative<Index>(e->kind);
    if (!assignable) return fail("cannot assign to this expression");
    auto value = expr(true);
    if (!value) return std::nullopt;
    return Assign{std::move(*e), std::move(*value)};
  }

  // ---- Expressions ----
  // `structs` permits struct literals; conditions of if, for and with turn it off so
  // that `if x {` reads the brace as the block.
  //
  // Nesting counts what opens a level of the tree's depth: brackets of every kind and
  // prefix operators. Operator chains and postfix chains are parsed in loops and grow
  // the tree leftwards without counting; a right operand recurses only through the
  // tighter binding powers, a few levels at most.

  Opt<Expr> expr(bool structs) { return binary(0, structs); }

  // Precedence climbing, with operators and their powers from binop_of and binding_power. The
  // right side needs power+1, so equal powers group leftwards: in `a - b - c` the inner call
  // parses only b and stops at the second "-", and the loop then builds (a - b) - c. A line break
  // may follow an operator but not come before one.
  Opt<Expr> binary(int min, bool structs) {
    auto lhs = unary_inner(structs);
    if (!lhs) return std::nullopt;
    while (!at_end()) {
      auto op = binop_of(tok().kind);
      if (!op) break;
      int power = binding_power(*op);
      if (power < min) break;
      Span span = here();
      advance();
      skip_nl();
      auto rhs = binary(power + 1, structs);
      if (!rhs) return std::nullopt;
      Span begin = lhs->begin;
      uint8_t height = arith_height(*op, *lhs, *rhs);
      // The node's span is the operator token, and its begin is taken from the left operand.
      lhs = node(Binary{*op, std::move(*lhs), std::move(*rhs), height}, span, begin);
    }
    return lhs;
  }

  // The operand of a prefix operator.
  Opt<Expr> unary(bool structs) {
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    return unary_inner(structs);
  }

  // Prefix operands go through unary and count one nesting level each. The operand of `-x.f`
  // includes the postfix chain, so it parses as -(x.f).
  Opt<Expr> unary_inner(bool structs) {
    Span span = here();
    if (eat(Tok::KwCheck)) {
      auto operand = unary(structs);
      if (!operand) return std::nullopt;
      return node(Check{std::move(*operand)}, span, span);
    }
    if (is(Tok::Minus) || is(Tok::Bang)) {
      bool neg = is(Tok::Minus);
      advance();
      auto operand = unary(structs);
      if (!operand) return std::nullopt;
      return node(Unary{neg, std::move(*operand)}, span, span);
    }
    auto e = primary(structs);
    if (!e) return std::nullopt;
    return postfix(std::move(*e));
  }

  // Calls, index or slice, and field or method access, chained left to right in a loop. Each
  // iteration wraps the node built so far.
  Opt<Expr> postfix(Expr e) {
    while (true) {
      Span span = here();
      Span begin = e.begin;
      if (is(Tok::LParen)) {
        auto args = call_args();
        if (!args) return std::nullopt;
        e = node(Call{std::move(e), std::move(args->pos), std::move(args->named)}, span, begin);
      } else if (is(Tok::LBracket)) {
        // The guard lives only for this iteration, so a chain of indexes like `a[0][1][2]` counts
        // one level at a time, not three.
        Nest nest(depth_);
        if (nest.too_deep()) return fail(kTooDeep);
        advance();
        skip_nl();
        auto first = expr(true);
        if (!first) return std::nullopt;
        if (eat(Tok::Colon)) {
          // A slice needs both bounds: `a[i:j]`.
          auto second = expr(true);
          if (!second || !expect(Tok::RBracket)) return std::nullopt;
          e = node(Slice{std::move(e), std::move(*first), std::move(*second)}, span, begin);
        } else {
          skip_nl();
          if (!expect(Tok::RBracket)) return std::nullopt;
          e = node(Index{std::move(e), std::move(*first)}, span, begin);
        }
      } else if (eat(Tok::Dot)) {
        auto name = ident("member name");
        if (!name) return std::nullopt;
        // `.name(` is a method call with its own id; `.name` alone is a field access.
        if (is(Tok::LParen)) {
          auto args = call_args();
          if (!args) return std::nullopt;
          e = node(MethodCall{std::move(e), *name, std::move(args->pos), std::move(args->named),
                              ids_.methods++},
                   span, begin);
        } else {
          e = node(Field{std::move(e), *name, ids_.fields++}, span, begin);
        }
      } else {
        break;
      }
    }
    return e;
  }

  // "(" arguments ")".
  Opt<Args> call_args() {
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    if (!expect(Tok::LParen)) return std::nullopt;
    skip_nl();
    Args a;
    while (!eat(Tok::RParen)) {
      if (is(Tok::Ident) && is_at(1, Tok::Colon)) {
        Span begin = here();
        auto name = ident("argument name");
        if (!name) return std::nullopt;
        advance();
        skip_nl();
        auto v = expr(true);
        if (!v) return std::nullopt;
        a.named.push_back(NamedArg{*name, std::move(*v), begin});
      } else {
        if (!a.named.empty()) return fail("positional arguments cannot follow named arguments");
        auto v = expr(true);
        if (!v) return std::nullopt;
        a.pos.push_back(std::move(*v));
      }
      skip_nl();
      if (eat(Tok::Comma)) {
        skip_nl();
        continue;
      }
      if (!expect(Tok::RParen)) return std::nullopt;
      break;
    }
    return a;
  }

  // A node made from the single current token.
  Opt<Expr> leaf(ExprKind kind, Span span) {
    advance();
    return node(std::move(kind), span, span);
  }

  Opt<Expr> primary(bool structs) {
    if (at_end()) return fail("expected expression");
    Span span = here();
    // A mutable reference, so a string literal's text can be moved into its node.
    Token& t = toks_[pos_].tok;
    switch (t.kind) {
      case Tok::IntLiteral: return leaf(IntLit{t.int_value}, span);
      case Tok::FloatLiteral: return leaf(FloatLit{t.float_value}, span);
      case Tok::StringLiteral: return leaf(StrLit{std::move(t.text), ids_.strs++}, span);
      case Tok::KwTrue: return leaf(BoolLit{true}, span);
      case Tok::KwFalse: return leaf(BoolLit{false}, span);
      case Tok::KwNone: return leaf(NoneLit{}, span);
      case Tok::Ident: return ident_expr(structs);
      case Tok::KwFn: return fn_lit();
      case Tok::KwPy:
        // `py` is an expression only as a conversion, `py(x)`.
        if (!is_at(1, Tok::LParen)) return fail("expected expression");
        advance();
        return conversion(type_name("py"), span);
      case Tok::LParen: {
        Nest nest(depth_);
        if (nest.too_deep()) return fail(kTooDeep);
        advance();
        skip_nl();
        auto e = expr(true);
        if (!e) return std::nullopt;
        skip_nl();
        if (!expect(Tok::RParen)) return std::nullopt;
        // Parentheses leave no node; the inner one takes in their text.
        e->begin = span;
        e->end = last_end();
        return e;
      }
      case Tok::LBracket:
        // `[]` followed by a type start opens a typed list or a list conversion. Any other "[" is
        // a list literal; a bare `[]` is the empty list.
        if (is_at(1, Tok::RBracket) && (is_at(2, Tok::Ident) || is_at(2, Tok::KwFn) ||
                                        is_at(2, Tok::KwPy) || is_at(2, Tok::LBracket))) {
          return list_type_expr();
        }
        return list_lit();
      case Tok::KwStruct:
      case Tok::KwImport:
      case Tok::KwReturn:
      case Tok::KwIf:
      case Tok::KwElse:
      case Tok::KwFor:
      case Tok::KwRange:
      case Tok::KwBreak:
      case Tok::KwContinue:
      case Tok::KwCheck:
      case Tok::KwWith:
      case Tok::RParen:
      case Tok::LBrace:
      case Tok::RBrace:
      case Tok::RBracket:
      case Tok::Comma:
      case Tok::Dot:
      case Tok::Colon:
      case Tok::ColonEq:
      case Tok::Equal:
      case Tok::EqEq:
      case Tok::NotEq:
      case Tok::Less:
      case Tok::LessEq:
      case Tok::Greater:
      case Tok::GreaterEq:
      case Tok::Plus:
      case Tok::Minus:
      case Tok::Star:
      case Tok::Slash:
      case Tok::Percent:
      case Tok::At:
      case Tok::AndAnd:
      case Tok::OrOr:
      case Tok::Bang:
      case Tok::Question:
      case Tok::Newline: break;
    }
    return fail("expected expression");
  }

  // Decides what an identifier opens by looking at the tokens that follow it.
  Opt<Expr> ident_expr(bool structs) {
    Span span = here();
    const std::string& text = tok().text;
    bool call_next = is_at(1, Tok::LParen);
    // `int(`, `str(`, `bool(` and `float(` are conversions, not calls.
    if (call_next && (text == "int" || text == "str" || text == "bool" || text == "float")) {
      TypeExpr target = type_name(text);
      // Steps past the type name so that "(" is current, as conversion requires.
      advance();
      return conversion(std::move(target), span);
    }
    if (text == "map" && is_at(1, Tok::LBracket)) return map_lit();
    // `Name{` or `mod.Name{` starts a struct literal only where structs are allowed; in a
    // condition such a name stays a Name.
    if (structs && (is_at(1, Tok::LBrace) ||
                    (is_at(1, Tok::Dot) && is_at(2, Tok::Ident) && is_at(3, Tok::LBrace)))) {
      return struct_lit();
    }
    return leaf(Name{Symbol(text), ids_.names++}, span);
  }

  // The current token is the "(" of the single argument.
  Opt<Expr> conversion(TypeExpr target, Span span) {
    auto args = call_args();
    if (!args) return std::nullopt;
    // Exactly one positional argument and no named ones.
    if (args->pos.size() != 1 || !args->named.empty()) {
      return fail("conversion takes one argument");
    }
    return node(Convert{std::move(target), std::move(args->pos.front())}, span, span);
  }

  // Shape: `map[K]V{k: v, ...}`, with a trailing "," allowed. `map[K]V?{` fails, because the "?"
  // turns the type into an option.
  Opt<Expr> map_lit() {
    Span span = here();
    auto ty = type_expr();
    if (!ty) return std::nullopt;
    auto* map = std::get_if<MapType>(&ty->v);
    if (map == nullptr) return fail("expected map type");
    // The guard is placed after the type, so only the braces count as a level here.
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    if (!expect(Tok::LBrace)) return std::nullopt;
    skip_nl();
    MapLit lit{std::move(map->key), std::move(map->value), {}};
    while (!eat(Tok::RBrace)) {
      auto key = expr(true);
      if (!key) return std::nullopt;
      if (!expect(Tok::Colon)) return std::nullopt;
      auto value = expr(true);
      if (!value) return std::nullopt;
      lit.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
      Sep sep = list_sep(Tok::RBrace);
      if (sep == Sep::Failed) return std::nullopt;
      if (sep == Sep::Closed) break;
    }
    return node(std::move(lit), span, span);
  }

  // Shape: `Name{f: v, ...}` or `mod.Name{...}`, where the qualified name is joined into
  // "mod.Name" just as named_type does.
  Opt<Expr> struct_lit() {
    Span span = here();
    std::string name = tok().text;
    advance();
    if (eat(Tok::Dot)) {
      auto type = ident("struct name");
      if (!type) return std::nullopt;
      name += '.';
      name += type->str();
    }
    Nest nest(depth_);
    if (nest.too_deep()) return fail(kTooDeep);
    if (!expect(Tok::LBrace)) return std::nullopt;
    skip_nl();
    StructLit lit{Symbol(name), {}};
    while (!eat(Tok::RBrace)) {
      Span begin = here();
      auto field = ident("field name");
      if (!field || !expect(Tok::Colon)) return std::nullopt;
      auto value = expr(true);
      if (!value) return std::nullopt;
      lit.fields.push_back(FieldInit{*field, std::move(*value), begin});
      Sep sep = list_sep(Tok::RBrace);
      if (sep == Sep::Failed) return std::nullopt;
      if (sep == Sep::Closed) break;
    }
    return node(std::move(lit), span, span);
  }

  Opt<Expr> fn_lit() {
    Span span = here();
    advance();
    auto ps = params();
    if (!ps) return std::nullopt;
    // The id is taken before the body is parsed, so an outer literal gets a lower id than any
    // literal nested inside it, the reverse of the order used for statements.
    FnLit lit{std::move(*ps), std::nullopt, {}, ids_.fn_lits++};
    if (!is(Tok::LBrace)) {
      auto rs = ret_types();
      if (!rs) return std::nullopt;
      lit.results = std::move(*rs);
    }
    auto body = block();
    if (!body) return std::nullopt;
    lit.body = std::move(*body);
    return node(std::move(lit), span, span);
  }

  // `[]T{...}` or `[]T(x)`; the current token is the "[".
  Opt<Expr> list_type_expr() {
    Span span = here();
    auto ty = type_expr();
    if (!ty) return std::nullopt;
    // Without a "{", the type is the target of a conversion, as in `[]int(x)`.
    if (!is(Tok::LBrace)) return conversion(std::move(*ty), span);
    auto* list = std::get_if<ListType>(&ty->v);
    // `[]int?{` lands here, because the "?" made the type an option.
    if (list == nullptr) return fail("expected list type before {");
    // Takes the "{" that elements expects to be already consumed.
    advance();
    TypedListLit lit{std::move(*list->elem), {}};
    if (!elements(Tok::RBrace, lit.elems)) return std::nullopt;
    return node(std::move(lit), span, span);
  }

  // `[a, b, ...]`, with the opening "[" taken here and the closing "]" taken by elements.
  Opt<Expr> list_lit() {
    Span span = here();
    advance();
    ListLit lit;
    if (!elements(Tok::RBracket, lit.elems)) return std::nullopt;
    return node(std::move(lit), span, span);
  }

  // Comma-separated expressions up to `close`, the opener already taken; line breaks
  // are free around elements and after ",".
  bool elements(Tok close, std::vector<Expr>& out) {
    // Each list counts one level for its brackets, on top of any level taken by its elements.
    Nest nest(depth_);
    if (nest.too_deep()) {
      fail(kTooDeep);
      return false;
    }
    skip_nl();
    while (!eat(close)) {
      auto e = expr(true);
      if (!e) return false;
      out.push_back(std::move(*e));
      Sep sep = list_sep(close);
      if (sep == Sep::Failed) return false;
      if (sep == Sep::Closed) break;
    }
    return true;
  }

  // After an element: skip line breaks, then "," (line breaks skipped after it) or the
  // closing token, which is taken.
  Sep list_sep(Tok close) {
    skip_nl();
    // After a ",", the caller's loop checks for the close again, which is what allows a trailing
    // comma.
    if (eat(Tok::Comma)) {
      skip_nl();
      return Sep::More;
    }
    return expect(close) ? Sep::Closed : Sep::Failed;
  }
};

}  // namespace

// A lexer error is returned unchanged. The ids continue from the caller's counters.
std::expected<Program, Diag> parse(std::string_view src, NodeIds& ids) {
  auto toks = lex(src);
  if (!toks) return std::unexpected(std::move(toks.error()));
  return Parser(std::move(*toks), ids).run();
}

// Starts a fresh NodeIds, so ids begin from its defaults.
std::expected<Program, Diag> parse_tokens(std::vector<Spanned> toks) {
  NodeIds ids;
  return Parser(std::move(toks), ids).run();
}

// Starts fresh counters for a single stand-alone parse.
std::expected<Program, Diag> parse(std::string_view src) {
  NodeIds ids;
  return parse(src, ids);
}

}  // namespace kelda
