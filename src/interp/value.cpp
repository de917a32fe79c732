#include "interp/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "interp/modules.h"
#include "lang/numtext.h"
#include "support/text.h"

namespace kelda {
namespace {

// ---- construction helpers ----

StrObj* new_str(std::string_view text) {
  auto* s = new (pool_alloc(StrObj::bytes(text.size()))) StrObj(text.size());
  if (!text.empty()) std::memcpy(s->data, text.data(), text.size());
  s->data[text.size()] = '\0';
  return s;
}

void free_str(StrObj* s) {
  size_t bytes = StrObj::bytes(s->len);
  s->~StrObj();
  pool_free(s, bytes);
}

void free_struct(StructObj* s) {
  size_t bytes = StructObj::bytes(s->n);
  for (uint32_t i = 0; i < s->n; ++i) s->fields()[i].~Value();
  s->~StructObj();
  pool_free(s, bytes);
}

// ---- the release worklist ----

struct Pending {
  ValueKind kind;
  Obj* obj;
};

thread_local std::vector<Pending> t_pending;
thread_local bool t_draining = false;

void gc_untrack(Obj* o);

void destroy(ValueKind k, Obj* o) {
  if (gc_tracked(o)) gc_untrack(o);  // first: nothing may find it on a ring half freed
  switch (k) {
    case ValueKind::Str: free_str(static_cast<StrObj*>(o)); return;
    case ValueKind::List: delete static_cast<ListObj*>(o); return;
    case ValueKind::Map: delete static_cast<MapObj*>(o); return;
    case ValueKind::Struct: free_struct(static_cast<StructObj*>(o)); return;
    case ValueKind::Err: delete static_cast<ErrObj*>(o); return;
    case ValueKind::Tuple: delete static_cast<TupleObj*>(o); return;
    case ValueKind::Func: delete static_cast<ClosureData*>(o); return;
    case ValueKind::Unit:  // a variable cell travels under this tag in the worklist
      delete static_cast<Cell*>(o);
      return;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Module:
    case ValueKind::Handle: return;
  }
}

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

uint64_t hash_bytes(std::string_view s, uint64_t seed) {
  uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ mix(w)) * 0x9fb21c651e98df25ull;
  }
  uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  return mix(h ^ mix(tail ^ 0x2545f4914f6cdd1dull));
}

}  // namespace

// ---- the cycle collector ----
//
// The collector works like CPython's. Objects it follows are linked on their heap's
// rings in two generations; each collection looks at one generation (the young one, or
// both after enough has grown old) and:
//   1. copies each object's reference count into its scratch count;
//   2. subtracts from it the references the generation's objects hold to one another,
//      so that what is left counts the references from outside the generation: frame
//      slots, globals, C++ locals, objects it does not follow, older objects;
//   3. starting from the objects with references from outside, marks all they reach
//      within the generation; the rest is garbage, held only by itself;
//   4. moves the survivors to the old generation, and frees the garbage by emptying it
//      (no value can run code when dropped, so the order does not matter).
// Nothing outside is touched and nothing moves, so pointers the interpreter holds into
// live objects stay good, and a collection may run wherever an object is made.

