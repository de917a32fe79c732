/*
 * Builds the standard library's tables once each, on first use: member signatures per module, and
 * the struct types that modules inject. Struct types are first held as type expressions and then
 * converted to checker types. Lookups scan these small vectors linearly by module name and give an
 * empty result or reference for an unknown module. The struct data exists once, in build_structs;
 * build_struct_types derives the checker's view from it through static_type and puts each module's
 * fieldless handles ahead of its shapes.
 */
#include "check/sigs.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kelda {
namespace {

// The import pass sees modules in this order through std_module_names, and is_std_module consults
// only this list, not the signature table.
constexpr std::array<std::string_view, 12> kModules = {
    "os", "ctx", "gpu", "math", "file", "http", "test", "time", "flag", "proc", "error", "regex",
};

struct ModuleSigs {
  std::string_view module;
  std::vector<std::pair<std::string_view, Member>> members;
};

// Wraps parameter and result lists into a Func member whose type is the Fn type; func({f}, {i}) is
// math.floor, which takes a float and returns an int.
Member func(std::initializer_list<Type> params, std::initializer_list<Type> results) {
  return {Member::Kind::Func, ty_fn(params, results)};
}
Member constant(Type t) {
  return {Member::Kind::Const, t};
}
// Struct types are referred to here by bare name only; the matching definitions, with their
// fields, are in build_structs.
Type named(std::string_view name) {
  return ty_struct(Symbol(name));
}

std::vector<ModuleSigs> build_table() {
  // These are short aliases for the common types. eo is error?, the result that most fallible
  // members return last, as in file.read giving {str, error?}.
  Type i = ty_int(), f = ty_float(), b = ty_bool(), s = ty_str(), eo = err_opt();
  Type strs = ty_list(s);
  Type ctx = named("Ctx");
  // std_member scans each member list in order, so a name listed twice in one module would resolve
  // to its first entry.
  std::vector<ModuleSigs> t;
  t.push_back({"os",
               {{"args", func({}, {strs})},
                {"env", func({s}, {ty_option(s)})},
                {"workdir", func({}, {s, eo})},
                {"readline", func({}, {s, eo})}}});
  t.push_back({"file",
               {{"read", func({s}, {s, eo})},
                {"write", func({s, s}, {eo})},
                {"append", func({s, s}, {eo})},
                {"exists", func({s}, {b})},
                {"list", func({s}, {strs, eo})},
                {"glob", func({s}, {strs, eo})},
                {"mkdir", func({s}, {eo})},
                {"remove", func({s}, {eo})},
                {"modified", func({s}, {i, eo})}}});
  t.push_back({"math",
               {{"e", constant(f)},
                {"pi", constant(f)},
                {"sqrt", func({f}, {f})},
                {"exp", func({f}, {f})},
                {"ln", func({f}, {f})},
                {"sin", func({f}, {f})},
                {"cos", func({f}, {f})},
                {"tan", func({f}, {f})},
                {"pow", func({f, f}, {f})},
                {"log", func({f, f}, {f})},
                {"floor", func({f}, {i})},
                {"ceil", func({f}, {i})},
                {"round", func({f}, {i})}}});
  t.push_back(
      {"error", {{"new", func({s}, {ty_err()})}, {"wrap", func({ty_err(), s}, {ty_err()})}}});
  t.push_back({"ctx",
               {{"background", func({}, {ctx})},
                {"interrupt", func({ctx}, {ctx})},
                {"timeout", func({ctx, i}, {ctx})}}});
  t.push_back({"time",
               {{"now", func({}, {i})},
                {"clock", func({}, {i})},
                {"sleep", func({ctx, i}, {eo})},
                {"parts", func({i}, {named("Parts")})},
                {"nanosecond", constant(i)},
                {"microsecond", constant(i)},
                {"millisecond", constant(i)},
                {"second", constant(i)},
                {"minute", constant(i)},
                {"hour", constant(i)}}});
  t.push_back({"test", {{"err", func({eo}, {eo})}, {"skip", func({s}, {eo})}}});
  Type flag = named("Flag"), parsed = named("Parsed");
  t.push_back({"flag",
               {{"value", func({s, s, s, s}, {flag})},
                {"toggle", func({s, s, s}, {flag})},
                {"parse", func({strs, ty_list(flag)}, {parsed, eo})},
                {"get", func({parsed, s}, {s})}}});
  Type result = named("Result"), cmd = named("Cmd");
  t.push_back({"proc",
               {{"run", func({ctx, strs}, {result, eo})},
                {"exec", func({ctx, cmd}, {result, eo})},
                {"start", func({cmd}, {named("Proc"), eo})},
                {"attach", func({ctx, strs}, {i, eo})}}});
  Type resp = named("Response");
  t.push_back({"http",
               {{"get", func({ctx, s}, {resp, eo})},
                {"post", func({ctx, s, s}, {resp, eo})},
                {"request", func({ctx, named("Request")}, {resp, eo})},
                {"stream", func({ctx, s, s, ty_fn({s}, {})}, {resp, eo})}}});
  t.push_back({"regex", {{"compile", func({s}, {named("Re"), eo})}}});
  t.push_back({"gpu",
               {{"lock", func({s, s}, {eo})},
                {"shared", func({s, s}, {eo})},
                {"trylock", func({s, s}, {b, eo})},
                {"unlock", func({s}, {eo})}}});
  return t;
}

const std::vector<ModuleSigs>& table() {
  // This function-local static is built on the first call, with initialization that C++ makes
  // thread-safe, and every later lookup shares it.
  static const std::vector<ModuleSigs> t = build_table();
  return t;
}

FieldDecl field(std::string_view name, TypeExpr ty) {
  return {Symbol(name), std::move(ty)};
}

// Pairs a module with the struct types it injects. Handles have no fields and become StructTypes
// with an empty field list; shapes carry their fields as type expressions.
struct ModuleStructs {
  std::string_view module;
  std::vector<std::string_view> handles;  // fieldless, made only by the module itself
  std::vector<StructShape> shapes;
};

std::vector<ModuleStructs> build_structs() {
  // These are lambdas because each field needs its own freshly built TypeExpr, which field then
  // moves into the declaration.
  auto str = [] { return type_name("str"); };
  auto int_ = [] { return type_name("int"); };
  auto strs = [&] { return list_of(str()); };
  auto str_map = [&] { return map_of(str(), str()); };
  std::vector<ModuleStructs> m;
  m.push_back({"ctx", {"Ctx"}, {}});
  m.push_back({"regex",
               {"Re"},
               {{Symbol("Match"),
                 {field("text", str()), field("start", int_()), field("end", int_()),
                  field("groups", strs())}}}});
  m.push_back({"http",
               {},
               {{Symbol("Request"),
                 {field("method", str()), field("url", str()), field("body", str()),
                  field("headers", str_map())}},
                {Symbol("Response"),
                 {field("status", int_()), field("body", str()), field("headers", str_map())}}}});
  m.push_back({"time",
               {},
               {{Symbol("Parts"),
                 {field("year", int_()), field("month", int_()), field("day", int_()),
                  field("hour", int_()), field("minute", int_()), field("second", int_())}}}});
  m.push_back({"flag",
               {},
               {{Symbol("Flag"),
                 {field("name", str()), field("short", str()), field("fallback", str()),
                  field("usage", str()), field("toggle", type_name("bool"))}},
                {Symbol("Parsed"), {field("values", str_map()), field("rest", strs())}}}});
  m.push_back({"proc",
               {"Proc"},
               {{Symbol("Cmd"),
                 {field("argv", strs()), field("dir", str()), field("env", str_map()),
                  field("stdin", str()), field("log", str())}},
                {Symbol("Result"),
                 {field("status", int_()), field("stdout", str()), field("stderr", str())}}}});
  return m;
}

const std::vector<ModuleStructs>& struct_table() {
  static const std::vector<ModuleStructs> t = build_structs();
  return t;
}

// Injected fields use only built-in names and bare struct names.
Type static_type(const TypeExpr& e) {
  // Maps a type expression to a checker Type by recursing over its variant. The six built-in names
  // give scalar types, and any other name gives a struct type by that name. List, map and option
  // wrap their converted parts, and the remaining alternative is read as a function type. For
  // example, map_of(str(), str()) becomes ty_map(ty_str(), ty_str()).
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

std::vector<std::pair<std::string_view, std::vector<StructType>>> build_struct_types() {
  std::vector<std::pair<std::string_view, std::vector<StructType>>> out;
  for (const auto& m : struct_table()) {
    std::vector<StructType> types;
    // Handles come before shapes, so proc yields Proc, then Cmd and Result, in declaration order.
    for (auto h : m.handles) types.push_back({Symbol(h), {}});
    for (const auto& shape : m.shapes) {
      StructType st{shape.name, {}};
      for (const auto& f : shape.fields) st.fields.emplace_back(f.name, static_type(f.ty));
      types.push_back(std::move(st));
    }
    out.emplace_back(m.module, std::move(types));
  }
  return out;
}

}  // namespace

Type err_opt() {
  return ty_option(ty_err());
}

// Returns a view over the static array, which stays valid for the program's life.
std::span<const std::string_view> std_module_names() {
  return kModules;
}

bool is_std_module(std::string_view name) {
  return std::find(kModules.begin(), kModules.end(), name) != kModules.end();
}

// Stops at the first module with a matching name. An unknown member of a known module returns
// nothing without looking further, and so does an unknown module after the full scan.
// std_member("math", "pi") gives a Const of float.
std::optional<Member> std_member(std::string_view module, std::string_view member) {
  for (const auto& m : table()) {
    if (m.module != module) continue;
    for (const auto& [name, sig] : m.members) {
      if (name == member) return sig;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

const std::vector<StructShape>& struct_exprs(std::string_view module) {
  // A static empty vector gives unknown modules a reference that stays valid, like the tables'.
  static const std::vector<StructShape> none;
  for (const auto& m : struct_table()) {
    if (m.module == module) return m.shapes;
  }
  return none;
}

const std::vector<StructType>& struct_types(std::string_view module) {
  // Every module's types are converted on the first call and kept, so the returned references stay
  // valid; within a module the order follows build_struct_types.
  static const auto all = build_struct_types();
  static const std::vector<StructType> none;
  for (const auto& [name, types] : all) {
    if (name == module) return types;
  }
  return none;
}

}  // namespace kelda
