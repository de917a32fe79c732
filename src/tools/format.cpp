#include "tools/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "syntax/parser.h"

namespace kelda {
namespace {

constexpr int kIndentWidth = 4;
constexpr int kPostfixPower = kPrefixPower + 1;
constexpr uint32_t kEndOfFile = std::numeric_limits<uint32_t>::max();

Span after(Span s) {
  return Span{s.line, s.col + 1};
}

Span decl_begin(const Decl& d) {
  return std::visit([](const auto& x) { return x.begin; }, d);
}

Layout make_layout(const std::vector<Spanned>& toks, Trivia trivia, std::string_view src) {
  Layout l;
  l.trivia = std::move(trivia);
  l.code_end.assign(toks.empty() ? 1 : toks.back().span.line + 1, 0);
  std::vector<size_t> open;
  for (const Spanned& t : toks) {
    if (t.tok.kind == Tok::LBrace) {
      open.push_back(l.braces.size());
      l.braces.push_back(BracePair{t.span, t.span});
    } else if (t.tok.kind == Tok::RBrace && !open.empty()) {
      l.braces[open.back()].close = t.span;
      open.pop_back();
    }
    if (t.tok.kind != Tok::Comma && t.tok.kind != Tok::Newline) l.code_end[t.span.line] = t.end_col;
  }
  if (src.starts_with("#!")) {
    std::string_view line = src.substr(0, src.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    l.shebang = line;
  }
  return l;
}

class Printer {
 public:
  explicit Printer(const Layout& layout)
      : layout_(layout), comments_(layout.trivia.comments), blanks_(layout.trivia.blank_lines) {}

  std::string run(const Program& p) {
    out_.reserve(layout_.code_end.size() * 40 + 64);
    bool shebang = !layout_.shebang.empty();
    if (shebang) {
      out_ += layout_.shebang;
      newline();
      last_line_ = 1;
    }
    bool separate = false;
    for (size_t i = 0; i < p.decls.size();) {
      uint32_t line = decl_begin(p.decls[i]).line;
      // One empty line between items, whatever blank lines and comments stood there;
      // below a "#!" line the source decides.
      if (separate) newline();
      bool printed = flush(line, separate || !shebang);
      if ((printed || !separate) && last_line_ != 0 && blank_between(last_line_, line)) newline();
      i = item(p.decls, i);
      separate = true;
    }
    flush(kEndOfFile, false);
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    out_ += '\n';
    return std::move(out_);
  }

 private:
  // A node on the left spine of a chain being printed.
  struct Link {
    const Expr* node;
    bool paren;  // printed inside parentheses
    bool head;   // a bare struct literal inside it would end the head of if/for/with
  };

  const Layout& layout_;
  const std::vector<Comment>& comments_;
  const std::vector<uint32_t>& blanks_;
  std::string out_;
  int indent_ = 0;
  size_t next_ = 0;         // the first comment not printed yet
  uint32_t last_line_ = 0;  // the highest source line the output has accounted for
  std::vector<Link> spine_;

  // ---- Lines, comments, blank lines ----

  void newline() { out_ += '\n'; }
  void pad() { out_.append(static_cast<size_t>(indent_ * kIndentWidth), ' '); }
  void see(uint32_t line) { last_line_ = std::max(last_line_, line); }

  // Whether a blank source line lies strictly between lines a and b.
  bool blank_between(uint32_t a, uint32_t b) const {
    auto it = std::upper_bound(blanks_.begin(), blanks_.end(), a);
    return it != blanks_.end() && *it < b;
  }

  // Prints, each on its own line, the comments standing before `line`, keeping one empty
  // line where the source had a blank one above a comment, except above the first when
  // `first`. Returns whether any was printed.
  bool flush(uint32_t line, bool first) {
    bool printed = false;
    while (next_ < comments_.size() && comments_[next_].line < line) {
      const Comment& c = comments_[next_++];
      if ((printed || !first) && last_line_ != 0 && blank_between(last_line_, c.line)) newline();
      pad();
      out_ += "//";
      out_ += c.text;
      newline();
      see(c.line);
      printed = true;
    }
    return printed;
  }

  // Code printed just now ended at `end`: when it was the last code on its source line,
  // that line's trailing comment (if it is the next one due) goes at the end of this
  // output line.
  void trailing(Span end) {
    if (end.line < layout_.code_end.size() && layout_.code_end[end.line] == end.col) {
      trailing_on(end.line);
    }
  }

  // Where the printed code is known to end its source line: the next comment, when it
  // trails that line.
  void trailing_on(uint32_t line) {
    if (next_ < comments_.size() && comments_[next_].line == line && !comments_[next_].own_line) {
      out_ += "  //";
      out_ += comments_[next_++].text;
    }
  }

  // Whether a comment stands on a line in [from, to).
  bool comment_within(uint32_t from, uint32_t to) const {
    auto it =
        std::lower_bound(comments_.begin() + static_cast<std::ptrdiff_t>(next_), comments_.end(),
                         from, [](const Comment& c, uint32_t line) { return c.line < line; });
    return it != comments_.end() && it->line < to;
  }

  // The first brace pair opening at or after `pos` (for a tree built by code, which has
  // no such brace, a pair at `pos`).
  BracePair brace_from(Span pos) const {
    const auto& bs = layout_.braces;
    auto it = std::lower_bound(bs.begin(), bs.end(), pos,
                               [](const BracePair& b, Span p) { return b.open < p; });
    return it != bs.end() ? *it : BracePair{pos, pos};
  }

  // ---- Declarations ----

  size_t item(const std::vector<Decl>& ds, size_t i) {
    if (const auto* f = std::get_if<FnDecl>(&ds[i])) {
      fn_decl(*f);
      return i + 1;
    }
    if (const auto* s = std::get_if<StructDecl>(&ds[i])) {
      struct_decl(*s);
      return i + 1;
    }
    size_t j = i;
    while (j < ds.size() && std::holds_alternative<ImportDecl>(ds[j])) ++j;
    import_group(ds, i, j);
    return j;
  }

  void fn_decl(const FnDecl& f) {
    out_ += "fn ";
    out_ += f.name.view();
    params(f.params);
    ret_types(f.results);
    block(brace_from(f.begin), f.body);
    trailing(f.end);
    newline();
    see(f.end.line);
  }

  void struct_decl(const StructDecl& s) {
    out_ += "struct ";
    out_ += s.name.view();
    BracePair br = brace_from(s.begin);
    out_ += " {";
    trailing(after(br.open));
    newline();
    see(br.open.line);
    ++indent_;
    bool any = false;
    for (const FieldDecl& f : s.fields) {
      any = flush(f.begin.line, !any) || any;
      if (any && blank_between(last_line_, f.begin.line)) newline();
      pad();
      out_ += f.name.view();
      out_ += ' ';
      type(f.ty, false);
      trailing(f.end);
      newline();
      see(f.end.line);
      any = true;
    }
    --indent_;
    out_ += '}';
    trailing(s.end);
    newline();
    see(s.end.line);
  }

  void import_spec(const ImportDecl& d) {
    if (d.py) out_ += "py ";
    push_str_lit(out_, d.path);
    trailing(d.end);
    newline();
    see(d.begin.line);
  }

  void import_group(const std::vector<Decl>& ds, size_t from, size_t to) {
    if (to - from == 1) {
      out_ += "import ";
      import_spec(std::get<ImportDecl>(ds[from]));
      return;
    }
    out_ += "import (";
    newline();
    ++indent_;
    for (size_t k = from; k < to; ++k) {
      const auto& d = std::get<ImportDecl>(ds[k]);
      if (k > from) flush(d.begin.line, false);
      pad();
      import_spec(d);
    }
    --indent_;
    out_ += ')';
    newline();
  }

  // ---- Signatures and types ----

  void params(const std::vector<Param>& ps) {
    out_ += '(';
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) out_ += ", ";
      out_ += ps[i].name.view();
      if (ps[i].ty) {
        out_ += ' ';
        type(*ps[i].ty, false);
      }
    }
    out_ += ')';
  }