namespace {

constexpr uint32_t kKindMask = 0x7;
constexpr uint32_t kOld = 1u << 3;          // survived a collection
constexpr uint32_t kCollecting = 1u << 4;   // in the generation being collected
constexpr uint32_t kUnreachable = 1u << 5;  // on the garbage ring, maybe only for now
constexpr uint32_t kRefsShift = 8;
constexpr uint32_t kRefsMax = 0xffffff;  // saturated: never garbage

// Objects made between two collections, as in CPython's first generation.
constexpr uint32_t kYoungLimit = 700;
// A full collection runs once what became old since the last outgrows half of what the
// last one kept, so that all of them together cost at most a few times what is in use,
// and not before this much.
constexpr size_t kMinFullWork = 10000;

GcKind kind_of(const GcObj* o) {
  return static_cast<GcKind>(o->gc & kKindMask);
}
uint32_t refs_of(const GcObj* o) {
  return o->gc >> kRefsShift;
}
void set_refs(GcObj* o, uint32_t n) {
  o->gc = (o->gc & ((1u << kRefsShift) - 1)) | (n << kRefsShift);
}

void unlink(HeapLink* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
}
// Links `l` in just before `at`: at the end of the ring when `at` is its sentinel.
void link_before(HeapLink* at, HeapLink* l) {
  l->next = at;
  l->prev = at->prev;
  at->prev->next = l;
  at->prev = l;
}
// Moves all of ring `from` to the end of ring `to`.
void splice(HeapLink& from, HeapLink& to) {
  if (from.next == &from) return;
  from.next->prev = to.prev;
  to.prev->next = from.next;
  from.prev->next = &to;
  to.prev = from.prev;
  from.prev = from.next = &from;
}

GcObj* followed(const Value& v) {
  return v.gc_ref() ? static_cast<GcObj*>(v.obj()) : nullptr;
}

// Calls f for each followed object `o` refers to; returns the number of references
// looked at, the measure of a collection's work.
template <typename F>
size_t each_child(GcObj* o, F&& f) {
  auto values = [&](std::span<const Value> vs) {
    for (const Value& v : vs) {
      if (GcObj* c = followed(v)) f(c);
    }
    return vs.size();
  };
  switch (kind_of(o)) {
    case GcKind::List: return values(static_cast<ListObj*>(o)->items);
    case GcKind::Map: {
      const OrderedMap& t = static_cast<MapObj*>(o)->table;
      t.each([&](const MapKey&, const Value& v) {
        if (GcObj* c = followed(v)) f(c);
      });
      return t.size();
    }
    case GcKind::Struct: {
      auto* s = static_cast<StructObj*>(o);
      return values(std::span<const Value>(s->fields(), s->n));
    }
    case GcKind::Tuple: return values(static_cast<TupleObj*>(o)->items);
    case GcKind::Closure: {
      auto& cells = static_cast<ClosureData*>(o)->captured;
      for (const Ref<Cell>& c : cells) f(c.get());
      return cells.size();
    }
    case GcKind::Cell: return values(std::span<const Value>(&static_cast<Cell*>(o)->v, 1));
    case GcKind::None: return 0;
  }
  return 0;
}

// What emptying objects moved out of them, released together afterwards.
struct Contents {
  std::vector<Value> values;
  std::vector<OrderedMap> maps;
  std::vector<Ref<Cell>> cells;

