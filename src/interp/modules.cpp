/*
 * Keeps one process-wide registry of built modules and routes module calls, module constants and
 * handle methods through it by symbol id. register_module copies a module's functions and
 * constants into a Table indexed by member symbol id, then records that table under the module's
 * own id. call_module and module_constant find a member with two bounds-checked index lookups and
 * fault on a miss. Handle types keep their own by-id method vector, which register_handle fills
 * and call_handle_method reads.
 */
#include "interp/modules.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>

namespace kelda {
namespace {

// A registered module with its members by symbol id.
struct Table {
  std::vector<MemberFn> funcs;  // null where there is none
  std::vector<Value> consts;    // Unit where there is none
};

struct Registry {
  std::vector<ModuleImpl> modules;
  std::deque<Table> tables;         // deque: entries never move once made
  std::vector<const Table*> by_id;  // by module symbol id; null for none
};

Registry& registry() {
  static Registry r;
  return r;
}

// Grows the vector to id+1, filling the gap with `fill`, so unset ids read as "none". Putting id 5
// into an empty vector leaves size 6 with 0 to 4 as fill. Registering the same id again overwrites
// the earlier entry.
template <typename T>
void put(std::vector<T>& v, Symbol s, T x, T fill) {
  if (s.id() >= v.size()) v.resize(s.id() + 1, fill);
  v[s.id()] = std::move(x);
}

const Table* table_of(Symbol module) {
  const auto& by_id = registry().by_id;
  // An id past the table's end means the module was never registered.
  return module.id() < by_id.size() ? by_id[module.id()] : nullptr;
}

Ev not_implemented(Interp& in, std::string_view owner, Symbol member) {
  return in.fault(fmt::format("{}.{} is not implemented yet", owner, member));
}

}  // namespace

void register_module(ModuleImpl m) {
  Registry& r = registry();
  Table& t = r.tables.emplace_back();
  for (const auto& [name, fn] : m.funcs) put<MemberFn>(t.funcs, name, fn, nullptr);
  for (const auto& [name, v] : m.consts) put<Value>(t.consts, name, v, Value());
  put<const Table*>(r.by_id, m.name, &t, nullptr);
  r.modules.push_back(std::move(m));
}

void register_handle(HandleType& t, std::span<const std::pair<Symbol, MethodFn>> methods) {
  for (const auto& [name, fn] : methods) {
    put<MethodFn>(t.by_id, name, fn, nullptr);
    t.methods.push_back(name);
  }
}

size_t module_state_slot() {
  static std::atomic<size_t> next{0};
  // Each call returns the next number from 0 on, so no two modules share a slot.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::span<const ModuleImpl> registered_modules() {
  return registry().modules;
}

Ev call_module(Interp& in, Symbol module, Symbol member, std::span<Value> args) {
  const Table* t = table_of(module);
  if (t == nullptr) return not_implemented(in, module.view(), member);
  // A member with no function entry, including a name that is only a constant, gets "bad
  // arguments".
  MemberFn fn = member.id() < t->funcs.size() ? t->funcs[member.id()] : nullptr;
  if (fn == nullptr) return in.fault(fmt::format("{}.{}: bad arguments", module, member));
  return fn(in, member, args);
}

Ev module_constant(Interp& in, Symbol module, Symbol member) {
  const Table* t = table_of(module);
  if (t != nullptr && member.id() < t->consts.size() &&
      !t->consts[member.id()].is(ValueKind::Unit)) {
    return Ev::val(t->consts[member.id()]);
  }
  return not_implemented(in, module.view(), member);
}

Ev call_handle_method(Interp& in, const Value& recv, Symbol method, std::span<Value> args) {
  const HandleType& type = *recv.handle_ptr()->type;
  MethodFn fn = method.id() < type.by_id.size() ? type.by_id[method.id()] : nullptr;
  // The type's `missing` hook, when set, is used before the generic not-implemented text.
  if (fn == nullptr && type.missing != nullptr) return type.missing(in, recv, method, args);
  if (fn == nullptr) return not_implemented(in, type.name, method);
  return fn(in, recv, method, args);
}

}  // namespace kelda