  void types(const std::vector<TypeExpr>& ts) {
    for (size_t i = 0; i < ts.size(); ++i) {
      if (i > 0) out_ += ", ";
      type(ts[i], false);
    }
  }

  // The results of a function or function literal; a block follows them.
  void ret_types(const std::vector<TypeExpr>& rs) {
    if (rs.empty()) return;
    if (rs.size() == 1 && tag(rs[0]) != TypeTag::OptionType) {
      out_ += ' ';
      type(rs[0], false);
      return;
    }
    out_ += " (";
    types(rs);
    out_ += ')';
  }

  // `optional`: a "?" follows, which a bare single result would take for itself.
  void type(const TypeExpr& t, bool optional) {
    switch (tag(t)) {
      case TypeTag::TypeName: out_ += std::get<TypeName>(t.v).name.view(); return;
      case TypeTag::ListType:
        out_ += "[]";
        type(*std::get<ListType>(t.v).elem, false);
        return;
      case TypeTag::MapType: {
        const auto& m = std::get<MapType>(t.v);
        out_ += "map[";
        type(*m.key, false);
        out_ += ']';
        type(*m.value, false);
        return;
      }
      case TypeTag::OptionType:
        type(*std::get<OptionType>(t.v).inner, true);
        out_ += '?';
        return;
      case TypeTag::FnType: fn_type(std::get<FnType>(t.v), optional); return;
    }
  }