  void take(GcObj* o) {
    switch (kind_of(o)) {
      case GcKind::List: {
        auto& items = static_cast<ListObj*>(o)->items;
        for (Value& v : items) values.push_back(std::move(v));
        items.clear();
        return;
      }
      case GcKind::Map: {
        auto& table = static_cast<MapObj*>(o)->table;
        maps.push_back(std::move(table));
        table = OrderedMap();
        return;
      }
      case GcKind::Struct: {
        auto* s = static_cast<StructObj*>(o);
        for (uint32_t i = 0; i < s->n; ++i) values.push_back(std::move(s->fields()[i]));
        return;
      }
      case GcKind::Tuple: {
        auto& items = static_cast<TupleObj*>(o)->items;
        for (Value& v : items) values.push_back(std::move(v));
        items.clear();
        return;
      }
      case GcKind::Closure: {
        auto& captured = static_cast<ClosureData*>(o)->captured;
        for (Ref<Cell>& c : captured) cells.push_back(std::move(c));
        captured.clear();
        return;
      }
      case GcKind::Cell: values.push_back(std::move(static_cast<Cell*>(o)->v)); return;
      case GcKind::None: return;
    }
  }
};

void gc_untrack(Obj* o) {
  unlink(static_cast<GcObj*>(o));
  o->gc = 0;
}

// Frees the garbage of one collection: every object on `ring`, which only they refer to.
// Emptying them first moves their contents out; releasing those then drops each
// object's last reference, and freeing it unlinks it.
size_t free_garbage(HeapLink& ring, Heap& heap) {
  size_t n = 0;
  {
    Contents dead;
    for (HeapLink* l = ring.next; l != &ring; l = l->next) {
      auto* o = static_cast<GcObj*>(l);
      o->gc &= kKindMask;
      dead.take(o);
      ++n;
    }
  }
  // Anything still here was held from outside after all, which the counts rule out;
  // keep it rather than free what is in use.
  splice(ring, heap.cycles().young);
  return n;
}

void collect(Heap& heap, bool full) {
  Heap::Cycles& cy = heap.cycles();
  cy.busy = true;
  cy.made = 0;
  HeapLink& gen = cy.young;
  if (full) splice(cy.old, gen);
  // 1. Scratch counts start at the reference counts.
  for (HeapLink* l = gen.next; l != &gen; l = l->next) {
    auto* o = static_cast<GcObj*>(l);
    o->gc = (o->gc & kKindMask) | kCollecting | (std::min(o->rc, kRefsMax) << kRefsShift);
  }
  // 2. Less the references from within the generation.
  for (HeapLink* l = gen.next; l != &gen; l = l->next) {
    each_child(static_cast<GcObj*>(l), [](GcObj* c) {
      uint32_t r = refs_of(c);
      if ((c->gc & kCollecting) != 0 && r != kRefsMax && r > 0) set_refs(c, r - 1);
    });
  }
  // 3. One pass in ring order: an object with references from outside marks what it
  // refers to as reached (refs 1), bringing back any it had already moved to the
  // garbage ring to the end of this one, where the pass still reaches it. A reached
  // object is done with: it grows old at once, and leaves the collection's set.
  HeapLink garbage;
  garbage.prev = garbage.next = &garbage;
  size_t work = 0;
  for (HeapLink* l = gen.next; l != &gen;) {
    auto* o = static_cast<GcObj*>(l);
    if (refs_of(o) == 0) {
      HeapLink* next = l->next;
      unlink(l);
      link_before(&garbage, l);
      o->gc |= kUnreachable;
      l = next;
      continue;
    }
    o->gc = (o->gc & kKindMask) | kOld;
    work += 1 + each_child(o, [&](GcObj* c) {
              if ((c->gc & kCollecting) == 0) return;
              if ((c->gc & kUnreachable) != 0) {
                c->gc &= ~kUnreachable;
                unlink(c);
                link_before(&gen, c);
                set_refs(c, 1);
              } else if (refs_of(c) == 0) {
                set_refs(c, 1);
              }
            });
    l = l->next;
  }
  // 4. The survivors join the old generation; the garbage goes.
  splice(gen, cy.old);
  if (full) {
    cy.full_work = work;
    cy.promoted_work = 0;
    ++cy.full_collections;
  } else {
    cy.promoted_work += work;
  }
  ++cy.collections;
  cy.freed += free_garbage(garbage, heap);
  cy.busy = false;
}

}  // namespace

void gc_track(GcObj* o, GcKind k) {
  Heap& heap = Heap::current();
  Heap::Cycles& cy = heap.cycles();
  // Not while values are being freed: objects on the rings may be half gone.
  if (++cy.made >= kYoungLimit && !cy.busy && !t_draining) {
    collect(heap, false);
    if (cy.promoted_work > std::max(cy.full_work / 2, kMinFullWork)) collect(heap, true);
  }
  o->gc = static_cast<uint32_t>(k);
  link_before(&cy.young, o);
}

void collect_cycles(Heap& heap, bool full) {
  if (heap.cycles().busy || t_draining) return;
  collect(heap, full);
}

void drop_cycles(Heap& heap) {
  // Move every content out first (nothing is freed while walking the rings), then
  // release it all, which frees the objects and unlinks them.
  Contents dead;
  for (HeapLink* ring : {&heap.cycles().young, &heap.cycles().old}) {
    for (HeapLink* l = ring->next; l != ring; l = l->next) dead.take(static_cast<GcObj*>(l));
  }
}

void release_obj(ValueKind k, Obj* o) {
  if (t_draining) {
    t_pending.push_back({k, o});
    return;
  }
  t_draining = true;
  destroy(k, o);
  while (!t_pending.empty()) {
    Pending p = t_pending.back();
    t_pending.pop_back();
    destroy(p.kind, p.obj);
  }
  t_draining = false;
}

