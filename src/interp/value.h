// Runtime values. A Value is a 16-byte tagged struct: a kind and a payload that is
// either a scalar or a pointer to a reference-counted heap object. Strings, errors and
// tuples are immutable and shared; structs share their field table and copy it on the
// first write while shared, which gives exactly the one-level copy the language
// promises; lists, maps and closures are shared on purpose. Counts are plain integers
// for interpreter-thread objects and atomic for handles other threads may hold.
// Releasing a value graph goes through a worklist, never one native frame per node.
//
// Reference counts cannot free cycles (a closure held by the variable it captures, a
// list holding a struct whose field is that list), so a cycle collector also runs, as
// the objects it follows are made: it frees the groups of them that nothing outside the
// group refers to. Whatever holds a counted reference (a frame slot, a global, a C++
// local, a module's handle) keeps what it refers to alive, with no list of roots to keep.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interp/heap.h"
#include "support/ref.h"
#include "support/symbol.h"
#include "syntax/ast.h"

namespace kelda {

enum class ValueKind : uint8_t {
  Int,
  Float,
  Bool,
  Str,
  List,
  Map,
  Struct,
  None,
  Py,
  Err,
  Func,
  Module,
  Handle,  // a library value (ctx, regex, proc), described by its HandleType
  Tuple,
  Unit,
};

enum class FnKind : uint8_t { Named, Closure, Zero };

// Header of every interpreter-thread heap object.
struct Obj {
  uint32_t rc = 1;
  // The cycle collector's word: 0 for an object it does not follow; else the object's
  // GcKind, its generation and, during a collection, scratch state (value.cpp).
  uint32_t gc = 0;
};

// What the collector follows: the objects that can hold values and so close a cycle.
// Lists, maps and cells are always followed; a struct, tuple or closure once it holds
// a followed object (a struct also when written in place with one), since only then
// can it be on a cycle. The ring link of a followed object is part of it.
enum class GcKind : uint8_t { None, List, Map, Struct, Tuple, Closure, Cell };
struct GcObj : Obj, HeapLink {};

// Starts following `o`, which holds its values already (more may be stored later);
// may first run a collection of the current heap.
void gc_track(GcObj* o, GcKind k);
inline bool gc_tracked(const Obj* o) {
  return (o->gc & 0x7) != 0;
}
// Collects the cycles of `heap` now: its young generation, or all of it.
void collect_cycles(Heap& heap, bool full);

struct HandleType;  // interp/modules.h

// Header of the values other threads may share: py values and the library's handles
// (ctx, regex, proc). Their module or the bridge makes them, and their type says how
// to free, show and call them.
struct SharedHandle {
  std::atomic<uint32_t> rc{1};
  const HandleType* type = nullptr;
};

struct StrObj;
struct ListObj;
struct MapObj;
struct StructObj;
struct ErrObj;
struct TupleObj;
struct ClosureData;
struct Cell;
struct ErrVal;
class OrderedMap;

// Whether value accessors check the kind they read: in the sanitizer build, where a
// wrong read must show up as a failure rather than as a reinterpreted payload.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCheckedValues = true;
#else
inline constexpr bool kCheckedValues = false;
#endif

// Reports an accessor used on a value of another kind, and aborts.
[[noreturn]] void value_kind_mismatch(ValueKind want, ValueKind got);

class Value {
 public:
  Value() : head_(kUnitHead), bits_(0) {}
  Value(const Value& o) : head_(o.head_), bits_(o.bits_) { retain(); }
  Value(Value&& o) noexcept : head_(o.head_), bits_(o.bits_) { o.head_ = kUnitHead; }
  Value& operator=(const Value& o) {
    if (this == &o) return *this;
    o.retain();  // first, in case o is held only through this value
    Value old(std::move(*this));
    head_ = o.head_;
    bits_ = o.bits_;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    Value dying(std::move(*this));  // released last: freeing it may free what `o` lived in
    head_ = o.head_;
    bits_ = o.bits_;
    o.head_ = kUnitHead;
    return *this;
  }
  ~Value() {
    if (ref() != kNoRef) release();
  }
  void swap(Value& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(bits_, o.bits_);
  }