  // A function type's single result is read bare only when it starts with a name (the
  // parser takes "[" or "fn" there for what follows the type).
  void fn_type(const FnType& f, bool optional) {
    out_ += "fn(";
    types(f.params);
    out_ += ')';
    if (f.results.empty()) return;
    bool bare = f.results.size() == 1 && !optional &&
                (tag(f.results[0]) == TypeTag::TypeName || tag(f.results[0]) == TypeTag::MapType);
    out_ += bare ? " " : " (";
    types(f.results);
    if (!bare) out_ += ')';
  }

  // ---- Statements ----

  void block(const BracePair& br, const Block& body) {
    out_ += " {";
    trailing(after(br.open));
    newline();
    see(br.open.line);
    ++indent_;
    bool any = false;
    for (const Stmt& s : body) {
      any = flush(s.begin.line, !any) || any;
      if (any && blank_between(last_line_, s.begin.line)) newline();
      pad();
      stmt(s);
      trailing(s.end);
      newline();
      see(s.end.line);
      any = true;
    }
    --indent_;
    pad();
    out_ += '}';
  }

  void names(const std::vector<Symbol>& ns) {
    for (size_t i = 0; i < ns.size(); ++i) {
      if (i > 0) out_ += ", ";
      out_ += ns[i].view();
    }
  }

  void stmt(const Stmt& s) {
    switch (tag(s)) {
      case StmtTag::Define: {
        const auto& d = std::get<Define>(s.kind);
        names(d.names);
        out_ += " := ";
        expr(d.value, 0, false);
        return;
      }
      case StmtTag::Assign: {
        const auto& a = std::get<Assign>(s.kind);
        expr(a.target, 0, false);
        out_ += " = ";
        expr(a.value, 0, false);
        return;
      }
      case StmtTag::ExprStmt: expr(std::get<ExprStmt>(s.kind).expr, 0, false); return;
      case StmtTag::Return: {
        out_ += "return";
        const auto& vs = std::get<Return>(s.kind).values;
        for (size_t i = 0; i < vs.size(); ++i) {
          out_ += i == 0 ? " " : ", ";
          expr(vs[i], 0, false);
        }
        return;
      }
      case StmtTag::If: if_stmt(std::get<If>(s.kind)); return;
      case StmtTag::ForRange: {
        const auto& f = std::get<ForRange>(s.kind);
        out_ += "for ";
        if (!f.names.empty()) {
          names(f.names);
          out_ += " := ";
        }
        out_ += "range ";
        expr(f.iter, 0, true);
        block(brace_from(f.iter.end), f.body);
        return;
      }
      case StmtTag::For: {
        const auto& f = std::get<For>(s.kind);
        out_ += "for";
        if (f.cond) {
          out_ += ' ';
          expr(*f.cond, 0, true);
        }
        block(brace_from(f.cond ? f.cond->end : s.begin), f.body);
        return;
      }
      case StmtTag::With: {
        const auto& w = std::get<With>(s.kind);
        out_ += "with ";
        expr(w.expr, 0, true);
        block(brace_from(w.expr.end), w.body);
        return;
      }
      case StmtTag::Break: out_ += "break"; return;
      case StmtTag::Continue: out_ += "continue"; return;
    }
  }

  void if_stmt(const If& s) {
    out_ += "if ";
    expr(s.cond, 0, true);
    BracePair br = brace_from(s.cond.end);
    block(br, s.then_body);
    for (const ElseIf& e : s.elifs) {
      out_ += " else if ";
      expr(e.cond, 0, true);
      br = brace_from(e.cond.end);
      block(br, e.body);
    }
    if (s.else_body) {
      out_ += " else";
      block(brace_from(br.close), *s.else_body);
    }
  }

  // ---- Expressions ----

