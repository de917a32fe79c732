/*
 * Keeps typed name entries in one stack, each linked to the same-name entry it hides, with a
 * per-symbol index to the innermost; truncate and drop restore that index from the links.
 */
#include "check/scoped.h"

namespace kelda {

uint32_t& ScopedTable::innermost(Symbol name) {
  if (name.id() >= innermost_.size()) innermost_.resize(name.id() + 1, kNone);
  return innermost_[name.id()];
}

void ScopedTable::push(Symbol name, Type ty) {
  uint32_t& head = innermost(name);
  entries_.push_back({name, ty, head});
  // Pushing x twice gives entries 0 and 1, entry 1 hiding entry 0, and x's index moves to 1.
  head = size() - 1;
}

uint32_t ScopedTable::find(Symbol name) const {
  return name.id() < innermost_.size() ? innermost_[name.id()] : kNone;
}

void ScopedTable::truncate(uint32_t n) {
  while (size() > n) {
    const Entry& e = entries_.back();
    // A live entry is its name's innermost by now: later entries of the name went first.
    if (e.live) innermost_[e.name.id()] = e.shadowed;
    entries_.pop_back();
  }
}

void ScopedTable::drop(uint32_t i) {
  Entry& e = entries_[i];
  innermost_[e.name.id()] = e.shadowed;
  e.live = false;
}

void ScopedTable::drop_all(Symbol name) {
  uint32_t i = find(name);
  if (i == kNone) return;
  innermost_[name.id()] = kNone;
  for (; i != kNone; i = entries_[i].shadowed) entries_[i].live = false;
}

}  // namespace kelda