  // ---- construction ----
  static Value integer(int64_t i) { return Value(ValueKind::Int, std::bit_cast<uint64_t>(i)); }
  static Value flt(double d) { return Value(ValueKind::Float, std::bit_cast<uint64_t>(d)); }
  static Value boolean(bool b) { return Value(ValueKind::Bool, b ? 1 : 0); }
  static Value none() { return Value(ValueKind::None, 0); }
  static Value unit() { return Value(); }
  // What an unbound variable slot holds; never the value of an expression.
  static Value unbound() { return Value(ValueKind::Unit, kNoRef, 1, 0); }
  static Value str(std::string_view text);
  static Value str_concat(std::string_view a, std::string_view b);  // one allocation
  static Value list(std::vector<Value> items);
  // A list of strs, ints, floats or bools, by its static type: never followed by the
  // cycle collector, so a module building millions of them costs the collector nothing.
  static Value plain_list(std::vector<Value> items);
  static Value map(OrderedMap table);
  static Value err(ErrVal e);
  static Value tuple(std::vector<Value> items);
  static Value named_fn(Symbol name);
  static Value zero_fn();
  static Value closure(ClosureData* c);  // takes over one reference
  static Value module(Symbol name);
  // `k` must be Py or Handle, and `h->type` set; takes over one reference.
  static Value handle(ValueKind k, SharedHandle* h);
  static Value from_obj(ValueKind k, Obj* o);  // takes over one reference

  // ---- inspection ----
  ValueKind kind() const { return static_cast<ValueKind>(head_ & 0xff); }
  bool is(ValueKind k) const { return kind() == k; }
  bool is_unbound() const { return head_ == pack(ValueKind::Unit, kNoRef, 1); }
  int64_t as_int() const {
    expect(ValueKind::Int);
    return std::bit_cast<int64_t>(bits_);
  }
  double as_float() const {
    expect(ValueKind::Float);
    return std::bit_cast<double>(bits_);
  }
  bool as_bool() const {
    expect(ValueKind::Bool);
    return bits_ != 0;
  }
  bool is_true() const { return is(ValueKind::Bool) && bits_ != 0; }
  // The payload word of a scalar, whatever its kind (for hashing and equality of keys).
  uint64_t scalar_bits() const { return bits_; }

  std::string_view str_view() const;
  StrObj& str_obj() const {
    expect(ValueKind::Str);
    return *reinterpret_cast<StrObj*>(bits_);
  }
  ListObj& list_obj() const {
    expect(ValueKind::List);
    return *reinterpret_cast<ListObj*>(bits_);
  }
  std::vector<Value>& items() const;  // List
  OrderedMap& map_table() const;      // Map
  StructObj& struct_obj() const {
    expect(ValueKind::Struct);
    return *reinterpret_cast<StructObj*>(bits_);
  }
  const ErrVal& err_val() const;
  const std::vector<Value>& tuple_items() const;
  FnKind fn_kind() const {
    expect(ValueKind::Func);
    return static_cast<FnKind>((head_ >> 16) & 0xff);
  }
  Symbol fn_name() const {
    expect(ValueKind::Func);
    return std::bit_cast<Symbol>(bits_);
  }
  ClosureData& closure_data() const {
    expect(ValueKind::Func);
    return *reinterpret_cast<ClosureData*>(bits_);
  }
  Symbol module_name() const {
    expect(ValueKind::Module);
    return std::bit_cast<Symbol>(bits_);
  }
  SharedHandle* handle_ptr() const {
    if constexpr (kCheckedValues) {
      if (ref() != kAtomic) value_kind_mismatch(ValueKind::Py, kind());
    }
    return reinterpret_cast<SharedHandle*>(bits_);
  }
  Obj* obj() const { return reinterpret_cast<Obj*>(bits_); }
  // The object's reference count (1 for scalars): lets callers mutate in place what
  // nothing else can see.
  uint32_t use_count() const;
  bool same_object(const Value& o) const { return ref() != kNoRef && bits_ == o.bits_; }
  // Whether the value refers to an object the cycle collector follows; a struct, tuple
  // or closure that holds such a value must be followed too.
  bool gc_ref() const { return ref() == kLocal && gc_tracked(obj()); }

 private:
  static constexpr uint8_t kNoRef = 0, kLocal = 1, kAtomic = 2;
  // The kind, the count's type and an extra byte share one word, so that a copy moves
  // two whole words: written field by field, a value read whole soon after (as returns
  // and slot moves do) waits for the stores to drain.
  static constexpr uint64_t pack(ValueKind k, uint8_t ref, uint8_t aux) {
    return static_cast<uint64_t>(k) | uint64_t{ref} << 8 | uint64_t{aux} << 16;
  }
  static constexpr uint64_t kUnitHead = static_cast<uint64_t>(ValueKind::Unit);  // kNoRef is 0
  uint8_t ref() const { return static_cast<uint8_t>(head_ >> 8); }
  void expect(ValueKind k) const {
    if constexpr (kCheckedValues) {
      if (kind() != k) value_kind_mismatch(k, kind());
    }
  }
  Value(ValueKind k, uint64_t bits) : head_(pack(k, kNoRef, 0)), bits_(bits) {}
  Value(ValueKind k, uint8_t ref, uint8_t aux, uint64_t bits)
      : head_(pack(k, ref, aux)), bits_(bits) {}
  void retain() const;
  void release();

