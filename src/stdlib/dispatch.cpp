/*
 * Routes the interpreter's calls by module name. math and os members go to their own handlers, and
 * only math has constants. Any other module member or constant, and every handle method, gives a
 * not-implemented fault.
 */
#include "stdlib/dispatch.h"

#include <fmt/format.h>

#include "stdlib/math.h"
#include "stdlib/os.h"

namespace kelda::stdlib {

Ev call(Interp& in, Symbol module, Symbol member, std::span<Value> args) {
  if (module == "math") return math_call(in, member, args);
  if (module == "os") return os_call(in, member, args);
  (void)args;
  // For example, a call of ctx.timeout through here faults with "ctx.timeout is not implemented
  // yet".
  return in.fault(fmt::format("{}.{} is not implemented yet", module, member));
}

Ev handle_call(Interp& in, const Value& recv, Symbol method, std::span<Value> args) {
  (void)args;
  return in.fault(fmt::format("{}.{} is not implemented yet", kind_name(recv.kind()), method));
}

Ev constant(Interp& in, Symbol module, Symbol member) {
  if (module == "math") return math_constant(in, member);
  return in.fault(fmt::format("{}.{} is not implemented yet", module, member));
}

const std::vector<StructShape>& module_structs(std::string_view module) {
  return struct_exprs(module);
}

}  // namespace kelda::stdlib
