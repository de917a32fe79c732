// The file module: reading, writing and listing files and directories, and globs.
// Declared, not built yet.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable file_table() {
  Type i = ty_int(), b = ty_bool(), s = ty_str(), eo = err_opt(), strs = ty_list(ty_str());
  return {
      "file",
      {
          func("read", {s}, {s, eo}),
          func("write", {s, s}, {eo}),
          func("append", {s, s}, {eo}),
          func("exists", {s}, {b}),
          func("list", {s}, {strs, eo}),
          func("glob", {s}, {strs, eo}),
          func("mkdir", {s}, {eo}),
          func("remove", {s}, {eo}),
          func("modified", {s}, {i, eo}),
      },
      {},
      {},
  };
}

}  // namespace kelda::stdlib
