// The flag module: command-line flags declared as Flag values and parsed from a list
// of arguments into a Parsed value. Nothing here prints: a help request and every
// parse failure are error values carrying the generated usage text, and the program
// decides what to show.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/table.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "flag";

// A Flag after checking, as plain text.
struct Def {
  std::string name, short_name, fallback, usage;
  bool toggle = false;
};

// True only for a struct whose definition carries this name, so a Parsed argument to get is
// checked by name, not by its fields.
bool is_struct_named(const Value& v, std::string_view name) {
  return v.is(ValueKind::Struct) && v.struct_obj().def->name.view() == name;
}

// The field of a struct value, when it has one of that kind.
const Value* field_of(const Value& s, std::string_view field, ValueKind kind) {
  const Value* v = s.struct_obj().find(Symbol(field));
  return v != nullptr && v->is(kind) ? v : nullptr;
}

// Gives "" when the field is absent or is not a string, so short, fallback and usage are optional
// in check_defs.
std::string str_field(const Value& s, std::string_view field) {
  const Value* v = field_of(s, field, ValueKind::Str);
  return v != nullptr ? std::string(v->str_view()) : std::string();
}

// The checked definitions, or the message of the first that fails.
std::optional<std::string> check_defs(std::span<const Value> flags, std::vector<Def>& defs) {
  for (const Value& f : flags) {
    const Value* name = f.is(ValueKind::Struct) ? field_of(f, "name", ValueKind::Str) : nullptr;
    if (name == nullptr) return "flag.parse: bad Flag value";
    const Value* toggle = field_of(f, "toggle", ValueKind::Bool);
    Def d{std::string(name->str_view()), str_field(f, "short"), str_field(f, "fallback"),
          str_field(f, "usage"), toggle != nullptr && toggle->as_bool()};
    if (d.name.empty()) return "flag.parse: a flag needs a name";
    // "help" and "h" are matched by parse itself before any lookup, so a flag spelled either way
    // could never be reached.
    if (d.name == "help" || d.short_name == "h") {
      return fmt::format("flag.parse: --{} collides with the built-in help", d.name);
    }
    for (const Def& e : defs) {
      if (e.name == d.name || (!d.short_name.empty() && e.short_name == d.short_name)) {
        return fmt::format("flag.parse: duplicate flag --{}", d.name);
      }
    }
    defs.push_back(std::move(d));
  }
  return std::nullopt;
}

// Pads every spec to the widest one plus two columns, counted in characters. Example: "--out" (5)
// and "-v, --verbose" (13) give width 15, so "--out" gets 10 spaces. With no flags the text is
// just "flags:".
std::string usage_text(const std::vector<Def>& defs) {
  std::vector<std::string> specs;
  size_t width = 0;
  for (const Def& d : defs) {
    specs.push_back(d.short_name.empty() ? fmt::format("--{}", d.name)
                                         : fmt::format("-{}, --{}", d.short_name, d.name));
    width = std::max(width, utf8_count(specs.back()));
  }
  width += 2;
  std::string out = "flags:";
  for (size_t i = 0; i < defs.size(); ++i) {
    out += "\n  ";
    out += specs[i];
    out.append(width - utf8_count(specs[i]), ' ');
    out += defs[i].usage;
    if (!defs[i].toggle) out += fmt::format(" (default {})", defs[i].fallback);
  }
  return out;
}

Value zero_parsed(Interp& in) {
  // The empty Parsed result that goes with an error. It falls back to a default Value when the
  // struct is not registered.
  return in.make_struct("Parsed", {Value::map(OrderedMap()), Value::list({})}).value_or(Value());
}

// Dereferences without a check: a string value is expected to always convert to a map key.
MapKey key(std::string_view s) {
  return *MapKey::from_value(Value::str(s));
}

Ev fail(Interp& in, std::string msg) {
  return Ev::val(Value::tuple({zero_parsed(in), error_value(std::move(msg))}));
}

