// The proc module: child processes run to completion, started and attached, with
// their output captured. Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable proc_table() {
  Type i = ty_int(), s = ty_str(), eo = err_opt(), strs = ty_list(ty_str());
  Type ctx = named("Ctx"), result = named("Result");
  auto str = [] { return type_name("str"); };
  auto int_ = [] { return type_name("int"); };
  return {
      "proc",
      {
          func("run", {ctx, strs}, {result, eo}),
          func("exec", {ctx, named("Cmd")}, {result, eo}),
          func("start", {named("Cmd")}, {named("Proc"), eo}),
          func("attach", {ctx, strs}, {i, eo}),
      },
      {
          {Symbol("Cmd"),
           {field("argv", list_of(str())), field("dir", str()), field("env", map_of(str(), str())),
            field("stdin", str()), field("log", str())}},
          {Symbol("Result"),
           {field("status", int_()), field("stdout", str()), field("stderr", str())}},
      },
      {{"Proc",
        "proc.start()",
        nullptr,
        {
            method("pid", {}, {i}),
            method("running", {}, {ty_bool()}),
            method("stop", {i}, {eo}),
            method("wait", {ctx}, {i, eo}),
            method("readline", {ctx}, {s, eo}),
        }}},
  };
}

}  // namespace kelda::stdlib
