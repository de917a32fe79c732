#include "interp/heap.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <new>

namespace kelda {
namespace {

// Chunks are aligned to their size, so a block finds its chunk, and the chunk's first
// grain names the heap that owns it.
constexpr size_t kChunk = size_t{1} << 16;

struct ChunkHead {
  Heap* owner;
};
static_assert(sizeof(ChunkHead) <= Heap::kGrain);

ChunkHead* chunk_of(void* p) {
  return reinterpret_cast<ChunkHead*>(reinterpret_cast<uintptr_t>(p) & ~(kChunk - 1));
}

size_t class_of(size_t bytes) {
  return bytes == 0 ? 0 : (bytes - 1) / Heap::kGrain;
}

thread_local Heap* t_current = nullptr;

Heap& thread_heap() {
  thread_local Heap own;
  return own;
}

}  // namespace

namespace {

void empty_ring(HeapLink& r) {
  r.prev = r.next = &r;
}

// Moves every object of ring `from` to the front of ring `to`.
void splice(HeapLink& from, HeapLink& to) {
  if (from.next == &from) return;
  HeapLink* first = from.next;
  HeapLink* last = from.prev;
  last->next = to.next;
  to.next->prev = last;
  to.next = first;
  first->prev = &to;
  empty_ring(from);
}

}  // namespace

Heap::Heap() {
  empty_ring(cycles_.young);
  empty_ring(cycles_.old);
}

Heap::~Heap() {
  // Objects too large for a size class are not counted in live_ but may be on a ring.
  bool linked = cycles_.young.next != &cycles_.young || cycles_.old.next != &cycles_.old;
  if ((live_ != 0 || linked) && this != &thread_heap()) {
    // Values that outlived their interpreter: the thread's own heap takes the chunks
    // and rings over, so they can still be freed there.
    thread_heap().adopt(*this);
    return;
  }
  // The thread's own heap ending with blocks out leaves them leaked: their chunks stay
  // allocated and unreferenced, so the leak checker reports them as it would the objects.
  if (live_ != 0) return;
  for (void* c : chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(c, kChunk);
    ::operator delete (c, std::align_val_t{kChunk});
  }
}

void Heap::adopt(Heap& from) {
  for (void* c : from.chunks_) {
    ASAN_UNPOISON_MEMORY_REGION(c, sizeof(ChunkHead));
    static_cast<ChunkHead*>(c)->owner = this;
    ASAN_POISON_MEMORY_REGION(c, sizeof(ChunkHead));
    chunks_.push_back(c);
  }
  for (size_t k = 0; k < kClasses; ++k) {
    // Prepend the other list: its blocks are poisoned, so walk with care.
    FreeBlock* b = from.free_[k];
    while (b != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(b, sizeof(FreeBlock));
      FreeBlock* next = b->next;
      b->next = free_[k];
      free_[k] = b;
      ASAN_POISON_MEMORY_REGION(b, sizeof(FreeBlock));
      b = next;
    }
  }
  live_ += from.live_;
  from.chunks_.clear();
  from.live_ = 0;
  // Objects the collector follows stay linked, in the same generation of this heap.
  splice(from.cycles_.young, cycles_.young);
  splice(from.cycles_.old, cycles_.old);
}

Heap& Heap::current() {
  Heap* h = t_current;
  return h != nullptr ? *h : thread_heap();
}

Heap::Use::Use(Heap& h) : prev_(t_current) {
  t_current = &h;
}

Heap::Use::~Use() {
  t_current = prev_;
}

void* Heap::carve(size_t size) {
  if (static_cast<size_t>(end_ - bump_) < size) {
    // The old chunk's tail (under one block) is left unused.
    char* c = static_cast<char*>(::operator new (kChunk, std::align_val_t{kChunk}));
    reinterpret_cast<ChunkHead*>(c)->owner = this;
    chunks_.push_back(c);
    bump_ = c + kGrain;
    end_ = c + kChunk;
    ASAN_POISON_MEMORY_REGION(c, kChunk);
  }
  void* p = bump_;
  bump_ += size;
  return p;
}

void* Heap::alloc(size_t bytes) {
  if (bytes > kGrain * kClasses) return ::operator new(bytes);
  size_t c = class_of(bytes);
  ++live_;
  void* p;
  if (FreeBlock* b = free_[c]) {
    ASAN_UNPOISON_MEMORY_REGION(b, sizeof(FreeBlock));
    free_[c] = b->next;
    p = b;
  } else {
    p = carve((c + 1) * kGrain);
  }
  ASAN_UNPOISON_MEMORY_REGION(p, (c + 1) * kGrain);
  return p;
}

void Heap::free(void* p, size_t bytes) {
  if (bytes > kGrain * kClasses) {
    ::operator delete(p);
    return;
  }
  size_t c = class_of(bytes);
  ChunkHead* head = chunk_of(p);
  ASAN_UNPOISON_MEMORY_REGION(head, sizeof(ChunkHead));
  Heap& h = *head->owner;
  ASAN_POISON_MEMORY_REGION(head, sizeof(ChunkHead));
  --h.live_;
  auto* b = static_cast<FreeBlock*>(p);
  b->next = h.free_[c];
  h.free_[c] = b;
  ASAN_POISON_MEMORY_REGION(p, (c + 1) * kGrain);
}

}  // namespace kelda
