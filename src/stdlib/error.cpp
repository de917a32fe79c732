// The error module: new and wrap make error values. The interpreter evaluates them
// itself, because they stamp the caller's position as the origin; this table gives the
// checker their signatures.
#include "stdlib/table.h"

namespace kelda::stdlib {

ModuleTable error_table() {
  Type e = ty_err(), s = ty_str();
  return {"error", {func("new", {s}, {e}), func("wrap", {e, s}, {e})}, {}, {}};
}

}  // namespace kelda::stdlib
