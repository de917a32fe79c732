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
// The heap also keeps the ring of container objects (lists, maps, cells) through which
// values can form cycles, so that what is left of them can be emptied when an
// interpreter ends.
#pragma once

#include <cstddef>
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

  // The ring's sentinel; container objects link in after it.
  HeapLink& ring() { return ring_; }
  size_t live() const { return live_; }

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
  HeapLink ring_;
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