  // The left operand of a chain link: a binary operator's left side or the object of a
  // postfix form; null for any other expression.
  static const Expr* left_of(const Expr& e) {
    switch (tag(e)) {
      case ExprTag::Binary: return std::get<Binary>(e.kind).lhs.get();
      case ExprTag::Call: return std::get<Call>(e.kind).callee.get();
      case ExprTag::MethodCall: return std::get<MethodCall>(e.kind).receiver.get();
      case ExprTag::Field: return std::get<Field>(e.kind).object.get();
      case ExprTag::Index: return std::get<Index>(e.kind).object.get();
      case ExprTag::Slice: return std::get<Slice>(e.kind).object.get();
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

  // Whether `e`, printed where binding power `min` is required, needs parentheses; in a
  // head (`head`), a struct literal needs them too, or its "{" would open the block.
  static bool needs_paren(const Expr& e, int min, bool head) {
    switch (tag(e)) {
      case ExprTag::Binary: return binding_power(std::get<Binary>(e.kind).op) < min;
      case ExprTag::Unary:
      case ExprTag::Check: return min > kPrefixPower;
      case ExprTag::StructLit: return head;
      case ExprTag::IntLit:
      case ExprTag::FloatLit:
      case ExprTag::StrLit:
      case ExprTag::BoolLit:
      case ExprTag::NoneLit:
      case ExprTag::Name:
      case ExprTag::ListLit:
      case ExprTag::TypedListLit:
      case ExprTag::MapLit:
      case ExprTag::Call:
      case ExprTag::MethodCall:
      case ExprTag::Field:
      case ExprTag::Index:
      case ExprTag::Slice:
      case ExprTag::FnLit:
      case ExprTag::Convert: return false;
    }
    return false;
  }

  // Prints `e` at minimum binding power `min`. The left spine (binary left operands and
  // postfix objects) is walked in a loop: its parentheses open, its leftmost operand is
  // printed, and each link's own part follows on the way back up.
  void expr(const Expr& e, int min, bool head) {
    size_t base = spine_.size();
    const Expr* cur = &e;
    const Expr* parent = nullptr;
    for (const Expr* left = left_of(*cur); left != nullptr; left = left_of(*cur)) {
      bool paren =
          needs_paren(*cur, min, head) || (parent != nullptr && misread_bare(*cur, *parent));
      head = head && !paren;
      spine_.push_back(Link{cur, paren, head});
      min = tag(*cur) == ExprTag::Binary ? binding_power(std::get<Binary>(cur->kind).op)
                                         : kPostfixPower;
      parent = cur;
      cur = left;
    }
    for (size_t k = base; k < spine_.size(); ++k) {
      if (spine_[k].paren) out_ += '(';
    }
    operand(*cur, min, head, parent != nullptr && misread_bare(*cur, *parent));
    for (size_t k = spine_.size(); k-- > base;) {
      Link link = spine_[k];  // a copy: printing the link may grow spine_
      link_part(*link.node, link.head);
      if (link.paren) out_ += ')';
    }
    spine_.resize(base);
  }

  // What a chain link adds after its left operand.
  void link_part(const Expr& e, bool head) {
    switch (tag(e)) {
      case ExprTag::Binary: {
        const auto& b = std::get<Binary>(e.kind);
        out_ += ' ';
        out_ += spelling(b.op);
        out_ += ' ';
        expr(*b.rhs, binding_power(b.op) + 1, head);
        return;
      }
      case ExprTag::Call: {
        const auto& c = std::get<Call>(e.kind);
        call_args(c.args, c.named_args, e.span.line);
        return;
      }
      case ExprTag::MethodCall: {
        const auto& m = std::get<MethodCall>(e.kind);
        out_ += '.';
        out_ += m.method.view();
        // The "(" stands on the line of the ".": no line break may come between.
        call_args(m.args, m.named_args, e.span.line);
        return;
      }
      case ExprTag::Field:
        out_ += '.';
        out_ += std::get<Field>(e.kind).name.view();
        return;
      case ExprTag::Index:
        out_ += '[';
        expr(*std::get<Index>(e.kind).index, 0, false);
        out_ += ']';
        return;
      case ExprTag::Slice: {
        const auto& s = std::get<Slice>(e.kind);
        out_ += '[';
        expr(*s.lo, 0, false);
        out_ += ':';
        expr(*s.hi, 0, false);
        out_ += ']';
        return;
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
      case ExprTag::Convert: return;
    }
  }

  // Whether `object`, bare before the postfix form `link`, would read as another
  // construct: int(x) is a conversion, map[k] a map type, [][i] a list type, and a
  // called field x.f() a method call.
  static bool misread_bare(const Expr& object, const Expr& link) {
    ExprTag t = tag(link);
    if (tag(object) == ExprTag::Field) return t == ExprTag::Call;
    if (const auto* n = std::get_if<Name>(&object.kind)) {
      std::string_view name = n->name.view();
      if (t == ExprTag::Call) {
        return name == "int" || name == "str" || name == "bool" || name == "float";
      }
      return name == "map" && (t == ExprTag::Index || t == ExprTag::Slice);
    }
    const auto* list = std::get_if<ListLit>(&object.kind);
    return list != nullptr && list->elems.empty() && (t == ExprTag::Index || t == ExprTag::Slice);
  }

  // An expression that is not a chain link, with its own parentheses when needed (or
  // when `force`d).
  void operand(const Expr& e, int min, bool head, bool force = false) {
    bool paren = force || needs_paren(e, min, head);
    if (paren) out_ += '(';
    head = head && !paren;
    switch (tag(e)) {
      case ExprTag::IntLit: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<IntLit>(e.kind).value);
        out_.append(buf, r.ptr);
        break;
      }
      case ExprTag::FloatLit: push_float(out_, std::get<FloatLit>(e.kind).value); break;
      case ExprTag::StrLit: push_str_lit(out_, std::get<StrLit>(e.kind).value); break;
      case ExprTag::BoolLit: out_ += std::get<BoolLit>(e.kind).value ? "true" : "false"; break;
      case ExprTag::NoneLit: out_ += "none"; break;
      case ExprTag::Name: out_ += std::get<Name>(e.kind).name.view(); break;
      case ExprTag::ListLit: {
        const auto& l = std::get<ListLit>(e.kind);
        out_ += '[';
        elements(
            l.elems.size(), e.span.line, ']', [&](size_t i) { return l.elems[i].begin; },
            [&](size_t i) { return l.elems[i].end; },
            [&](size_t i) { expr(l.elems[i], 0, false); });
        break;
      }
      case ExprTag::TypedListLit: {
        const auto& l = std::get<TypedListLit>(e.kind);
        out_ += "[]";
        type(l.elem_type, false);
        out_ += '{';
        elements(
            l.elems.size(), e.span.line, '}', [&](size_t i) { return l.elems[i].begin; },
            [&](size_t i) { return l.elems[i].end; },
            [&](size_t i) { expr(l.elems[i], 0, false); });
        break;
      }
      case ExprTag::MapLit: {
        const auto& m = std::get<MapLit>(e.kind);
        out_ += "map[";
        type(*m.key_type, false);
        out_ += ']';
        type(*m.value_type, false);
        out_ += '{';
        elements(
            m.entries.size(), e.span.line, '}', [&](size_t i) { return m.entries[i].key.begin; },
            [&](size_t i) { return m.entries[i].value.end; },
            [&](size_t i) {
              expr(m.entries[i].key, 0, false);
              out_ += ": ";
              expr(m.entries[i].value, 0, false);
            });
        break;
      }
      case ExprTag::StructLit: {
        const auto& s = std::get<StructLit>(e.kind);
        out_ += s.name.view();
        out_ += '{';
        elements(
            s.fields.size(), e.span.line, '}', [&](size_t i) { return s.fields[i].begin; },
            [&](size_t i) { return s.fields[i].value.end; },
            [&](size_t i) {
              out_ += s.fields[i].name.view();
              out_ += ": ";
              expr(s.fields[i].value, 0, false);
            });
        break;
      }
      case ExprTag::Unary: {
        const auto& u = std::get<Unary>(e.kind);
        out_ += u.neg ? '-' : '!';
        expr(*u.operand, kPrefixPower, head);
        break;
      }
      case ExprTag::Check:
        out_ += "check ";
        expr(*std::get<Check>(e.kind).operand, kPrefixPower, head);
        break;
      case ExprTag::FnLit: fn_lit(e); break;
      case ExprTag::Convert: {
        const auto& c = std::get<Convert>(e.kind);
        type(c.target, false);
        out_ += '(';
        expr(*c.operand, 0, false);
        out_ += ')';
        break;
      }
      case ExprTag::Binary:
      case ExprTag::Call:
      case ExprTag::MethodCall:
      case ExprTag::Field:
      case ExprTag::Index:
      case ExprTag::Slice: break;  // chain links, printed by expr
    }
    if (paren) out_ += ')';
  }

  void fn_lit(const Expr& e) {
    const auto& f = std::get<FnLit>(e.kind);
    out_ += "fn";
    params(f.params);
    if (f.results) {
      if (f.results->empty()) {
        out_ += " ()";  // present but empty differs from absent
      } else {
        ret_types(*f.results);
      }
    }
    // A body of one expression or return stays on one line, unless a comment stands
    // above that statement: in a block it keeps its place, on one line it would have to
    // leave the literal.
    bool short_body = f.body.size() == 1 &&
                      (tag(f.body[0]) == StmtTag::ExprStmt || tag(f.body[0]) == StmtTag::Return);
    if (short_body && !comment_within(e.begin.line, f.body[0].begin.line)) {
      out_ += " { ";
      stmt(f.body[0]);
      out_ += " }";
      return;
    }
    block(brace_from(e.begin), f.body);
  }

  void call_args(const std::vector<Expr>& args, const std::vector<NamedArg>& named,
                 uint32_t open_line) {
    size_t n = args.size();
    out_ += '(';
    elements(
        n + named.size(), open_line, ')',
        [&](size_t i) { return i < n ? args[i].begin : named[i - n].begin; },
        [&](size_t i) { return i < n ? args[i].end : named[i - n].value.end; },
        [&](size_t i) {
          if (i < n) {
            expr(args[i], 0, false);
            return;
          }
          out_ += named[i - n].name.view();
          out_ += ": ";
          expr(named[i - n].value, 0, false);
        });
  }

  // The elements of a bracketed construct whose opening bracket is printed and stood on
  // `open_line`, then the closing bracket. All on one line when the author broke no line
  // between them: the first starts on the bracket's line and each next one on the line
  // where the one before ends (so a function literal expanded into a block does not
  // push its neighbours apart the next time). Otherwise one element per line, each
  // followed by "," and keeping the comments around it.
  template <typename BeginOf, typename EndOf, typename PrintOne>
  void elements(size_t n, uint32_t open_line, char close, BeginOf begin_of, EndOf end_of,
                PrintOne print_one) {
    bool one_line = n == 0 || begin_of(0).line <= open_line;
    for (size_t i = 1; i < n && one_line; ++i) one_line = begin_of(i).line <= end_of(i - 1).line;
    if (one_line) {
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out_ += ", ";
        print_one(i);
      }
      out_ += close;
      return;
    }
    // The bracket ends its line when the first element starts below it.
    if (begin_of(0).line > open_line) trailing_on(open_line);
    newline();
    ++indent_;
    for (size_t i = 0; i < n; ++i) {
      flush(begin_of(i).line, i == 0);
      pad();
      print_one(i);
      out_ += ',';
      Span end = end_of(i);
      trailing(end);
      newline();
      see(end.line);
    }
    --indent_;
    pad();
    out_ += close;
  }
};

}  // namespace

