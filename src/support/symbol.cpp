/*
 * Interns symbol texts in one process-wide table: a lookup index by text over a deque of entries,
 * whose ids are their positions, all under one mutex.
 */
#include "support/symbol.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace kelda {
namespace {

struct Table {
  std::mutex mu;
  std::deque<Symbol::Entry> entries;  // deque: entries never move once made
  std::unordered_map<std::string_view, const Symbol::Entry*> index;

  const Symbol::Entry* intern(std::string_view text) {
    std::lock_guard lock(mu);
    if (auto it = index.find(text); it != index.end()) return it->second;
    entries.push_back({std::string(text), static_cast<uint32_t>(entries.size())});
    const Symbol::Entry* e = &entries.back();
    // The key views the entry's own string, which the deque keeps in place, so the view stays
    // valid.
    index.emplace(e->text, e);
    return e;
  }
};

Table& table() {
  static Table t;
  return t;
}

const Symbol::Entry* empty_entry() {
  static const Symbol::Entry* e = table().intern("");
  return e;
}

}  // namespace

Symbol::Symbol() : p_(empty_entry()) {}
Symbol::Symbol(std::string_view text) : p_(text.empty() ? empty_entry() : table().intern(text)) {}

// Takes the lock so the count agrees with entries other threads are adding.
uint32_t Symbol::count() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return static_cast<uint32_t>(t.entries.size());
}

}  // namespace kelda