  uint64_t head_;
  uint64_t bits_;
};
static_assert(sizeof(Value) == 16);

// ---- heap objects ----

struct StrObj : Obj {
  mutable int64_t chars = -1;  // character count, computed on first use
  mutable uint64_t hash = 0;   // map-key hash, computed on first use (0: not yet)
  // For a long text that is not all ASCII, built on the first index or slice past its
  // start: the byte offset of every kMarkEvery-th character, so that finding a
  // character scans at most that many. Strings never change, so it stays right.
  mutable std::unique_ptr<uint32_t[]> marks;
  size_t len;
  char data[];  // len bytes, then a NUL, in the block allocated with the object

  static constexpr size_t kMarkEvery = 64;

  explicit StrObj(size_t n) : len(n) {}
  static size_t bytes(size_t n) { return sizeof(StrObj) + n + 1; }
  std::string_view view() const { return {data, len}; }
  size_t count() const;
  // Byte offset of character `i`: `len` for i == count(), npos past that.
  size_t offset_of(size_t i) const;
};

// Empties every object the collector follows that is still alive in `heap`, releasing
// whatever cycles are left. Only for when none of its values is meant to survive (an
// interpreter's end).
void drop_cycles(Heap& heap);

struct ListObj : GcObj, Pooled {
  ListObj() { gc_track(this, GcKind::List); }
  // A list whose element type holds nothing the collector follows (str, int, float,
  // bool): it can never close a cycle, so the collector leaves it alone.
  struct Plain {};
  explicit ListObj(Plain) {}
  std::vector<Value> items;
};

// A key of a map: an Int, Str or Bool value.
struct MapKey {
  Value v;

  static std::optional<MapKey> from_value(const Value& v);
  const Value& to_value() const { return v; }
  bool operator==(const MapKey& o) const;
  uint64_t hash() const;
};

// Insertion-ordered table. Replacing a value keeps its entry's place; erasing keeps the
// order of the rest. Erased entries stay as holes until they outnumber the live ones.
class OrderedMap {
 public:
  struct Entry {
    MapKey key;  // Unit for an erased entry
    Value val;
  };

  OrderedMap() = default;
  size_t size() const { return live_; }
  Value* find(const MapKey& k);
  const Value* find(const MapKey& k) const;
  void set(MapKey k, Value v);
  bool erase(const MapKey& k);
  void reserve(size_t n);

  template <typename F>
  void each(F&& f) const {
    for (const Entry& e : entries_) {
      if (!e.key.v.is(ValueKind::Unit)) f(e.key, e.val);
    }
  }
  template <typename F>
  void each_mut(F&& f) {
    for (Entry& e : entries_) {
      if (!e.key.v.is(ValueKind::Unit)) f(e.key, e.val);
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0xffffffffu, kGone = 0xfffffffeu;
  size_t probe(const MapKey& k) const;  // slot of k in index_, or npos
  void rebuild(size_t entry_capacity);

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // open addressing over entry positions
  size_t live_ = 0;
};

struct MapObj : GcObj, Pooled {
  MapObj() { gc_track(this, GcKind::Map); }
  OrderedMap table;
};

// A struct's declared shape: its name and field names in declaration order, with the
// field types for zero values.
struct StructDef : Obj {
  Symbol name;
  std::vector<Symbol> fields;
  std::vector<TypeExpr> types;
  // Position of a field, or -1. Field reads are hot, so the positions are kept in a
  // table by symbol id, built on first use.
  int index_of(Symbol field) const {
    if (indexed_ != fields.size()) build_index();
    uint32_t id = field.id();
    return id < by_id_.size() ? by_id_[id] : -1;
  }

 private:
  void build_index() const;
  mutable std::vector<int32_t> by_id_;  // field position by symbol id, -1 for none
  mutable size_t indexed_ = SIZE_MAX;   // number of fields the table was built for
};

void drop_ref(StructDef* d);

struct StructObj : GcObj {
  Ref<StructDef> def;
  uint32_t n;
  // The n field values follow in the block allocated with the object.
  Value* fields() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* fields() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }

  StructObj(StructDef* d, uint32_t count) : def(Ref<StructDef>::share(d)), n(count) {}
  static size_t bytes(size_t count) { return sizeof(StructObj) + sizeof(Value) * count; }

  static Value make(StructDef* def, std::span<Value> fields);  // moves the fields in
  // Every field Unit, to be filled in place; `filled` when done.
  static Value make_unset(StructDef* def);
  void filled();
  static Value copy(const StructObj& s);  // one level: the fields are shared values
  // Before `v` is stored into one of the fields in place.
  void storing(const Value& v) {
    if (v.gc_ref() && !gc_tracked(this)) gc_track(this, GcKind::Struct);
  }
  Value* find(Symbol field) {
    int i = def->index_of(field);
    return i < 0 ? nullptr : &fields()[i];
  }

 private:
  alignas(Value) unsigned char storage_[];
};
// Makes the struct held in `v` unshared (copying its field table when another value
// shares it) so that its fields may be written in place; `storing` must then be told
// of each value written.
StructObj& unshare_struct(Value& v);

// The payload of an error value. Errors are immutable once made.
struct ErrVal {
  std::string msg;
  std::string pytype;
  std::string traceback;
  std::string origin;
  Value cause = Value::none();  // None, or the wrapped Err