Ev parse(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 2 || !a[0].is(ValueKind::List) || !a[1].is(ValueKind::List)) {
    return bad_arguments(in, kModule, m);
  }
  std::vector<std::string_view> args;
  // Non-string items are dropped, so they count neither as flags nor as rest.
  for (const Value& v : a[0].items()) {
    if (v.is(ValueKind::Str)) args.push_back(v.str_view());
  }
  std::vector<Def> defs;
  if (auto msg = check_defs(a[1].items(), defs)) return fail(in, std::move(*msg));
  std::string usage = usage_text(defs);

  OrderedMap values;
  // Every declared flag starts at its fallback, so get returns the fallback for a flag not given
  // on the command line.
  for (const Def& d : defs) values.set(key(d.name), Value::str(d.fallback));
  std::vector<Value> rest;
  size_t i = 0;
  // Flags are read only up to the first positional argument. "--" is consumed and ends flags; a
  // lone "-" or a word without a dash ends them but stays in rest.
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (utf8_count(arg) < 2 || arg[0] != '-') break;
    bool is_long = arg.starts_with("--");
    std::string_view body = arg.substr(is_long ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string_view> attached;
    // Splits at the first "=": "--out=a=b" sets out to "a=b". "-o=x" works for short flags too.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      attached = body.substr(eq + 1);
    }
    // "--help=x" also counts as a help request, because only the part before "=" is compared.
    if (is_long ? name == "help" : name == "h") return fail(in, usage);
    const Def* def = nullptr;
    for (const Def& d : defs) {
      // Long spellings match only names and short spellings only short names, so "-out" does not
      // find --out.
      if (is_long ? d.name == name : (!d.short_name.empty() && d.short_name == name)) def = &d;
    }
    if (def == nullptr) {
      return fail(in, fmt::format("unknown flag {}{}\n{}", is_long ? "--" : "-", name, usage));
    }
    std::string_view value;
    if (def->toggle) {
      if (attached) {
        return fail(in,
                    fmt::format("flag --{} is a toggle and takes no value\n{}", def->name, usage));
      }
      value = "true";
    } else if (attached) {
      value = *attached;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(in, fmt::format("flag --{} needs a value\n{}", def->name, usage));
    }
    // A repeated flag overwrites its earlier value, so the last occurrence wins.
    values.set(key(def->name), Value::str(value));
  }
  // After "--", i already points past it, so "--" itself is not kept in rest.
  for (; i < args.size(); ++i) rest.push_back(Value::str(args[i]));
  auto parsed = in.make_struct("Parsed", {Value::map(std::move(values)), Value::list(rest)});
  if (!parsed) return in.fault("internal: the Parsed struct is not registered");
  return Ev::val(Value::tuple({std::move(*parsed), Value::none()}));
}

Ev make_flag(Interp& in, std::string_view name, std::string_view short_name,
             std::string_view fallback, std::string_view usage, bool toggle) {
  // The values are given by position and follow the field order of Flag in flag_table: name,
  // short, fallback, usage, toggle.
  auto flag =
      in.make_struct("Flag", {Value::str(name), Value::str(short_name), Value::str(fallback),
                              Value::str(usage), Value::boolean(toggle)});
  if (!flag) return in.fault("internal: the Flag struct is not registered");
  return Ev::val(std::move(*flag));
}

// The argument count must equal n exactly, and every argument must be a string.
bool all_str(std::span<const Value> a, size_t n) {
  if (a.size() != n) return false;
  for (const Value& v : a) {
    if (!v.is(ValueKind::Str)) return false;
  }
  return true;
}

Ev value(Interp& in, Symbol m, std::span<Value> a) {
  if (!all_str(a, 4)) return bad_arguments(in, kModule, m);
  return make_flag(in, a[0].str_view(), a[1].str_view(), a[2].str_view(), a[3].str_view(), false);
}

Ev toggle(Interp& in, Symbol m, std::span<Value> a) {
  if (!all_str(a, 3)) return bad_arguments(in, kModule, m);
  // A toggle's fallback is "false"; parse sets it to "true" when the flag is present.
  return make_flag(in, a[0].str_view(), a[1].str_view(), "false", a[2].str_view(), true);
}

// Returns "" for a name that was never declared. This cannot be told apart from a declared flag
// whose fallback is "".
Ev get(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 2 || !is_struct_named(a[0], "Parsed") || !a[1].is(ValueKind::Str)) {
    return bad_arguments(in, kModule, m);
  }
  const Value* values = field_of(a[0], "values", ValueKind::Map);
  if (values != nullptr) {
    auto k = MapKey::from_value(a[1]);
    const Value* v = k ? std::as_const(values->map_table()).find(*k) : nullptr;
    if (v != nullptr && v->is(ValueKind::Str)) return Ev::val(*v);
  }
  return Ev::val(Value::str(""));
}

}  // namespace

// Besides the four functions, this registers the Flag and Parsed structs that make_flag and parse
// build by position.
ModuleTable flag_table() {
  Type s = ty_str(), flag = named("Flag"), parsed = named("Parsed");
  auto str = [] { return type_name("str"); };
  return {
      kModule,
      {
          func("value", {s, s, s, s}, {flag}, value),
          func("toggle", {s, s, s}, {flag}, toggle),
          func("parse", {ty_list(s), ty_list(flag)}, {parsed, err_opt()}, parse),
          func("get", {parsed, s}, {s}, get),
      },
      {
          {Symbol("Flag"),
           {field("name", str()), field("short", str()), field("fallback", str()),
            field("usage", str()), field("toggle", type_name("bool"))}},
          {Symbol("Parsed"),
           {field("values", map_of(str(), str())), field("rest", list_of(str()))}},
      },
      {},
  };
}

}  // namespace kelda::stdlib
