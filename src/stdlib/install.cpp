#include "stdlib/install.h"

#include <mutex>
#include <utility>

#include "stdlib/table.h"

namespace kelda::stdlib {

// Each module's file defines its table; adding a module is its file and one line in
// each list below.
ModuleTable os_table();
ModuleTable ctx_table();
ModuleTable gpu_table();
ModuleTable math_table();
ModuleTable file_table();
ModuleTable http_table();
ModuleTable test_table();
ModuleTable time_table();
ModuleTable flag_table();
ModuleTable proc_table();
ModuleTable error_table();
ModuleTable regex_table();

namespace {

constexpr ModuleTable (*kTables[])() = {
    os_table,   ctx_table,  gpu_table,  math_table, file_table,  http_table,
    test_table, time_table, flag_table, proc_table, error_table, regex_table,
};

void install_table(ModuleTable t) {
  ModuleDecl decl{t.name, {}, std::move(t.structs), {}};
  ModuleImpl impl{Symbol(t.name), {}, {}};
  for (MemberRow& row : t.members) {
    Symbol name(row.name);
    decl.members.emplace_back(name, row.sig);
    if (row.fn != nullptr) impl.funcs.emplace_back(name, row.fn);
    if (!row.value.is(ValueKind::Unit)) impl.consts.emplace_back(name, std::move(row.value));
  }
  for (const HandleRow& h : t.handles) {
    HandleDecl hd{Symbol(h.name), h.maker, {}, {}};
    std::vector<std::pair<Symbol, MethodFn>> methods;
    for (const MethodRow& m : h.methods) {
      hd.methods.emplace_back(Symbol(m.name), m.sig);
      if (m.fn != nullptr) methods.emplace_back(Symbol(m.name), m.fn);
    }
    if (h.type != nullptr) register_handle(*h.type, methods);
    decl.handles.push_back(std::move(hd));
  }
  // A module with no implementation yet stays out of the interpreter's registry, so
  // its calls fault as not implemented rather than as bad arguments.
  bool built = !impl.funcs.empty() || !impl.consts.empty();
  declare_module(std::move(decl));
  if (built) register_module(std::move(impl));
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto table : kTables) install_table(table());
  });
}

}  // namespace kelda::stdlib
