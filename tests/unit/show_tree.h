// A compact printed form of the syntax tree, for tests that compare tree shapes.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/text.h"
#include "syntax/ast.h"

namespace kelda {

// Expressions print prefix style: (+ a b), (call f a k=v), (. x f), (.m x args),
// (idx x i), (slice x lo hi), (conv T x), (check x), (- x), (! x), (fn (params) R {body}).
// With spans on, every expression and statement is followed by @line:col.

struct Show {
  bool spans = false;
  std::string out;

  void type(const TypeExpr& t) {
    std::visit([&](const auto& x) { type_of(x); }, t.v);
  }
  void type_of(const TypeName& t) { out += t.name.str(); }
  void type_of(const ListType& t) {
    out += "[]";
    type(*t.elem);
  }
  void type_of(const MapType& t) {
    out += "map[";
    type(*t.key);
    out += "]";
    type(*t.value);
  }
  void type_of(const OptionType& t) {
    out += "(";
    type(*t.inner);
    out += ")?";
  }
  void type_of(const FnType& t) {
    out += "fn(";
    types(t.params);
    out += ")(";
    types(t.results);
    out += ")";
  }
  void types(const std::vector<TypeExpr>& ts) {
    for (size_t i = 0; i < ts.size(); ++i) {
      if (i > 0) out += ", ";
      type(ts[i]);
    }
  }

  void expr(const Expr& e) {
    std::visit([&](const auto& x) { expr_of(x); }, e.kind);
    if (spans) out += fmt::format("@{}", to_string(e.span));
  }
  void exprs(const std::vector<Expr>& es) {
    for (const auto& e : es) {
      out += ' ';
      expr(e);
    }
  }
  void named(const std::vector<NamedArg>& as) {
    for (const auto& a : as) {
      out += fmt::format(" {}=", a.name.str());
      expr(a.value);
    }
  }
  void expr_of(const IntLit& x) { out += std::to_string(x.value); }
  void expr_of(const FloatLit& x) { out += fmt::format("{}f", x.value); }
  void expr_of(const StrLit& x) { out += quote_str(x.value); }
  void expr_of(const BoolLit& x) { out += x.value ? "true" : "false"; }
  void expr_of(const NoneLit&) { out += "none"; }
  void expr_of(const Name& x) { out += x.name.str(); }
  void expr_of(const ListLit& x) {
    out += "[list";
    exprs(x.elems);
    out += "]";
  }
  void expr_of(const TypedListLit& x) {
    out += "[]";
    type(x.elem_type);
    out += "{";
    exprs(x.elems);
    out += " }";
  }
  void expr_of(const MapLit& x) {
    out += "map[";
    type(x.key_type);
    out += "]";
    type(x.value_type);
    out += "{";
    for (const auto& en : x.entries) {
      out += ' ';
      expr(en.key);
      out += ':';
      expr(en.value);
    }
    out += " }";
  }
  void expr_of(const StructLit& x) {
    out += x.name.str() + "{";
    for (const auto& f : x.fields) {
      out += fmt::format(" {}:", f.name.str());
      expr(f.value);
    }
    out += " }";
  }
  void expr_of(const Unary& x) {
    out += x.neg ? "(- " : "(! ";
    expr(*x.operand);
    out += ")";
  }
  void expr_of(const Binary& x) {
    out += fmt::format("({} ", std::string(spelling(x.op)));
    expr(*x.lhs);
    out += " ";
    expr(*x.rhs);
    out += ")";
  }
  void expr_of(const Call& x) {
    out += "(call ";
    expr(*x.callee);
    exprs(x.args);
    named(x.named_args);
    out += ")";
  }
  void expr_of(const MethodCall& x) {
    out += fmt::format("(.{} ", x.method.str());
    expr(*x.receiver);
    exprs(x.args);
    named(x.named_args);
    out += ")";
  }
  void expr_of(const Field& x) {
    out += "(. ";
    expr(*x.object);
    out += fmt::format(" {})", x.name.str());
  }
  void expr_of(const Index& x) {
    out += "(idx ";
    expr(*x.object);
    out += " ";
    expr(*x.index);
    out += ")";
  }
  void expr_of(const Slice& x) {
    out += "(slice ";
    expr(*x.object);
    out += " ";
    expr(*x.lo);
    out += " ";
    expr(*x.hi);
    out += ")";
  }
  void expr_of(const FnLit& x) {
    out += "(fn (";
    params(x.params);
    out += ")";
    if (x.results) {
      out += " (";
      types(*x.results);
      out += ")";
    }
    out += " ";
    block(x.body);
    out += ")";
  }
  void expr_of(const Check& x) {
    out += "(check ";
    expr(*x.operand);
    out += ")";
  }
  void expr_of(const Convert& x) {
    out += "(conv ";
    type(x.target);
    out += " ";
    expr(*x.operand);
    out += ")";
  }

