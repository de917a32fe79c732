#include "syntax/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/text.h"
#include "syntax/parser.h"
#include "syntax/source.h"
#include "syntax/walk.h"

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

  void decl(Decl& d);

 private:
  std::string module_;
  std::unordered_map<Symbol, Symbol> top_;  // top-level name -> qualified name
  std::vector<std::vector<Symbol>> scopes_;

  // Children are walked back through this renamer.
  auto visitor() {
    return Overloaded{[this](Expr& e) { expr(e); }, [this](Block& b) { block(b); },
                      [this](TypeExpr& t) { type(t); }};
  }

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
    if (auto* n = std::get_if<TypeName>(&t.v)) {
      use(n->name);
      return;
    }
    for_each_child(t, visitor());
  }

  void block(Block& b) {
    scopes_.emplace_back();
    for (auto& s : b) stmt(s);
    scopes_.pop_back();
  }

  // Names bound by a statement shadow top-level names from where they are bound.
  void stmt(Stmt& s) {
    if (auto* d = std::get_if<Define>(&s.kind)) {
      expr(d->value);
      for (Symbol n : d->names) scopes_.back().push_back(n);
    } else if (auto* f = std::get_if<ForRange>(&s.kind)) {
      expr(f->iter);
      scopes_.emplace_back(f->names);
      block(f->body);
      scopes_.pop_back();
    } else {
      for_each_child(s, visitor());
    }
  }

  void expr(Expr& e) {
    if (is_link(e)) {
      for_each_chain_part(e, visitor());  // links name nothing themselves
      return;
    }
    if (auto* n = std::get_if<Name>(&e.kind)) {
      use(n->name);
    } else if (auto* lit = std::get_if<FnLit>(&e.kind)) {
      // The parameters are in scope for their own types, the results and the body.
      scopes_.emplace_back();
      for (const Param& p : lit->params) scopes_.back().push_back(p.name);
      for_each_child(e, visitor());
      scopes_.pop_back();
    } else {
      if (auto* s = std::get_if<StructLit>(&e.kind)) use(s->name);
      for_each_child(e, visitor());
    }
  }
};

void Renamer::decl(Decl& d) {
  if (auto* f = std::get_if<FnDecl>(&d)) {
    top_name(f->name);
    scopes_.emplace_back();
    for (const Param& p : f->params) scopes_.back().push_back(p.name);
    for_each_child(d, visitor());
    scopes_.pop_back();
  } else if (auto* s = std::get_if<StructDecl>(&d)) {
    top_name(s->name);
    for_each_child(d, visitor());
  }
}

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

// Loads depth first with an explicit stack of the files being loaded, so that a chain
// of imports may be as long as there are files.
class Loader {
 public:
  explicit Loader(std::span<const std::string_view> reserved) : reserved_(reserved) {}

  std::optional<Diag> load(const fs::path& entry) {
    std::string module;
    if (auto err = open(entry, nullptr, module)) return err;
    while (!stack_.empty()) {
      File& f = stack_.back();
      if (f.next == f.decls.size()) {
        if (auto err = finish()) return err;
        continue;
      }
      const Decl& d = f.decls[f.next++];
      const auto* imp = std::get_if<ImportDecl>(&d);
      if (imp == nullptr || !is_file_import(*imp)) continue;
      // open() may push and so move the files on the stack; `name` and `imp` point into
      // vectors' buffers, which stay where they are.
      std::string& name = f.imported.emplace_back();
      fs::path path = f.canon.parent_path() / imp->path;
      if (auto err = open(path, imp, name)) return err;
    }
    return std::nullopt;
  }

  Program take() { return Program{std::move(out_), ids_, std::move(entry_)}; }

 private:
  struct File {
    fs::path canon;
    std::string name;        // the file name, stamped on its declarations
    bool as_module = false;  // false for the entry file
    std::string module;
    std::vector<Decl> decls;
    size_t next = 0;                    // the declaration whose imports come next
    std::vector<std::string> imported;  // module names of its file imports so far
  };

  std::span<const std::string_view> reserved_;
  std::vector<File> stack_;               // files being loaded, outermost first
  std::unordered_set<std::string> open_;  // the same, for lookup
  std::unordered_set<std::string> loaded_;
  std::vector<Decl> out_;
  std::optional<std::string> entry_;
  NodeIds ids_;  // numbered on across files

  // Starts loading `path`, imported by `imp` (null for the entry file); `module`
  // receives the module name it is imported as. A file loaded before is not pushed.
  std::optional<Diag> open(const fs::path& path, const ImportDecl* imp, std::string& module) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (ec) return cannot_read(path, os_error_text(ec.value()));
    // An import is named for the file it resolves to, as that file's members are: a
    // symbolic link does not give the module a second name.
    module = file_stem(canon);
    if (imp != nullptr &&
        std::find(reserved_.begin(), reserved_.end(), module) != reserved_.end()) {
      return Diag{fmt::format("module name {} is taken by the standard library: rename {}", module,
                              imp->path),
                  stack_.back().name, imp->span};
    }
    if (auto cycle = cycle_through(canon)) return loader_error(*cycle);
    if (loaded_.contains(canon.native())) return std::nullopt;

    auto text = read_source(canon.native());
    if (!text) return cannot_read(path, text.error());
    File f;
    f.name = file_name(canon);
    auto parsed = parse(*text, ids_);
    if (!parsed) {
      Diag d = std::move(parsed.error());
      d.file = f.name;
      return d;
    }
    f.decls = std::move(parsed->decls);
    for (auto& d : f.decls) set_decl_file(d, f.name);
    if (imp == nullptr) entry_ = f.name;
    f.as_module = imp != nullptr;
    f.module = module;
    f.canon = std::move(canon);
    open_.insert(f.canon.native());
    stack_.push_back(std::move(f));
    return std::nullopt;
  }

  // The file on top of the stack has loaded its imports: qualify it and add it.
  std::optional<Diag> finish() {
    File f = std::move(stack_.back());
    stack_.pop_back();
    open_.erase(f.canon.native());
    loaded_.insert(f.canon.native());
    if (f.as_module) {
      if (f.module.empty()) {
        return loader_error(fmt::format("bad module path: {}", display_path(f.canon)));
      }
      rename_module(f.decls, f.module);
    }
    size_t next = 0;
    for (auto& d : f.decls) {
      auto* imp = std::get_if<ImportDecl>(&d);
      if (imp != nullptr && is_file_import(*imp)) imp->path = std::move(f.imported[next++]);
    }
    for (auto& d : f.decls) out_.push_back(std::move(d));
    return std::nullopt;
  }

  static Diag cannot_read(const fs::path& path, const std::string& cause) {
    return loader_error(fmt::format("cannot read import {}: {}", display_path(path), cause));
  }

  // "a.kd -> b.kd -> a.kd" when `canon` is already being loaded.
  std::optional<std::string> cycle_through(const fs::path& canon) const {
    if (!open_.contains(canon.native())) return std::nullopt;
    std::string chain;
    for (const auto& f : stack_) chain += f.name + " -> ";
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

std::expected<Program, Diag> load(const std::string& entry,
                                  std::span<const std::string_view> reserved) {
  Loader loader(reserved);
  if (auto err = loader.load(fs::path(entry))) return std::unexpected(std::move(*err));
  return loader.take();
}

}  // namespace kelda
