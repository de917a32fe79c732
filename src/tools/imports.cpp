#include "tools/imports.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "lang/modules.h"
#include "syntax/walk.h"
#include "tools/format.h"

namespace kelda {
namespace {

// Its members are reachable without an import, so it is never added; an explicit
// import of it is kept all the same.
constexpr std::string_view kImplicitModule = "error";

// The walk's pending work: nodes are taken from the back, so nothing recurses.
struct Pending {
  std::vector<const Expr*> exprs;
  std::vector<const Stmt*> stmts;
  std::vector<const TypeExpr*> types;

  auto pusher() {
    return Overloaded{
        [this](const Expr& e) { exprs.push_back(&e); },
        [this](const Block& b) {
          for (const Stmt& s : b) stmts.push_back(&s);
        },
        [this](const TypeExpr& t) { types.push_back(&t); },
    };
  }
};

const Name* as_name(const Expr& e) {
  return std::get_if<Name>(&e.kind);
}

void note_type_name(Usage& u, Symbol name) {
  u.type_names.insert(name);
  std::string_view text = name.view();
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    u.qualifiers.insert(Symbol(text.substr(0, dot)));
  }
}

}  // namespace

void Usage::collect(const Program& program) {
  Pending work;
  auto push = work.pusher();
  for (const Decl& d : program.decls) {
    if (const auto* s = std::get_if<StructDecl>(&d)) declared_structs.insert(s->name);
    for_each_child(d, push);
  }
  while (!work.exprs.empty() || !work.stmts.empty() || !work.types.empty()) {
    if (!work.types.empty()) {
      const TypeExpr& t = *work.types.back();
      work.types.pop_back();
      if (const auto* n = std::get_if<TypeName>(&t.v)) note_type_name(*this, n->name);
      for_each_child(t, push);
    } else if (!work.stmts.empty()) {
      const Stmt& s = *work.stmts.back();
      work.stmts.pop_back();
      for_each_child(s, push);
    } else {
      const Expr& e = *work.exprs.back();
      work.exprs.pop_back();
      switch (tag(e)) {
        case ExprTag::Name: values.insert(std::get<Name>(e.kind).name); break;
        case ExprTag::StructLit:
          note_type_name(*this, std::get<StructLit>(e.kind).name);
          for_each_child(e, push);
          break;
        case ExprTag::Field:
          // A name read through is a receiver, not a value.
          if (const Name* n = as_name(*std::get<Field>(e.kind).object)) {
            receivers.insert(n->name);
          } else {
            for_each_child(e, push);
          }
          break;
        case ExprTag::MethodCall: {
          const auto& m = std::get<MethodCall>(e.kind);
          if (const Name* n = as_name(*m.receiver)) {
            receivers.insert(n->name);
            for (const Expr& a : m.args) push(a);
            for (const NamedArg& a : m.named_args) push(a.value);
          } else {
            for_each_child(e, push);
          }
          break;
        }
        case ExprTag::IntLit:
        case ExprTag::FloatLit:
        case ExprTag::StrLit:
        case ExprTag::BoolLit:
        case ExprTag::NoneLit:
        case ExprTag::ListLit:
        case ExprTag::TypedListLit:
        case ExprTag::MapLit:
        case ExprTag::Unary:
        case ExprTag::Binary:
        case ExprTag::Call:
        case ExprTag::Index:
        case ExprTag::Slice:
        case ExprTag::FnLit:
        case ExprTag::Check:
        case ExprTag::Convert: for_each_child(e, push); break;
      }
    }
  }
}

std::string binding_name(const ImportDecl& import) {
  std::string_view path = import.path;
  if (import.py) return std::string(path.substr(0, path.find('.')));
  if (path.ends_with(".kd")) {
    path.remove_suffix(3);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
      path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

namespace {

struct Kept {
  std::string path;
  bool py = false;
};

class Organizer {
 public:
  explicit Organizer(const Program& program) { usage_.collect(program); }

  // The imports the file keeps and needs, sorted: every non-Python import before every
  // Python one, each group by path byte by byte.
  std::vector<Kept> decide(const Program& program) {
    for (const Decl& d : program.decls) {
      const auto* imp = std::get_if<ImportDecl>(&d);
      if (imp == nullptr || !keeps(*imp)) continue;
      if (holds(imp->path, imp->py)) continue;  // a duplicate collapses into the first
      kept_.push_back(Kept{imp->path, imp->py});
      bound_.insert(Symbol(binding_name(*imp)));
    }
    for (std::string_view module : std_module_names()) {
      if (module == kImplicitModule) continue;
      Symbol name(module);
      // Something else already answers to this name (`import py "os"`, a file module).
      if (bound_.contains(name)) continue;
      if (usage_.receivers.contains(name) || uses_structs_of(module)) {
        kept_.push_back(Kept{std::string(module), false});
        bound_.insert(name);
      }
    }
    std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
      if (a.py != b.py) return b.py;
      return a.path < b.path;
    });
    return std::move(kept_);
  }

 private:
  Usage usage_;
  std::vector<Kept> kept_;
  std::unordered_set<Symbol> bound_;

  bool holds(const std::string& path, bool py) const {
    return std::any_of(kept_.begin(), kept_.end(),
                       [&](const Kept& k) { return k.py == py && k.path == path; });
  }

  // Whether the file writes one of the struct types the module adds, not counting a
  // struct of that name the file declares itself.
  bool uses_structs_of(std::string_view module) const {
    for (const StructType& st : struct_types(module)) {
      if (usage_.type_names.contains(st.name) && !usage_.declared_structs.contains(st.name)) {
        return true;
      }
    }
    return false;
  }

  bool keeps(const ImportDecl& imp) const {
    if (imp.path == kImplicitModule) return true;
    Symbol name(binding_name(imp));
    if (usage_.receivers.contains(name) || uses_structs_of(name.view())) return true;
    // A Python or file module may be passed around as a value, and a file module's
    // structs are written qualified (util.User).
    bool module_value = imp.py || imp.path.ends_with(".kd");
    return module_value && (usage_.values.contains(name) || usage_.qualifiers.contains(name));
  }
};

}  // namespace

std::expected<std::string, Diag> organize_source(std::string_view src) {
  auto parsed = parse_source(src);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Program& old = parsed->program;
  std::vector<Kept> kept = Organizer(old).decide(old);

  // The group takes the place of the first import when that opens the file; otherwise
  // it goes before everything, so that no comment of the file moves to meet it.
  ImportDecl place;
  place.span = place.begin = place.end = Span{0, 0};
  if (!old.decls.empty()) {
    if (const auto* first = std::get_if<ImportDecl>(&old.decls.front())) {
      place.span = place.begin = Span{first->span.line, 1};
      place.end = first->end;
    }
  }
  Program out;
  out.ids = old.ids;
  for (Kept& k : kept) {
    ImportDecl d = place;
    d.path = std::move(k.path);
    d.py = k.py;
    out.decls.emplace_back(std::move(d));
  }
  for (Decl& d : old.decls) {
    if (!std::holds_alternative<ImportDecl>(d)) out.decls.push_back(std::move(d));
  }
  return print_program(out, parsed->layout);
}

}  // namespace kelda