void release_handle(SharedHandle* h) {
  if (h->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) h->type->drop(h);
}

void drop_ref(Cell* c) {
  if (--c->rc == 0) release_obj(ValueKind::Unit, c);
}

void drop_ref(StructDef* d) {
  if (--d->rc == 0) delete d;
}

void value_kind_mismatch(ValueKind want, ValueKind got) {
  std::fprintf(stderr, "internal: a %s value read as %s\n", std::string(kind_name(got)).c_str(),
               std::string(kind_name(want)).c_str());
  std::abort();
}

// ---- Value ----

Value Value::str(std::string_view text) {
  return from_obj(ValueKind::Str, new_str(text));
}

Value Value::str_concat(std::string_view a, std::string_view b) {
  size_t n = a.size() + b.size();
  auto* s = new (pool_alloc(StrObj::bytes(n))) StrObj(n);
  if (!a.empty()) std::memcpy(s->data, a.data(), a.size());
  if (!b.empty()) std::memcpy(s->data + a.size(), b.data(), b.size());
  s->data[s->len] = '\0';
  return from_obj(ValueKind::Str, s);
}

Value Value::list(std::vector<Value> items) {
  auto* l = new ListObj();
  l->items = std::move(items);
  return from_obj(ValueKind::List, l);
}

Value Value::plain_list(std::vector<Value> items) {
  auto* l = new ListObj(ListObj::Plain{});
  l->items = std::move(items);
  return from_obj(ValueKind::List, l);
}

Value Value::map(OrderedMap table) {
  auto* m = new MapObj();
  m->table = std::move(table);
  return from_obj(ValueKind::Map, m);
}

Value Value::err(ErrVal e) {
  auto* o = new ErrObj();
  o->e = std::move(e);
  return from_obj(ValueKind::Err, o);
}

Value Value::tuple(std::vector<Value> items) {
  auto* t = new TupleObj();
  t->items = std::move(items);
  for (const Value& v : t->items) {
    if (v.gc_ref()) {
      gc_track(t, GcKind::Tuple);
      break;
    }
  }
  return from_obj(ValueKind::Tuple, t);
}

Value Value::named_fn(Symbol name) {
  return Value(ValueKind::Func, kNoRef, static_cast<uint8_t>(FnKind::Named),
               std::bit_cast<uint64_t>(name));
}

Value Value::zero_fn() {
  return Value(ValueKind::Func, kNoRef, static_cast<uint8_t>(FnKind::Zero), 0);
}

Value Value::closure(ClosureData* c) {
  return Value(ValueKind::Func, kLocal, static_cast<uint8_t>(FnKind::Closure),
               reinterpret_cast<uint64_t>(c));
}

Value Value::module(Symbol name) {
  return Value(ValueKind::Module, kNoRef, 0, std::bit_cast<uint64_t>(name));
}

Value Value::handle(ValueKind k, SharedHandle* h) {
  return Value(k, kAtomic, 0, reinterpret_cast<uint64_t>(h));
}

Value Value::from_obj(ValueKind k, Obj* o) {
  return Value(k, kLocal, 0, reinterpret_cast<uint64_t>(o));
}

size_t StrObj::count() const {
  if (chars < 0) chars = static_cast<int64_t>(utf8_count(view()));
  return static_cast<size_t>(chars);
}

