#include "interp/pool.h"

#include <sanitizer/asan_interface.h>

#include <new>
#include <vector>

namespace kelda {
namespace {

constexpr size_t kGrain = 16;    // size classes step by this, which is also the alignment
constexpr size_t kClasses = 16;  // so blocks up to 256 bytes come from the pool
constexpr size_t kChunk = 1 << 16;

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  FreeBlock* free[kClasses] = {};
  char* bump = nullptr;  // unused rest of the newest chunk
  char* end = nullptr;
  std::vector<void*> chunks;
  size_t live = 0;  // blocks handed out and not yet returned

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Blocks still out at thread exit are leaked objects: their chunks stay allocated
    // and unreferenced, so that the leak checker reports them as it would the objects.
    if (live != 0) return;
    for (void* c : chunks) {
      ASAN_UNPOISON_MEMORY_REGION(c, kChunk);
      ::operator delete(c);
    }
  }

  void* carve(size_t size) {
    if (static_cast<size_t>(end - bump) < size) {
      // The old chunk's tail (under one block) is left unused.
      bump = static_cast<char*>(::operator new(kChunk));
      end = bump + kChunk;
      chunks.push_back(bump);
      ASAN_POISON_MEMORY_REGION(bump, kChunk);
    }
    void* p = bump;
    bump += size;
    return p;
  }
};

thread_local Pool t_pool;

}  // namespace

void* pool_alloc(size_t bytes) {
  if (bytes > kGrain * kClasses) return ::operator new(bytes);
  size_t c = bytes == 0 ? 0 : (bytes - 1) / kGrain;
  Pool& pool = t_pool;
  ++pool.live;
  void* p;
  if (FreeBlock* b = pool.free[c]) {
    ASAN_UNPOISON_MEMORY_REGION(b, sizeof(FreeBlock));
    pool.free[c] = b->next;
    p = b;
  } else {
    p = pool.carve((c + 1) * kGrain);
  }
  ASAN_UNPOISON_MEMORY_REGION(p, (c + 1) * kGrain);
  return p;
}

void pool_free(void* p, size_t bytes) {
  if (bytes > kGrain * kClasses) {
    ::operator delete(p);
    return;
  }
  size_t c = bytes == 0 ? 0 : (bytes - 1) / kGrain;
  Pool& pool = t_pool;
  --pool.live;
  auto* b = static_cast<FreeBlock*>(p);
  b->next = pool.free[c];
  pool.free[c] = b;
  ASAN_POISON_MEMORY_REGION(p, (c + 1) * kGrain);
}

}  // namespace kelda
