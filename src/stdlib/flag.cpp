// The flag module: command-line flags declared as values and parsed from a list of
// arguments. Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable flag_table() {
  Type s = ty_str(), flag = named("Flag"), parsed = named("Parsed");
  auto str = [] { return type_name("str"); };
  return {
      "flag",
      {
          func("value", {s, s, s, s}, {flag}),
          func("toggle", {s, s, s}, {flag}),
          func("parse", {ty_list(s), ty_list(flag)}, {parsed, err_opt()}),
          func("get", {parsed, s}, {s}),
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