namespace {

bool starts_char(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// Offset of the character `n` characters after the one at byte `pos` (or the end).
size_t skip_chars(std::string_view text, size_t pos, size_t n) {
  while (n > 0 && pos < text.size()) {
    ++pos;
    while (pos < text.size() && !starts_char(text[pos])) ++pos;
    --n;
  }
  return pos;
}

}  // namespace

size_t StrObj::offset_of(size_t i) const {
  size_t n = count();
  if (i > n) return std::string_view::npos;
  if (n == len) return i;  // ASCII
  std::string_view text = view();
  // Short texts, and the first stretch of any, are scanned; the marks are for the rest.
  if (i < kMarkEvery || n <= 4 * kMarkEvery || len > UINT32_MAX) return skip_chars(text, 0, i);
  if (!marks) {
    size_t count_marks = (n + kMarkEvery - 1) / kMarkEvery;
    marks = std::make_unique_for_overwrite<uint32_t[]>(count_marks);
    size_t c = 0;
    for (size_t pos = 0; pos < len; ++pos) {
      if (!starts_char(text[pos])) continue;
      if (c % kMarkEvery == 0) marks[c / kMarkEvery] = static_cast<uint32_t>(pos);
      ++c;
    }
  }
  if (i == n) return len;
  return skip_chars(text, marks[i / kMarkEvery], i % kMarkEvery);
}

namespace {

// A struct object of `n` fields for `def`, the fields not yet constructed.
StructObj* alloc_struct(StructDef* def, size_t n) {
  return new (pool_alloc(StructObj::bytes(n))) StructObj(def, static_cast<uint32_t>(n));
}

}  // namespace

Value StructObj::make(StructDef* def, std::span<Value> fields) {
  StructObj* s = alloc_struct(def, fields.size());
  for (size_t i = 0; i < fields.size(); ++i) new (&s->fields()[i]) Value(std::move(fields[i]));
  s->filled();
  return Value::from_obj(ValueKind::Struct, s);
}

Value StructObj::make_unset(StructDef* def) {
  StructObj* s = alloc_struct(def, def->fields.size());
  for (uint32_t i = 0; i < s->n; ++i) new (&s->fields()[i]) Value();
  return Value::from_obj(ValueKind::Struct, s);
}

void StructObj::filled() {
  if (gc_tracked(this)) return;
  for (uint32_t i = 0; i < n; ++i) {
    if (fields()[i].gc_ref()) {
      gc_track(this, GcKind::Struct);
      return;
    }
  }
}

Value StructObj::copy(const StructObj& from) {
  StructObj* s = alloc_struct(from.def.get(), from.n);
  for (uint32_t i = 0; i < s->n; ++i) new (&s->fields()[i]) Value(from.fields()[i]);
  if (gc_tracked(&from)) gc_track(s, GcKind::Struct);  // holds what the original holds
  return Value::from_obj(ValueKind::Struct, s);
}

StructObj& unshare_struct(Value& v) {
  StructObj& s = v.struct_obj();
  if (s.rc == 1) return s;
  v = StructObj::copy(s);
  return v.struct_obj();
}

void StructDef::build_index() const {
  uint32_t top = 0;
  for (Symbol f : fields) top = std::max(top, f.id() + 1);
  by_id_.assign(top, -1);
  // The first of two equal names wins, as a scan from the front would find it.
  for (size_t i = fields.size(); i-- > 0;) by_id_[fields[i].id()] = static_cast<int32_t>(i);
  indexed_ = fields.size();
}

const ErrVal* ErrVal::cause_val() const {
  return cause.is(ValueKind::Err) ? &cause.err_val() : nullptr;
}

// ---- MapKey and OrderedMap ----

std::optional<MapKey> MapKey::from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Str:
    case ValueKind::Bool: return MapKey{v};
    case ValueKind::Float:
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::Struct:
    case ValueKind::None:
    case ValueKind::Py:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Tuple:
    case ValueKind::Unit: return std::nullopt;
  }
  return std::nullopt;
}

// Keys hold only Int, Str and Bool values.
bool MapKey::operator==(const MapKey& o) const {
  if (v.kind() != o.v.kind()) return false;
  if (v.is(ValueKind::Str)) {
    if (v.same_object(o.v)) return true;
    const StrObj& a = v.str_obj();
    const StrObj& b = o.v.str_obj();
    if (a.hash != 0 && b.hash != 0 && a.hash != b.hash) return false;
    return a.view() == b.view();
  }
  return v.scalar_bits() == o.v.scalar_bits();  // Int and Bool alike
}

uint64_t MapKey::hash() const {
  static const uint64_t seed = process_seed();
  if (v.is(ValueKind::Str)) {
    const StrObj& s = v.str_obj();
    if (s.hash == 0) s.hash = hash_bytes(s.view(), seed) | 1;
    return s.hash;
  }
  uint64_t tag = v.is(ValueKind::Bool) ? 0xb0b0b0b0b0b0b0b0ull : 0;
  return mix((v.scalar_bits() ^ seed) + tag);
}

