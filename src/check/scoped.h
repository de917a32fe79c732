// Typed names of nested scopes for the checker: entries live in one array, innermost
// last, and an index by symbol id leads from a name to its innermost live entry, so a
// function with very many locals still checks in linear time.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/types.h"
#include "support/symbol.h"

namespace kelda {

class ScopedTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    Symbol name;
    Type ty;
    uint32_t shadowed;  // the entry of the same name this one hides, or kNone
    bool live = true;   // false once dropped
  };

  bool empty() const { return entries_.empty(); }
  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  Entry& at(uint32_t i) { return entries_[i]; }
  const Entry& at(uint32_t i) const { return entries_[i]; }

  // Adds an entry that becomes the name's innermost.
  void push(Symbol name, Type ty);
  // The name's innermost live entry, or kNone.
  uint32_t find(Symbol name) const;
  // Drops the entries from `n` on (a scope ending), uncovering what they hid.
  void truncate(uint32_t n);
  // Drops the name's innermost entry `i` (which must be `find(name)`).
  void drop(uint32_t i);
  // Drops every entry of the name.
  void drop_all(Symbol name);

 private:
  uint32_t& innermost(Symbol name);

  std::vector<Entry> entries_;
  std::vector<uint32_t> innermost_;  // by symbol id; kNone where the name has no entry
};

}  // namespace kelda
