// The ctx module: cancellation contexts (background, interrupt, timeout), handles that
// time.sleep, proc and http consult. Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable ctx_table() {
  Type ctx = named("Ctx");
  return {
      "ctx",
      {
          func("background", {}, {ctx}),
          func("interrupt", {ctx}, {ctx}),
          func("timeout", {ctx, ty_int()}, {ctx}),
      },
      {},
      {{"Ctx",
        "ctx.background()",
        nullptr,
        {method("err", {}, {err_opt()}), method("done", {}, {ty_bool()})}}},
  };
}

}  // namespace kelda::stdlib
