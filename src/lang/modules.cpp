/*
 * Keeps a process-wide registry of the standard modules and answers the checker's and
 * interpreter's lookups from it. declare_module sets each handle's module name and builds the
 * checker's struct types: first the handles as fieldless structs, then the injected structs with
 * their fields turned into static types. Only then does it store the module and its name. Every
 * lookup is a linear scan by name. Pointers and references it hands out stay valid while later
 * modules are added.
 */
#include "lang/modules.h"

#include <algorithm>
#include <deque>

namespace kelda {
namespace {

struct Declared {
  ModuleDecl decl;
  std::vector<StructType> types;  // the checker's view of the handles and decl.structs
};

struct Registry {
  std::deque<Declared> modules;  // deque: entries never move once made
  std::vector<std::string_view> names;
};

// Constructed on its first use, so declarations made during other static initialization still find
// it built.
Registry& registry() {
  static Registry r;
  return r;
}

// With duplicate names, the first module declared wins.
const Declared* find(std::string_view name) {
  for (const Declared& d : registry().modules) {
    if (d.decl.name == name) return &d;
  }
  return nullptr;
}

// Injected fields use only built-in names and bare struct names.
Type static_type(const TypeExpr& e) {
  // For example, `[int]`'s ListType gives ty_list(ty_int()). Any other name becomes a struct type,
  // which covers handle names such as Re.
  return std::visit(
      [](const auto& v) -> Type {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TypeName>) {
          std::string_view n = v.name.view();
          if (n == "int") return ty_int();
          if (n == "float") return ty_float();
          if (n == "bool") return ty_bool();
          if (n == "str") return ty_str();
          if (n == "error") return ty_err();
          if (n == "py") return ty_py();
          return ty_struct(v.name);
        } else if constexpr (std::is_same_v<T, ListType>) {
          return ty_list(static_type(*v.elem));
        } else if constexpr (std::is_same_v<T, MapType>) {
          return ty_map(static_type(*v.key), static_type(*v.value));
        } else if constexpr (std::is_same_v<T, OptionType>) {
          return ty_option(static_type(*v.inner));
        } else {
          std::vector<Type> ps, rs;
          for (const auto& p : v.params) ps.push_back(static_type(p));
          for (const auto& r : v.results) rs.push_back(static_type(r));
          return ty_fn(ps, rs);
        }
      },
      e.v);
}

}  // namespace

void declare_module(ModuleDecl m) {
  Declared d;
  // This runs before `m` is moved into d.decl, so the stored handles carry their module name.
  for (HandleDecl& h : m.handles) {
    h.module = m.name;
    d.types.push_back({h.name, {}});
  }
  for (const StructShape& shape : m.structs) {
    StructType st{shape.name, {}};
    for (const FieldDecl& f : shape.fields) st.fields.emplace_back(f.name, static_type(f.ty));
    d.types.push_back(std::move(st));
  }
  d.decl = std::move(m);
  Registry& r = registry();
  r.modules.push_back(std::move(d));
  r.names.push_back(r.modules.back().decl.name);
}

std::span<const std::string_view> std_module_names() {
  return registry().names;
}

bool is_std_module(std::string_view name) {
  return find(name) != nullptr;
}

const ModuleDecl* find_module(std::string_view name) {
  const Declared* d = find(name);
  return d != nullptr ? &d->decl : nullptr;
}

const Member* find_member(std::string_view module, std::string_view member) {
  const Declared* d = find(module);
  if (d == nullptr) return nullptr;
  for (const auto& [name, m] : d->decl.members) {
    if (name == member) return &m;
  }
  return nullptr;
}

std::optional<Member> std_member(std::string_view module, std::string_view member) {
  const Member* m = find_member(module, member);
  // Returns a copy, so callers keep nothing tied to the registry.
  if (m == nullptr || m->shape != CheckShape::Sig) return std::nullopt;
  return *m;
}

const std::vector<StructShape>& struct_exprs(std::string_view module) {
  // Lets unknown modules get a reference to a long-lived empty vector.
  static const std::vector<StructShape> none;
  const Declared* d = find(module);
  return d != nullptr ? d->decl.structs : none;
}

const std::vector<StructType>& struct_types(std::string_view module) {
  static const std::vector<StructType> none;
  const Declared* d = find(module);
  return d != nullptr ? d->types : none;
}

// Searches modules in the order they were declared and returns the first handle of that name.
const HandleDecl* find_handle(Symbol name) {
  for (const Declared& d : registry().modules) {
    for (const HandleDecl& h : d.decl.handles) {
      if (h.name == name) return &h;
    }
  }
  return nullptr;
}

}  // namespace kelda
