// Replaces the global operator new and delete of the benchmark binary with
// counting ones, so that a case can report the allocations made per update
// and the heap a controller holds. Counts are kept per thread (calls) and
// process-wide (live bytes, from malloc_usable_size).
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/bench_support.h"

namespace {

// Only the owning thread touches these two counters, so they need no atomics. They never go down
// on a free: the difference between two reads is the number of calls made in between.
thread_local uint64_t tNewCount = 0;
thread_local uint64_t tLibAllocCount = 0;
// Process-wide because a block may be freed on another thread than the one that allocated it.
// Relaxed order is enough, since no other data is published through these totals.
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gLiveBlocks{0};

// Shared by every operator new below. Returns null on failure and then leaves all counters
// untouched.
void* CountedAlloc(size_t size, size_t align) {
  // malloc(0) may return null, which CountedAllocOrDie would take for running out of memory.
  if (size == 0) size = 1;
  void* p = nullptr;
  // malloc already aligns for max_align_t, so an align of 0 from the plain forms lands here. Both
  // branches yield blocks that std::free accepts, so CountedFree need not know the alignment.
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, align, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) return nullptr;
  ++tNewCount;
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  // The usable size can exceed the request. CountedFree asks the same function, so what is added
  // here is exactly what is taken off later.
  gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

// Ends the process where the standard operator would throw std::bad_alloc, so the throwing forms
// never return null.
void* CountedAllocOrDie(size_t size, size_t align) {
  void* p = CountedAlloc(size, align);
  if (p == nullptr) {
    std::fputs("animctrl_bench: out of memory\n", stderr);
    std::abort();
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  // The size must be read before std::free, while the block is still valid.
  gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return CountedAllocOrDie(size, 0); }
void* operator new[](size_t size) { return CountedAllocOrDie(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, 0); }
void* operator new(size_t size, std::align_val_t a) {
  return CountedAllocOrDie(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a) {
  return CountedAllocOrDie(size, static_cast<size_t>(a));
}
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(size, static_cast<size_t>(a));
}
// Every form of delete ends in CountedFree, whichever form of new made the block. The size and
// alignment arguments are ignored, because malloc_usable_size supplies the amount to subtract.
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  CountedFree(p);
}

namespace animbench {

uint64_t ThreadNewCount() { return tNewCount; }

uint64_t ThreadLibAllocCount() { return tLibAllocCount; }

int64_t LiveNewBytes() { return gLiveBytes.load(std::memory_order_relaxed); }

int64_t LiveNewBlocks() { return gLiveBlocks.load(std::memory_order_relaxed); }

namespace {
// Each block carries a 16-byte header holding its size; the payload stays
// 16-byte aligned as IHSMAlloc requires.
constexpr size_t kHeader = 16;
}  // namespace

// A request of 100 bytes takes 116 from malloc, adds 100 to live_ and returns the address 16 bytes
// in. It calls malloc directly and not operator new, so adding ThreadNewCount and
// ThreadLibAllocCount counts no block twice.
void* AtomicCountingAlloc::Alloc(size_t size) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof(size));
  allocs_.fetch_add(1, std::memory_order_relaxed);
  ++tLibAllocCount;
  live_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  blocks_.fetch_add(1, std::memory_order_relaxed);
  return base + kHeader;
}

// Accepts only null or pointers from Alloc, since it steps back 16 bytes to find the size stored
// there.
void AtomicCountingAlloc::Free(void* p) {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  size_t size = 0;
  std::memcpy(&size, base, sizeof(size));
  live_.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  blocks_.fetch_sub(1, std::memory_order_relaxed);
  std::free(base);
}

}  // namespace animbench
