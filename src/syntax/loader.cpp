#include "syntax/loader.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/text.h"
#include "syntax/parser.h"
#include "syntax/source.h"

namespace kelda {
namespace fs = std::filesystem;

namespace {

// ---- Qualifying one module's names ----

class Renamer {
 public:
  Renamer(std::string_view module, const std::vector<Decl>& decls) : module_(module) {
    for (const auto& d : decls) {
      if (const auto* f = std::get_if<FnDecl>(&d)) add_top(f->name);
      if (const auto* s = std::get_if<StructDecl>(&d)) add_top(s->name);
    }
  }

  void decl(Decl& d) {
    if (auto* f = std::get_if<FnDecl>(&d)) {
      top_name(f->name);
      scopes_.emplace_back();
      for (auto& p : f->params) scopes_.back().push_back(p.name);
      for (auto& p : f->params) {
        if (p.ty) type(*p.ty);
      }
      for (auto& r : f->results) type(r);
      block(f->body);
      scopes_.pop_back();
    } else if (auto* s = std::get_if<StructDecl>(&d)) {
      top_name(s->name);
      for (auto& field : s->fields) type(field.ty);
    }
  }

 private:
  std::string module_;
  std::unordered_map<Symbol, Symbol> top_;  // top-level name -> qualified name
  std::vector<std::vector<Symbol>> scopes_;

  void add_top(Symbol name) { top_.emplace(name, Symbol(qualified(module_, name.view()))); }

  // A declaration's own name is always qualified.
  void top_name(Symbol& name) { name = top_.at(name); }

  bool shadowed(Symbol name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      for (Symbol s : *it) {
        if (s == name) return true;
      }
    }
    return false;
  }

  void use(Symbol& name) {
    auto it = top_.find(name);
    if (it != top_.end() && !shadowed(name)) name = it->second;
  }

  void type(TypeExpr& t) {
    std::visit([&](auto& x) { type_of(x); }, t.v);
  }
  void type_of(TypeName& t) { use(t.name); }
  void type_of(ListType& t) { type(*t.elem); }
  void type_of(MapType& t) {
    type(*t.key);
    type(*t.value);
  }
  void type_of(OptionType& t) { type(*t.inner); }
  void type_of(FnType& t) {
    for (auto& p : t.params) type(p);
    for (auto& r : t.results) type(r);
  }

  void block(Block& b) {
    scopes_.emplace_back();
    for (auto& s : b) stmt(s);
    scopes_.pop_back();
  }

  void stmt(Stmt& s) {
    std::visit([&](auto& x) { stmt_of(x); }, s.kind);
  }
  void stmt_of(Define& d) {
    expr(d.value);
    for (Symbol n : d.names) scopes_.back().push_back(n);
  }
  void stmt_of(Assign& a) {
    expr(a.target);
    expr(a.value);
  }
  void stmt_of(ExprStmt& e) { expr(e.expr); }
  void stmt_of(Return& r) {
    for (auto& v : r.values) expr(v);
  }
  void stmt_of(If& s) {
    expr(s.cond);
    block(s.then_body);
    for (auto& e : s.elifs) {
      expr(e.cond);
      block(e.body);
    }
    if (s.else_body) block(*s.else_body);
  }
  void stmt_of(ForRange& f) {
    expr(f.iter);
    scopes_.emplace_back(f.names);
    block(f.body);
    scopes_.pop_back();
  }
  void stmt_of(For& f) {
    if (f.cond) expr(*f.cond);
    block(f.body);
  }
  void stmt_of(With& w) {
    expr(w.expr);
    block(w.body);
  }
  void stmt_of(Break&) {}
  void stmt_of(Continue&) {}

