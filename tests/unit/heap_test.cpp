#include "interp/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kelda {
namespace {

struct Block {
  unsigned char* p;
  size_t n;
};

// Fills blocks of every size from 1 to 300 bytes (past the largest pooled size), each
// with its own byte, and checks that no block overwrote another.
void fill_and_check(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<Block> blocks;
    for (size_t n = 1; n <= 300; ++n) {
      auto* p = static_cast<unsigned char*>(pool_alloc(n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
      std::memset(p, static_cast<int>(n & 0xff), n);
      blocks.push_back({p, n});
    }
    for (const Block& b : blocks) {
      for (size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.p[i], b.n & 0xff) << b.n;
    }
    // Free every other block first, so the next round mixes reused and fresh blocks.
    for (size_t i = 0; i < blocks.size(); i += 2) pool_free(blocks[i].p, blocks[i].n);
    for (size_t i = 1; i < blocks.size(); i += 2) pool_free(blocks[i].p, blocks[i].n);
  }
}

TEST(Heap, LiveBlocksNeverOverlap) {
  fill_and_check(3);
}

TEST(Heap, FreedBlockServesTheNextRequestOfItsClass) {
  void* a = pool_alloc(40);
  pool_free(a, 40);
  void* b = pool_alloc(33);  // the same 48-byte class
  EXPECT_EQ(a, b);
  pool_free(b, 33);
}

TEST(Heap, WorkerThreadsHaveTheirOwnBlocksAndReleaseThemAtExit) {
  // Each thread's chunks are freed when it ends; the sanitizer build reports any left.
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) workers.emplace_back([] { fill_and_check(2); });
  for (std::thread& w : workers) w.join();
  fill_and_check(1);
}

TEST(Heap, BlockGoesBackToTheHeapItCameFrom) {
  Heap a, b;
  void* p;
  {
    Heap::Use use(a);
    p = pool_alloc(40);
  }
  EXPECT_EQ(a.live(), 1u);
  {
    Heap::Use use(b);
    pool_free(p, 40);  // while another heap is current
  }
  EXPECT_EQ(a.live(), 0u);
  EXPECT_EQ(b.live(), 0u);
  Heap::Use use(a);
  void* q = pool_alloc(40);
  EXPECT_EQ(p, q);
  pool_free(q, 40);
}

TEST(Heap, EndingWithBlocksOutHandsThemToTheThreadsHeap) {
  size_t before = Heap::current().live();
  void* p;
  {
    Heap h;
    Heap::Use use(h);
    p = pool_alloc(24);
    std::memset(p, 7, 24);
  }
  EXPECT_EQ(Heap::current().live(), before + 1);
  EXPECT_EQ(static_cast<unsigned char*>(p)[23], 7);
  pool_free(p, 24);
  EXPECT_EQ(Heap::current().live(), before);
}

}  // namespace
}  // namespace kelda