size_t OrderedMap::probe(const MapKey& k) const {
  if (index_.empty()) return SIZE_MAX;
  size_t mask = index_.size() - 1;
  for (size_t i = k.hash() & mask;; i = (i + 1) & mask) {
    uint32_t slot = index_[i];
    if (slot == kEmpty) return SIZE_MAX;
    if (slot != kGone && entries_[slot].key == k) return i;
  }
}

Value* OrderedMap::find(const MapKey& k) {
  size_t i = probe(k);
  return i == SIZE_MAX ? nullptr : &entries_[index_[i]].val;
}

const Value* OrderedMap::find(const MapKey& k) const {
  size_t i = probe(k);
  return i == SIZE_MAX ? nullptr : &entries_[index_[i]].val;
}

void OrderedMap::rebuild(size_t entry_capacity) {
  if (live_ != entries_.size()) {
    std::vector<Entry> kept;
    kept.reserve(std::max(entry_capacity, live_));
    for (Entry& e : entries_) {
      if (!e.key.v.is(ValueKind::Unit)) kept.push_back(std::move(e));
    }
    entries_ = std::move(kept);
  }
  size_t cap = 8;
  while (cap < entry_capacity * 2) cap *= 2;
  index_.assign(cap, kEmpty);
  size_t mask = cap - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    size_t i = entries_[n].key.hash() & mask;
    while (index_[i] != kEmpty) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(n);
  }
}

void OrderedMap::reserve(size_t n) {
  if (n * 2 > index_.size()) rebuild(n);
}

void OrderedMap::set(MapKey k, Value v) {
  if (Value* old = find(k)) {
    *old = std::move(v);
    return;
  }
  // Positions in index_ count erased entries too; keep the table at most half full.
  if ((entries_.size() + 1) * 2 > index_.size()) rebuild(std::max<size_t>(live_ + 1, live_ * 2));
  size_t mask = index_.size() - 1;
  size_t i = k.hash() & mask;
  while (index_[i] != kEmpty && index_[i] != kGone) i = (i + 1) & mask;
  index_[i] = static_cast<uint32_t>(entries_.size());
  entries_.push_back({std::move(k), std::move(v)});
  ++live_;
}

bool OrderedMap::erase(const MapKey& k) {
  size_t i = probe(k);
  if (i == SIZE_MAX) return false;
  Entry& e = entries_[index_[i]];
  e.key.v = Value();
  e.val = Value();
  index_[i] = kGone;
  --live_;
  size_t dead = entries_.size() - live_;
  if (dead > 16 && dead > live_) rebuild(live_);
  return true;
}

// ---- rendering ----

void render_into(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case ValueKind::Int: append_int(out, v.as_int()); return;
    case ValueKind::Float: append_float(out, v.as_float()); return;
    case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::Str: out += v.str_view(); return;
    case ValueKind::List: {
      out += '[';
      const auto& xs = v.items();
      for (size_t i = 0; i < xs.size(); ++i) {
        if (i > 0) out += ", ";
        render_into(out, xs[i], depth + 1);
      }
      out += ']';
      return;
    }
    case ValueKind::Map: {
      out += '{';
      bool first = true;
      v.map_table().each([&](const MapKey& k, const Value& val) {
        if (!first) out += ", ";
        first = false;
        render_into(out, k.v, depth + 1);
        out += ": ";
        render_into(out, val, depth + 1);
      });
      out += '}';
      return;
    }
    case ValueKind::Struct: {
      const StructObj& s = v.struct_obj();
      out += s.def->name.view();
      out += '{';
      for (uint32_t i = 0; i < s.n; ++i) {
        if (i > 0) out += ", ";
        out += s.def->fields[i].view();
        out += ": ";
        render_into(out, s.fields()[i], depth + 1);
      }
      out += '}';
      return;
    }
    case ValueKind::None: out += "none"; return;
    case ValueKind::Py: {
      const SharedHandle* h = v.handle_ptr();
      if (h->type->show != nullptr) {
        h->type->show(out, h);
      } else {
        out += "<py>";
      }
      return;
    }
    case ValueKind::Err:
      out += "error(";
      out += v.err_val().msg;
      out += ')';
      return;
    case ValueKind::Func: out += "fn"; return;
    case ValueKind::Module:
      out += "module ";
      out += v.module_name().view();
      return;
    case ValueKind::Handle: {
      const SharedHandle* h = v.handle_ptr();
      if (h->type->show != nullptr) {
        h->type->show(out, h);
      } else {
        out += h->type->name;
      }
      return;
    }
    case ValueKind::Tuple: {
      const auto& xs = v.tuple_items();
      for (size_t i = 0; i < xs.size(); ++i) {
        if (i > 0) out += ", ";
        render_into(out, xs[i], depth + 1);
      }
      return;
    }
    case ValueKind::Unit: out += "()"; return;
  }
}

