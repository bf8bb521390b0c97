/*
 * Replaces the global allocation operators so that each request through operator new raises one
 * atomic counter, which AllocationCount reads. Throwing and nothrow forms share two helpers, and
 * the throwing ones pass the result through OrThrow. A ThreadSanitizer build takes the other
 * branch and gets stubs. The difference between two reads is the number of allocations in between,
 * which means something only while AllocationCounting returns true.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through the macro tested below; the
// nested #if keeps __has_feature away from compilers that do not know it.
#define TAVRO_ALLOCATIONS_NOT_COUNTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAVRO_ALLOCATIONS_NOT_COUNTED 1
#endif

#if !defined(TAVRO_ALLOCATIONS_NOT_COUNTED)
namespace {

// Constant initialisation makes the counter usable for allocations in static constructors. Relaxed
// order suffices because only the total matters.
std::atomic<size_t> g_allocations{0};

void* Allocate(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which OrThrow would turn into bad_alloc.
  return malloc(size > 0 ? size : 1);
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t a = static_cast<size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128, and a size of 0
  // becomes one full alignment unit.
  const size_t rounded = (size + a - 1) / a * a;
  return aligned_alloc(a, rounded > 0 ? rounded : a);
}

void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace TavroRTC {
namespace test {

size_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
bool AllocationCounting() { return true; }

}  // namespace test
}  // namespace TavroRTC

void* operator new(size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](size_t size) { return OrThrow(Allocate(size)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t a) { return OrThrow(AllocateAligned(size, a)); }
void* operator new[](size_t size, std::align_val_t a) { return OrThrow(AllocateAligned(size, a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}

// free takes memory from malloc and aligned_alloc alike, so sized, aligned and nothrow deletes
// need no distinction.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

#else  // TAVRO_ALLOCATIONS_NOT_COUNTED

namespace TavroRTC {
namespace test {

size_t AllocationCount() { return 0; }
bool AllocationCounting() { return false; }

}  // namespace test
}  // namespace TavroRTC

#endif  // TAVRO_ALLOCATIONS_NOT_COUNTED