  void params(const std::vector<Param>& ps) {
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) out += ", ";
      out += ps[i].name.str();
      if (ps[i].ty) {
        out += " ";
        type(*ps[i].ty);
      }
    }
  }
  void names(const std::vector<Symbol>& ns) {
    for (size_t i = 0; i < ns.size(); ++i) out += (i > 0 ? ", " : "") + ns[i].str();
  }

  void block(const Block& b) {
    out += "{";
    for (size_t i = 0; i < b.size(); ++i) {
      out += i > 0 ? "; " : "";
      stmt(b[i]);
    }
    out += "}";
  }
  void stmt(const Stmt& s) {
    std::visit([&](const auto& x) { stmt_of(x); }, s.kind);
    if (spans) out += fmt::format("@{}", to_string(s.span));
  }
  void stmt_of(const Define& x) {
    names(x.names);
    out += " := ";
    expr(x.value);
  }
  void stmt_of(const Assign& x) {
    expr(x.target);
    out += " = ";
    expr(x.value);
  }
  void stmt_of(const ExprStmt& x) { expr(x.expr); }
  void stmt_of(const Return& x) {
    out += "return";
    for (size_t i = 0; i < x.values.size(); ++i) {
      out += i > 0 ? ", " : " ";
      expr(x.values[i]);
    }
  }
  void stmt_of(const If& x) {
    out += "if ";
    expr(x.cond);
    out += " ";
    block(x.then_body);
    for (const auto& e : x.elifs) {
      out += " elif ";
      expr(e.cond);
      out += " ";
      block(e.body);
    }
    if (x.else_body) {
      out += " else ";
      block(*x.else_body);
    }
  }
  void stmt_of(const ForRange& x) {
    out += "for [";
    names(x.names);
    out += "] range ";
    expr(x.iter);
    out += " ";
    block(x.body);
  }
  void stmt_of(const For& x) {
    out += "for ";
    if (x.cond) {
      expr(*x.cond);
      out += " ";
    }
    block(x.body);
  }
  void stmt_of(const With& x) {
    out += "with ";
    expr(x.expr);
    out += " ";
    block(x.body);
  }
  void stmt_of(const Break&) { out += "break"; }
  void stmt_of(const Continue&) { out += "continue"; }

  void decl(const Decl& d) {
    std::visit([&](const auto& x) { decl_of(x); }, d);
  }
  void decl_of(const FnDecl& x) {
    out += fmt::format("fn {}(", x.name.str());
    params(x.params);
    out += ") (";
    types(x.results);
    out += ") ";
    block(x.body);
  }
  void decl_of(const StructDecl& x) {
    out += fmt::format("struct {} {{", x.name.str());
    for (size_t i = 0; i < x.fields.size(); ++i) {
      out += (i > 0 ? "; " : "") + x.fields[i].name.str() + " ";
      type(x.fields[i].ty);
    }
    out += "}";
  }
  void decl_of(const ImportDecl& x) {
    out += x.py ? "import py " : "import ";
    out += quote_str(x.path);
  }
};

// One declaration per line; `spans` adds @line:col, `files` adds [file] where set.
inline std::string show_program(const Program& p, bool spans = false, bool files = false) {
  Show s{spans, {}};
  for (size_t i = 0; i < p.decls.size(); ++i) {
    if (i > 0) s.out += "\n";
    s.decl(p.decls[i]);
    if (spans) s.out += fmt::format("@{}", to_string(decl_span(p.decls[i])));
    if (files && decl_file(p.decls[i])) s.out += fmt::format(" [{}]", *decl_file(p.decls[i]));
  }
  return s.out;
}

}  // namespace kelda