  void expr(Expr& e) {
    std::visit([&](auto& x) { expr_of(x); }, e.kind);
  }
  void exprs(std::vector<Expr>& es) {
    for (auto& e : es) expr(e);
  }
  void args(std::vector<Expr>& pos, std::vector<NamedArg>& named) {
    exprs(pos);
    for (auto& a : named) expr(a.value);
  }
  void expr_of(IntLit&) {}
  void expr_of(FloatLit&) {}
  void expr_of(StrLit&) {}
  void expr_of(BoolLit&) {}
  void expr_of(NoneLit&) {}
  void expr_of(Name& n) { use(n.name); }
  void expr_of(ListLit& l) { exprs(l.elems); }
  void expr_of(TypedListLit& l) {
    type(l.elem_type);
    exprs(l.elems);
  }
  void expr_of(MapLit& m) {
    type(m.key_type);
    type(m.value_type);
    for (auto& en : m.entries) {
      expr(en.key);
      expr(en.value);
    }
  }
  void expr_of(StructLit& s) {
    use(s.name);
    for (auto& f : s.fields) expr(f.value);
  }
  void expr_of(Unary& u) { expr(*u.operand); }
  void expr_of(Binary& b) {
    expr(*b.lhs);
    expr(*b.rhs);
  }
  void expr_of(Call& c) {
    expr(*c.callee);
    args(c.args, c.named_args);
  }
  void expr_of(MethodCall& m) {
    expr(*m.receiver);
    args(m.args, m.named_args);
  }
  void expr_of(Field& f) { expr(*f.object); }
  void expr_of(Index& i) {
    expr(*i.object);
    expr(*i.index);
  }
  void expr_of(Slice& s) {
    expr(*s.object);
    expr(*s.lo);
    expr(*s.hi);
  }
  void expr_of(FnLit& f) {
    scopes_.emplace_back();
    for (auto& p : f.params) scopes_.back().push_back(p.name);
    for (auto& p : f.params) {
      if (p.ty) type(*p.ty);
    }
    if (f.results) {
      for (auto& r : *f.results) type(r);
    }
    block(f.body);
    scopes_.pop_back();
  }
  void expr_of(Check& c) { expr(*c.operand); }
  void expr_of(Convert& c) {
    type(c.target);
    expr(*c.operand);
  }
};

// ---- Loading files ----

std::string display_path(const fs::path& p) {
  return utf8_lossy(p.native());
}
std::string file_name(const fs::path& p) {
  return utf8_lossy(p.filename().native());
}
std::string file_stem(const fs::path& p) {
  return utf8_lossy(p.stem().native());
}

Diag loader_error(std::string msg) {
  return Diag{std::move(msg), std::nullopt, std::nullopt};
}

class Loader {
 public:
  // `module` receives the module name the file's members are qualified with.
  std::optional<Diag> load_file(const fs::path& path, bool as_module, std::string& module) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (ec) return cannot_read(path, os_error_text(ec.value()));
    module = file_stem(canon);
    if (auto cycle = cycle_through(canon)) return loader_error(*cycle);
    if (loaded_.contains(canon.native())) return std::nullopt;

    auto text = read_source(canon.native());
    if (!text) return cannot_read(path, text.error());
    std::string name = file_name(canon);
    auto parsed = parse(*text, ids_);
    if (!parsed) {
      Diag d = std::move(parsed.error());
      d.file = name;
      return d;
    }
    std::vector<Decl> decls = std::move(parsed->decls);
    for (auto& d : decls) set_decl_file(d, name);

    stack_.push_back(canon);
    open_.insert(canon.native());
    fs::path dir = canon.parent_path();
    // An import is named for the file it resolves to, as that file's members are: a
    // symbolic link does not give the module a second name.
    std::vector<std::string> imported;
    for (const auto& d : decls) {
      const auto* imp = std::get_if<ImportDecl>(&d);
      if (imp == nullptr || !is_file_import(*imp)) continue;
      if (auto err = load_file(dir / imp->path, true, imported.emplace_back())) return err;
    }
    stack_.pop_back();
    open_.erase(canon.native());
    loaded_.insert(canon.native());

    if (as_module) {
      if (module.empty())
        return loader_error(fmt::format("bad module path: {}", display_path(canon)));
      rename_module(decls, module);
    }
    size_t next = 0;
    for (auto& d : decls) {
      auto* imp = std::get_if<ImportDecl>(&d);
      if (imp != nullptr && is_file_import(*imp)) imp->path = std::move(imported[next++]);
    }
    for (auto& d : decls) out_.push_back(std::move(d));
    return std::nullopt;
  }

  Program take() { return Program{std::move(out_), ids_}; }

 private:
  std::vector<fs::path> stack_;           // files being loaded, outermost first
  std::unordered_set<std::string> open_;  // the same, for lookup
  std::unordered_set<std::string> loaded_;
  std::vector<Decl> out_;
  NodeIds ids_;  // numbered on across files

  static Diag cannot_read(const fs::path& path, const std::string& cause) {
    return loader_error(fmt::format("cannot read import {}: {}", display_path(path), cause));
  }

  // "a.kd -> b.kd -> a.kd" when `canon` is already being loaded.
  std::optional<std::string> cycle_through(const fs::path& canon) const {
    if (!open_.contains(canon.native())) return std::nullopt;
    std::string chain;
    for (const auto& p : stack_) chain += file_name(p) + " -> ";
    chain += file_name(canon);
    return fmt::format("import cycle: {}", chain);
  }
};

}  // namespace

std::string qualified(std::string_view module, std::string_view name) {
  return fmt::format("{}.{}", module, name);
}

bool is_file_import(const ImportDecl& d) {
  return !d.py && d.path.size() >= 3 && d.path.ends_with(".kd");
}

void rename_module(std::vector<Decl>& decls, std::string_view module) {
  Renamer r(module, decls);
  for (auto& d : decls) r.decl(d);
}

std::expected<Program, Diag> load(const std::string& entry) {
  Loader loader;
  std::string module;
  if (auto err = loader.load_file(fs::path(entry), false, module)) {
    return std::unexpected(std::move(*err));
  }
  return loader.take();
}

}  // namespace kelda
