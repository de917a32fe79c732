// Small-object storage for the interpreter's heap objects. A program makes and drops
// values by the million, most of them a few dozen bytes; free lists by size class,
// kept per thread, serve them without the general allocator's bookkeeping. Blocks are
// carved from chunks that the thread owns and frees when it exits, so an object must
// be freed on the thread that made it, as interpreter values are (only Err values leave
// their thread, and they do not come from here).
#pragma once

#include <cstddef>

namespace kelda {

// A block of at least `bytes` bytes, aligned for any object.
void* pool_alloc(size_t bytes);
// Returns a block from pool_alloc, with the same `bytes`, on the same thread.
void pool_free(void* p, size_t bytes);

// Base for fixed-size objects that come from the pool through plain new and delete.
struct Pooled {
  static void* operator new(size_t bytes) { return pool_alloc(bytes); }
  static void operator delete(void* p, size_t bytes) { pool_free(p, bytes); }
};

}  // namespace kelda
