// Assignment: `target = value` where the target is a variable followed by field and
// index steps. The right-hand side runs first, then the index expressions from the
// last written to the first, then the walk stores in place.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "interp/interp.h"
#include "interp/names.h"

namespace kelda {
namespace {
const Symbol kNoField;  // marks an index step
}  // namespace

std::optional<Flow> Interp::append_in_place(const Assign& a) {
  // `xs = append(xs, v...)`: when the variable holds the only other reference to the
  // list, growing it in place is indistinguishable from building a new one.
  const auto* target = std::get_if<Name>(&a.target.kind);
  const auto* call = std::get_if<Call>(&a.value.kind);
  if (target == nullptr || call == nullptr || call->args.empty() || !call->named_args.empty()) {
    return std::nullopt;
  }
  const auto* callee = std::get_if<Name>(&call->callee->kind);
  const auto* first = std::get_if<Name>(&call->args[0].kind);
  if (callee == nullptr || first == nullptr || callee->name != names().append ||
      first->name != target->name || lookup(*callee) != nullptr ||
      find_fn(callee->name) != nullptr) {
    return std::nullopt;
  }
  const Value* var = lookup(*target);
  if (var == nullptr || !var->is(ValueKind::List)) return std::nullopt;
  ArgList args;
  args.push(*var);
  for (size_t i = 1; i < call->args.size(); ++i) {
    Ev r = eval(call->args[i]);
    if (!r.ok()) return flow_of(std::move(r));
    args.push(std::move(r.v));
  }
  Value* now = lookup(*target);
  Value& list = args.span()[0];
  if (now != nullptr && now->same_object(list) && list.use_count() == 2) {
    *now = Value();  // the argument is now the list's only holder
  }
  Ev r = builtin_call(Builtin::Append, callee->name, args.span());
  if (!r.ok()) return flow_of(std::move(r));
  now = lookup(*target);
  if (now == nullptr) {
    fault(fmt::format("undefined: {}", target->name));
    return Flow::Fault;
  }
  *now = std::move(r.v);
  return Flow::Normal;
}

Value* Interp::field_place(const Expr& target, const Value& v) {
  // `v.f` and `xs[i].f` with a variable or literal index: the common struct updates,
  // found without building a path. Anything unusual takes the general walk, which
  // reports it; nothing here runs code or faults, so nothing happens twice.
  const auto* f = std::get_if<Field>(&target.kind);
  if (f == nullptr) return nullptr;
  Value* holder = nullptr;
  if (const auto* n = std::get_if<Name>(&f->object->kind)) {
    holder = lookup(*n);
  } else if (const auto* ix = std::get_if<Index>(&f->object->kind)) {
    const auto* list_name = std::get_if<Name>(&ix->object->kind);
    if (list_name == nullptr) return nullptr;
    int64_t i;
    if (const auto* lit = std::get_if<IntLit>(&ix->index->kind)) {
      i = lit->value;
    } else if (const auto* in = std::get_if<Name>(&ix->index->kind)) {
      const Value* iv = lookup(*in);
      if (iv == nullptr || !iv->is(ValueKind::Int)) return nullptr;
      i = iv->as_int();
    } else {
      return nullptr;
    }
    Value* list = lookup(*list_name);
    if (list == nullptr || !list->is(ValueKind::List)) return nullptr;
    auto& items = list->items();
    if (i < 0 || static_cast<uint64_t>(i) >= items.size()) return nullptr;
    holder = &items[static_cast<size_t>(i)];
  }
  if (holder == nullptr || !holder->is(ValueKind::Struct)) return nullptr;
  if (field_of(holder->struct_obj(), *f) == nullptr) return nullptr;
  StructObj& s = unshare_struct(*holder);
  s.storing(v);
  return field_of(s, *f);  // the copy has the same definition
}

OrderedMap* Interp::map_place(const Expr& target) {
  // Only when nothing can go wrong: a map variable and a simple key of a key kind.
  const auto* ix = std::get_if<Index>(&target.kind);
  if (ix == nullptr) return nullptr;
  const auto* map_name = std::get_if<Name>(&ix->object->kind);
  bool simple_key = std::holds_alternative<Name>(ix->index->kind) ||
                    std::holds_alternative<IntLit>(ix->index->kind);
  if (map_name == nullptr || !simple_key) return nullptr;
  Value* map = lookup(*map_name);
  if (map == nullptr || !map->is(ValueKind::Map)) return nullptr;
  if (const auto* k = std::get_if<Name>(&ix->index->kind)) {
    const Value* key = lookup(*k);
    if (key == nullptr || !MapKey::from_value(*key)) return nullptr;
  }
  return &map->map_table();
}

Flow Interp::exec_assign(const Assign& a) {
  if constexpr (kFastPaths) {
    if (auto f = append_in_place(a)) return *f;
  }
  Ev rhs = eval(a.value);
  if (!rhs.ok()) return flow_of(std::move(rhs));
  if (const auto* n = std::get_if<Name>(&a.target.kind)) {
    if (Value* cell = lookup(*n)) {
      *cell = std::move(rhs.v);
      return Flow::Normal;
    }
  }
  if (Value* field = kFastPaths ? field_place(a.target, rhs.v) : nullptr) {
    *field = std::move(rhs.v);
    return Flow::Normal;
  }
  if (OrderedMap* table = kFastPaths ? map_place(a.target) : nullptr) {
    // `m[k] = v` with a variable or literal key: stored without building a path.
    const Index& ix = *std::get_if<Index>(&a.target.kind);
    Ev k;
    const Value* key = operand(*ix.index, k);
    table->set(MapKey{*key}, std::move(rhs.v));
    return Flow::Normal;
  }

  // Steps stack up in one reused vector; an index expression that assigns
  // somewhere else pushes above ours and pops back before we read them.
  size_t first = path_.size();
  struct Pop {
    std::vector<Step>& v;
    size_t n;
    ~Pop() { v.erase(v.begin() + static_cast<ptrdiff_t>(n), v.end()); }
  } pop{path_, first};
  auto add = [&](Step s) { path_.push_back(std::move(s)); };
  const Expr* at = &a.target;
  for (;;) {
    if (const auto* f = std::get_if<Field>(&at->kind)) {
      add({f->name, Value()});
      at = f->object.get();
    } else if (const auto* ix = std::get_if<Index>(&at->kind)) {
      Ev k = eval(*ix->index);
      if (!k.ok()) return flow_of(std::move(k));
      add({kNoField, std::move(k.v)});
      at = ix->object.get();
    } else {
      break;
    }
  }
  std::span<Step> steps(path_.data() + first, path_.size() - first);
  const auto* root = std::get_if<Name>(&at->kind);
  if (root == nullptr) {
    fault("cannot assign to this expression");
    return Flow::Fault;
  }
  std::reverse(steps.begin(), steps.end());
  Value* cell = lookup(*root);
  if (cell == nullptr) {
    const Value* g = find_global(root->name);
    if (!steps.empty() && g != nullptr && g->is(ValueKind::Py)) {
      if (auto msg = py_assign(*g, steps, std::move(rhs.v))) {
        fault(std::move(*msg));
        return Flow::Fault;
      }
      return Flow::Normal;
    }
    fault(fmt::format("undefined: {}", root->name));
    return Flow::Fault;
  }
  if (auto msg = assign_into(*cell, steps, std::move(rhs.v))) {
    fault(std::move(*msg));
    return Flow::Fault;
  }
  return Flow::Normal;
}

std::optional<std::string> Interp::assign_into(Value& start, std::span<const Step> steps, Value v) {
  // Lists and maps held along the path, to catch a path that reaches one twice.
  std::array<const Obj*, 8> held_inline;
  std::vector<const Obj*> held_more;
  size_t held_count = 0;
  auto holds = [&](const Obj* o) {
    for (size_t k = 0; k < std::min(held_count, held_inline.size()); ++k) {
      if (held_inline[k] == o) return true;
    }
    return std::find(held_more.begin(), held_more.end(), o) != held_more.end();
  };
  auto hold = [&](const Obj* o) {
    if (held_count < held_inline.size()) {
      held_inline[held_count] = o;
    } else {
      held_more.push_back(o);
    }
    ++held_count;
  };
  Value* target = &start;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    bool is_field = !step.field.empty();
    switch (target->kind()) {
      case ValueKind::List: {
        if (is_field) return "cannot assign field here";
        if (!step.key.is(ValueKind::Int)) return "index must be int";
        if (holds(target->obj())) return "assignment path aliases itself";
        hold(target->obj());
        auto& items = target->items();
        int64_t n = step.key.as_int();
        if (n < 0 || static_cast<uint64_t>(n) >= items.size()) {
          return fmt::format("index out of bounds: {} of {}", n, items.size());
        }
        target = &items[static_cast<size_t>(n)];
        continue;
      }
      case ValueKind::Map: {
        if (is_field) return "cannot assign field here";
        auto key = MapKey::from_value(step.key);
        if (!key) return "bad map key";
        if (holds(target->obj())) return "assignment path aliases itself";
        hold(target->obj());
        OrderedMap& table = target->map_table();
        if (i + 1 == steps.size()) {
          table.set(std::move(*key), std::move(v));
          return std::nullopt;
        }
        Value* next = table.find(*key);
        if (next == nullptr) return "missing key";
        target = next;
        continue;
      }
      case ValueKind::Py: return py_assign(*target, steps.subspan(i), std::move(v));
      case ValueKind::Struct: {
        if (!is_field) return "cannot index this value";
        StructObj& s = unshare_struct(*target);
        s.storing(v);  // every struct on the path comes to hold it
        Value* f = s.find(step.field);
        if (f == nullptr) return "unknown field";
        target = f;
        continue;
      }
      case ValueKind::Str:
        if (!is_field) return "cannot assign into a string";
        return "cannot assign field here";
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::Bool:
      case ValueKind::None:
      case ValueKind::Err:
      case ValueKind::Func:
      case ValueKind::Module:
      case ValueKind::Handle:
      case ValueKind::Tuple:
      case ValueKind::Unit:
        if (!is_field) return "cannot index this value";
        return "cannot assign field here";
    }
  }
  *target = std::move(v);
  return std::nullopt;
}

}  // namespace kelda