  const ErrVal* cause_val() const;
};

struct ErrObj : Obj {
  ErrVal e;
};

struct TupleObj : GcObj {
  std::vector<Value> items;
};

// A shared, mutable holder of one variable's value; made when a closure captures it.
struct Cell : GcObj, Pooled {
  Cell() { gc_track(this, GcKind::Cell); }
  Value v;
};
void drop_ref(Cell* c);

// A function literal's closure: the literal itself (owned by the interpreter's trees,
// which outlive every value) and the captured cells of its free variables, in the order
// of the literal's frame. Followed by the collector when it captured any.
struct ClosureData : GcObj, Pooled {
  const FnLit* lit = nullptr;
  std::vector<Ref<Cell>> captured;
};

inline std::vector<Value>& Value::items() const {
  expect(ValueKind::List);
  return reinterpret_cast<ListObj*>(bits_)->items;
}
inline OrderedMap& Value::map_table() const {
  expect(ValueKind::Map);
  return reinterpret_cast<MapObj*>(bits_)->table;
}
inline const ErrVal& Value::err_val() const {
  expect(ValueKind::Err);
  return reinterpret_cast<ErrObj*>(bits_)->e;
}
inline const std::vector<Value>& Value::tuple_items() const {
  expect(ValueKind::Tuple);
  return reinterpret_cast<TupleObj*>(bits_)->items;
}
inline std::string_view Value::str_view() const {
  expect(ValueKind::Str);
  return reinterpret_cast<StrObj*>(bits_)->view();
}
inline uint32_t Value::use_count() const {
  if (ref() == kLocal) return obj()->rc;
  if (ref() == kAtomic) return handle_ptr()->rc.load(std::memory_order_relaxed);
  return 1;
}
inline void Value::retain() const {
  if (ref() == kLocal) {
    ++reinterpret_cast<Obj*>(bits_)->rc;
  } else if (ref() == kAtomic) {
    reinterpret_cast<SharedHandle*>(bits_)->rc.fetch_add(1, std::memory_order_relaxed);
  }
}

// Frees an object whose count reached zero, through the release worklist.
void release_obj(ValueKind k, Obj* o);
void release_handle(SharedHandle* h);

inline void Value::release() {
  if (ref() == kLocal) {
    Obj* o = reinterpret_cast<Obj*>(bits_);
    if (--o->rc == 0) release_obj(kind(), o);
  } else {
    release_handle(reinterpret_cast<SharedHandle*>(bits_));
  }
}

void drop_ref(StructDef* d);

// ---- display and equality ----

inline constexpr int kMaxDepth = 256;

std::string render(const Value& v);
std::string render_depth(const Value& v, int depth);
void render_into(std::string& out, const Value& v, int depth);

enum class Equality : uint8_t { False, True, TooDeep };
Equality eq_value(const Value& a, const Value& b, int depth);
Equality eq_seq(std::span<const Value> xs, std::span<const Value> ys, int depth);

// The kind's name for messages ("int", "list", ...).
std::string_view kind_name(ValueKind k);

}  // namespace kelda
