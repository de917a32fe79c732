#include "stdlib/dispatch.h"

#include <fmt/format.h>

namespace kelda::stdlib {

Ev call(Interp& in, Symbol module, Symbol member, std::vector<Value> args) {
  args.clear();
  return in.fault(fmt::format("{}.{} is not implemented yet", module, member));
}

Ev handle_call(Interp& in, const Value& recv, Symbol method, std::vector<Value> args) {
  args.clear();
  return in.fault(fmt::format("{}.{} is not implemented yet", kind_name(recv.kind()), method));
}

Ev constant(Interp& in, Symbol module, Symbol member) {
  return in.fault(fmt::format("{}.{} is not implemented yet", module, member));
}

const std::vector<StructShape>& module_structs(std::string_view module) {
  return struct_exprs(module);
}

}  // namespace kelda::stdlib
