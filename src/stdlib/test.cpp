// The test module: assertions for test functions, returning error values instead of
// faulting. eq and neq take two values of any types. Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable test_table() {
  Type eo = err_opt();
  return {
      "test",
      {
          shaped("eq", CheckShape::AnyTwo, 2),
          shaped("neq", CheckShape::AnyTwo, 2),
          func("err", {eo}, {eo}),
          func("skip", {ty_str()}, {eo}),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
