// The gpu module: cooperative leases on a host's GPUs, shared between processes
// through advisory file locks. Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable gpu_table() {
  Type s = ty_str(), eo = err_opt();
  return {
      "gpu",
      {
          func("lock", {s, s}, {eo}),
          func("shared", {s, s}, {eo}),
          func("trylock", {s, s}, {ty_bool(), eo}),
          func("unlock", {s}, {eo}),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
