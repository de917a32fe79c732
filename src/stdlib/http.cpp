// The http module: requests under a context, with whole or streamed response bodies.
// Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable http_table() {
  Type s = ty_str(), ctx = named("Ctx"), resp = named("Response"), eo = err_opt();
  auto str = [] { return type_name("str"); };
  auto headers = [&] { return map_of(str(), str()); };
  return {
      "http",
      {
          func("get", {ctx, s}, {resp, eo}),
          func("post", {ctx, s, s}, {resp, eo}),
          func("request", {ctx, named("Request")}, {resp, eo}),
          func("stream", {ctx, s, s, ty_fn({s}, {})}, {resp, eo}),
      },
      {
          {Symbol("Request"),
           {field("method", str()), field("url", str()), field("body", str()),
            field("headers", headers())}},
          {Symbol("Response"),
           {field("status", type_name("int")), field("body", str()), field("headers", headers())}},
      },
      {},
  };
}

}  // namespace kelda::stdlib