std::string render_depth(const Value& v, int depth) {
  std::string out;
  render_into(out, v, depth);
  return out;
}

std::string render(const Value& v) {
  return render_depth(v, 0);
}

// ---- equality ----

Equality eq_seq(std::span<const Value> xs, std::span<const Value> ys, int depth) {
  if (xs.size() != ys.size()) return Equality::False;
  for (size_t i = 0; i < xs.size(); ++i) {
    Equality r = eq_value(xs[i], ys[i], depth);
    if (r != Equality::True) return r;
  }
  return Equality::True;
}

Equality eq_value(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) return Equality::TooDeep;
  if (a.kind() != b.kind()) return Equality::False;
  auto of = [](bool x) { return x ? Equality::True : Equality::False; };
  switch (a.kind()) {
    case ValueKind::Int: return of(a.as_int() == b.as_int());
    case ValueKind::Bool: return of(a.as_bool() == b.as_bool());
    case ValueKind::Float: return of(a.as_float() == b.as_float());
    case ValueKind::Str: return of(a.same_object(b) || a.str_view() == b.str_view());
    case ValueKind::List:
      if (a.same_object(b)) return Equality::True;
      return eq_seq(a.items(), b.items(), depth + 1);
    case ValueKind::Map: {
      if (a.same_object(b)) return Equality::True;
      const OrderedMap& ma = a.map_table();
      const OrderedMap& mb = b.map_table();
      if (ma.size() != mb.size()) return Equality::False;
      Equality result = Equality::True;
      ma.each([&](const MapKey& k, const Value& va) {
        if (result != Equality::True) return;
        const Value* vb = mb.find(k);
        result = vb == nullptr ? Equality::False : eq_value(va, *vb, depth + 1);
      });
      return result;
    }
    case ValueKind::Struct: {
      const StructObj& sa = a.struct_obj();
      const StructObj& sb = b.struct_obj();
      if (sa.def->name != sb.def->name || sa.n != sb.n) return Equality::False;
      for (uint32_t i = 0; i < sa.n; ++i) {
        int j = sb.def->index_of(sa.def->fields[i]);
        if (j < 0) return Equality::False;
        Equality r = eq_value(sa.fields()[i], sb.fields()[j], depth + 1);
        if (r != Equality::True) return r;
      }
      return Equality::True;
    }
    case ValueKind::None: return Equality::True;
    case ValueKind::Tuple: return eq_seq(a.tuple_items(), b.tuple_items(), depth + 1);
    case ValueKind::Py:
    case ValueKind::Err:
    case ValueKind::Func:
    case ValueKind::Module:
    case ValueKind::Handle:
    case ValueKind::Unit: return Equality::False;
  }
  return Equality::False;
}

std::string_view kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Int: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::Bool: return "bool";
    case ValueKind::Str: return "str";
    case ValueKind::List: return "list";
    case ValueKind::Map: return "map";
    case ValueKind::Struct: return "struct";
    case ValueKind::None: return "none";
    case ValueKind::Py: return "py";
    case ValueKind::Err: return "error";
    case ValueKind::Func: return "fn";
    case ValueKind::Module: return "module";
    case ValueKind::Handle: return "handle";
    case ValueKind::Tuple: return "tuple";
    case ValueKind::Unit: return "unit";
  }
  return "value";
}

}  // namespace kelda