std::expected<ParsedSource, Diag> parse_source(std::string_view src) {
  auto lexed = lex_trivia(src);
  if (!lexed) return std::unexpected(std::move(lexed.error()));
  Layout layout = make_layout(lexed->tokens, std::move(lexed->trivia), src);
  auto program = parse_tokens(std::move(lexed->tokens));
  if (!program) return std::unexpected(std::move(program.error()));
  return ParsedSource{std::move(*program), std::move(layout)};
}

std::string print_program(const Program& program, const Layout& layout) {
  return Printer(layout).run(program);
}

std::expected<std::string, Diag> fmt_source(std::string_view src) {
  auto parsed = parse_source(src);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return print_program(parsed->program, parsed->layout);
}

std::expected<std::string, Diag> fmt_program(const Program& program, std::string_view src) {
  auto lexed = lex_trivia(src);
  if (!lexed) return std::unexpected(std::move(lexed.error()));
  return print_program(program, make_layout(lexed->tokens, std::move(lexed->trivia), src));
}

void push_float(std::string& out, double value) {
  if (std::isinf(value)) {
    // A literal too large for a double reads as infinity; so does this one.
    out += value < 0 ? "-1" : "1";
    out.append(309, '0');
    out += ".0";
    return;
  }
  // Room for the exact expansion of the largest double: 309 digits, ".", 324 digits.
  char buf[640];
  double mag = std::fabs(value);
  if (value == 0 || (mag >= 1e-4 && mag < 1e16)) {
    // The shortest positional text that reads back as the value.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Where the shortest form would need an exponent: the exact expansion, rounded at the
  // 324th decimal (enough for every subnormal), without trailing zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 324);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  while (text.size() > 1 && text.back() == '0' && !text.ends_with(".0")) text.remove_suffix(1);
  out += text;
}

void push_str_lit(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace kelda
