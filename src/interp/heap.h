// The memory an interpreter's values live in. A program makes and drops values by the
// million, most of them a few dozen bytes; a Heap serves them from free lists by size
// class, carved from chunks it owns. Each interpreter has its own heap, made current on
// its thread while it works, so ending one interpreter touches nothing of another's.
// A thread also has a heap of its own for values made outside any interpreter.
//
// A block always goes back to the heap it came from (its chunk records the owner), so
// a value may outlive the interpreter that made it as long as it stays on that thread;
// a heap that ends with blocks still out hands its chunks to the thread's own heap.
//
// The heap also keeps the rings of the objects through which values can form reference
// cycles (lists, maps, cells, and the structs, tuples and closures that hold such
// objects), in two generations, with the counts that decide when the cycle collector
// runs (value.h), and so that what is left of them can be emptied when an interpreter
// ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelda {

struct HeapLink {
  HeapLink* prev;
  HeapLink* next;
};

class Heap {
 public:
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // The heap new blocks come from on this thread: the innermost one in Use, else the
  // thread's own.
  static Heap& current();
  // Makes a heap current on this thread for the lifetime of the guard.
  class Use {
   public:
    explicit Use(Heap& h);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Heap* prev_;
  };

  // A block of at least `bytes` bytes, aligned for any object.
  void* alloc(size_t bytes);
  // Returns a block from alloc, with the same `bytes`, to the heap it came from.
  static void free(void* p, size_t bytes);

  size_t live() const { return live_; }

  // The cycle collector's state for the objects made in this heap: the sentinels of its
  // two rings (objects made since the last collection, and those that survived one) and
  // its counts. Only the collector (value.cpp) reads and writes them.
  struct Cycles {
    HeapLink young;
    HeapLink old;
    uint32_t made = 0;         // objects tracked since the last collection
    bool busy = false;         // a collection is running
    size_t promoted_work = 0;  // size of what became old since the last full collection
    size_t full_work = 0;      // size of what survived the last full collection
    size_t collections = 0;
    size_t full_collections = 0;
    size_t freed = 0;  // objects freed by the collector
  };
  Cycles& cycles() { return cycles_; }

  static constexpr size_t kGrain = 16;    // size classes step by this, also the alignment
  static constexpr size_t kClasses = 16;  // so blocks up to 256 bytes come from a heap

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  void* carve(size_t size);
  void adopt(Heap& from);

  FreeBlock* free_[kClasses] = {};
  char* bump_ = nullptr;  // unused rest of the newest chunk
  char* end_ = nullptr;
  std::vector<void*> chunks_;
  size_t live_ = 0;  // blocks handed out and not yet returned
  Cycles cycles_;
};

// Blocks of the current heap, for objects made with plain new and delete.
inline void* pool_alloc(size_t bytes) {
  return Heap::current().alloc(bytes);
}
inline void pool_free(void* p, size_t bytes) {
  Heap::free(p, bytes);
}

// Base for fixed-size objects that come from the current heap through new and delete.
struct Pooled {
  static void* operator new(size_t bytes) { return pool_alloc(bytes); }
  static void operator delete(void* p, size_t bytes) { pool_free(p, bytes); }
};

}  // namespace kelda
