// The regex module: compiled patterns (Re handles) and their matches. Declared, not
// built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable regex_table() {
  Type s = ty_str(), match = named("Match");
  auto str = [] { return type_name("str"); };
  auto int_ = [] { return type_name("int"); };
  return {
      "regex",
      {func("compile", {s}, {named("Re"), err_opt()})},
      {{Symbol("Match"),
        {field("text", str()), field("start", int_()), field("end", int_()),
         field("groups", list_of(str()))}}},
      {{"Re",
        "regex.compile()",
        nullptr,
        {
            method("matches", {s}, {ty_bool()}),
            method("replace", {s, s}, {s}),
            method("find", {s}, {ty_option(match)}),
            method("find_all", {s}, {ty_list(match)}),
        }}},
  };
}

}  // namespace kelda::stdlib
