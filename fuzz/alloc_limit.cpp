// Allocations larger than kMaxAlloc fail with std::bad_alloc, as they would on a machine
// out of memory. The sanitizer's own operator new ends the process instead, so without
// this a program that grows a string until memory runs out could not be fuzzed, and
// the toolchain's answer to it ("out of memory") would go untested.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kMaxAlloc = size_t{256} << 20;

void* allocate(size_t n) {
  if (n > kMaxAlloc) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  if (n > kMaxAlloc) throw std::bad_alloc();
  auto align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return n > kMaxAlloc ? nullptr : std::malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return n > kMaxAlloc ? nullptr : std::malloc(n != 0 ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
