// A compact printed form of the syntax tree, for tests that compare tree shapes. Children
// are printed in the order the shared child walk gives them, so every shape test is
// also a test of the walk.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/text.h"
#include "syntax/ast.h"
#include "syntax/walk.h"

namespace kelda {

// Expressions print prefix style: (+ a b), (call f a k=v), (. x f), (.m x args),
// (idx x i), (slice x lo hi), (conv T x), (check x), (- x), (! x), (fn (params) R {body}).
// With spans on, every expression and statement is followed by @line:col. With ranges
// on, every expression, statement and declaration is followed by @begin-end instead, and
// parameters, fields, named arguments and field values show where they begin.

struct Show {
  bool spans = false;
  std::string out;
  bool ranges = false;

  // How a node prints around its children: text before them, before the first child,
  // between children, and after them. Types and parameters are part of `open`.
  struct Frame {
    std::string open;
    std::string lead = " ";
    std::string sep = " ";
    std::string close{};
  };

  static std::string at(Span s) { return fmt::format("@{}", to_string(s)); }
  static std::string at(Span b, Span e) {
    return fmt::format("@{}-{}", to_string(b), to_string(e));
  }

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
  std::string type_text(const TypeExpr& t) {
    Show s{false, {}, false};
    s.type(t);
    return s.out;
  }

  // Prints the frame's open text, each child the walk gives, and the close text.
  template <typename Node>
  void node(const Node& n, const Frame& f) {
    out += f.open;
    size_t printed = 0;
    size_t blocks = 0;
    auto next = [&] { out += printed++ == 0 ? f.lead : f.sep; };
    for_each_child(n, Overloaded{
                          [&](const Expr& e) {
                            next();
                            expr(e);
                          },
                          [&](const Block& b) {
                            next();
                            // Only an if has two blocks as direct children: the second
                            // is its else.
                            if (blocks++ > 0) out += "else ";
                            block(b);
                          },
                          [](const TypeExpr&) {},
                          [](const Param&) {},
                          [&](const NamedArg& a) {
                            next();
                            out += a.name.str() + (ranges ? at(a.begin) : "") + "=";
                            expr(a.value);
                          },
                          [&](const FieldInit& fi) {
                            next();
                            out += fi.name.str() + (ranges ? at(fi.begin) : "") + ":";
                            expr(fi.value);
                          },
                          [&](const MapEntry& m) {
                            next();
                            expr(m.key);
                            out += ':';
                            expr(m.value);
                          },
                          [&](const ElseIf& e) {
                            next();
                            out += "elif ";
                            expr(e.cond);
                            out += ' ';
                            block(e.body);
                          },
                      });
    out += f.close;
  }

  void expr(const Expr& e) {
    node(e, std::visit([&](const auto& x) { return frame(x); }, e.kind));
    if (ranges) {
      out += at(e.begin, e.end);
    } else if (spans) {
      out += at(e.span);
    }
  }

  Frame frame(const IntLit& x) { return {std::to_string(x.value)}; }
  Frame frame(const FloatLit& x) { return {fmt::format("{}f", x.value)}; }
  Frame frame(const StrLit& x) { return {quote_str(x.value)}; }
  Frame frame(const BoolLit& x) { return {x.value ? "true" : "false"}; }
  Frame frame(const NoneLit&) { return {"none"}; }
  Frame frame(const Name& x) { return {x.name.str()}; }
  Frame frame(const ListLit&) { return {"[list", " ", " ", "]"}; }
  Frame frame(const TypedListLit& x) {
    return {"[]" + type_text(x.elem_type) + "{", " ", " ", " }"};
  }
  Frame frame(const MapLit& x) {
    return {"map[" + type_text(*x.key_type) + "]" + type_text(*x.value_type) + "{", " ", " ", " }"};
  }
  Frame frame(const StructLit& x) { return {x.name.str() + "{", " ", " ", " }"}; }
  Frame frame(const Unary& x) { return {x.neg ? "(-" : "(!", " ", " ", ")"}; }
  Frame frame(const Binary& x) {
    return {fmt::format("({}", std::string(spelling(x.op))), " ", " ", ")"};
  }
  Frame frame(const Call&) { return {"(call", " ", " ", ")"}; }
  Frame frame(const MethodCall& x) { return {"(." + x.method.str(), " ", " ", ")"}; }
  Frame frame(const Field& x) { return {"(.", " ", " ", fmt::format(" {})", x.name.str())}; }
  Frame frame(const Index&) { return {"(idx", " ", " ", ")"}; }
  Frame frame(const Slice&) { return {"(slice", " ", " ", ")"}; }
  Frame frame(const FnLit& x) {
    std::string open = "(fn (" + params(x.params) + ")";
    if (x.results) {
      Show s{false, {}, false};
      s.types(*x.results);
      open += " (" + s.out + ")";
    }
    return {open, " ", " ", ")"};
  }
  Frame frame(const Check&) { return {"(check", " ", " ", ")"}; }
  Frame frame(const Convert& x) { return {"(conv " + type_text(x.target), " ", " ", ")"}; }

  std::string params(const std::vector<Param>& ps) {
    std::string s;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i > 0) s += ", ";
      s += ps[i].name.str();
      if (ranges) s += at(ps[i].begin, ps[i].end);
      if (ps[i].ty) {
        s += ' ';
        s += type_text(*ps[i].ty);
      }
    }
    return s;
  }
  static std::string names(const std::vector<Symbol>& ns) {
    std::string s;
    for (size_t i = 0; i < ns.size(); ++i) s += (i > 0 ? ", " : "") + ns[i].str();
    return s;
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
    node(s, std::visit([&](const auto& x) { return frame(x); }, s.kind));
    if (ranges) {
      out += at(s.begin, s.end);
    } else if (spans) {
      out += at(s.span);
    }
  }
  Frame frame(const Define& x) { return {names(x.names) + " :="}; }
  Frame frame(const Assign&) { return {"", "", " = "}; }
  Frame frame(const ExprStmt&) { return {"", ""}; }
  Frame frame(const Return&) { return {"return", " ", ", "}; }
  Frame frame(const If&) { return {"if"}; }
  Frame frame(const ForRange& x) { return {"for [" + names(x.names) + "] range"}; }
  Frame frame(const For&) { return {"for"}; }
  Frame frame(const With&) { return {"with"}; }
  Frame frame(const Break&) { return {"break"}; }
  Frame frame(const Continue&) { return {"continue"}; }

  void decl(const Decl& d) {
    std::visit([&](const auto& x) { decl_of(x); }, d);
  }
  void decl_of(const FnDecl& x) {
    out += fmt::format("fn {}(", x.name.str());
    out += params(x.params);
    out += ") (";
    types(x.results);
    out += ") ";
    block(x.body);
    if (ranges) out += at(x.begin, x.end);
  }
  void decl_of(const StructDecl& x) {
    out += fmt::format("struct {} {{", x.name.str());
    for (size_t i = 0; i < x.fields.size(); ++i) {
      const FieldDecl& f = x.fields[i];
      out += (i > 0 ? "; " : "") + f.name.str() + (ranges ? at(f.begin, f.end) : "") + " ";
      type(f.ty);
    }
    out += "}";
    if (ranges) out += at(x.begin, x.end);
  }
  void decl_of(const ImportDecl& x) {
    out += x.py ? "import py " : "import ";
    out += quote_str(x.path);
    if (ranges) out += at(x.begin, x.end);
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
