#include "anim/controller_arena.h"

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PELM_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PELM_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PELM_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define PELM_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pelm {

namespace {

// Under AddressSanitizer every carve is followed by a poisoned gap, so that
// an overrun into the next piece is caught as it would be between separate
// allocations.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRedZone = 32;
#else
constexpr size_t kRedZone = 0;
#endif

constexpr size_t RoundUp(size_t n) {
  return (n + ControllerArena::kAlign - 1) & ~(ControllerArena::kAlign - 1);
}

}  // namespace

ControllerArena* ControllerArena::Create(DOLPBase::IHSMAlloc* parent, size_t capacity) {
  const size_t head = RoundUp(sizeof(ControllerArena));
  capacity = RoundUp(capacity);
  if (parent == nullptr || capacity > SIZE_MAX - head) {
    DOLPBase::NoteAllocFailure();
    return nullptr;
  }
  // Straight from the parent: no routing may bring the arena's own block
  // back into another arena.
  auto* block = static_cast<unsigned char*>(parent->Alloc(head + capacity));
  if (block == nullptr) {
    DOLPBase::NoteAllocFailure();
    return nullptr;
  }
  return new (block) ControllerArena(parent, block + head, capacity);
}

size_t ControllerArena::Cost(size_t size) { return RoundUp(size == 0 ? 1 : size) + kRedZone; }

void ControllerArena::Discard(ControllerArena* arena) {
  if (arena == nullptr) return;
  DOLPBase::IHSMAlloc* parent = arena->parent_;
  arena->~ControllerArena();
  parent->Free(arena);
}

ControllerArena::ControllerArena(DOLPBase::IHSMAlloc* parent, unsigned char* room, size_t capacity)
    : parent_(parent), room_(room), capacity_(capacity) {}

bool ControllerArena::Holds(const void* p) const {
  const auto* b = static_cast<const unsigned char*>(p);
  return capacity_ > 0 && b >= room_ && b < room_ + capacity_;
}

void* ControllerArena::Alloc(size_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - kAlign) return nullptr;
  const size_t take = Cost(size);
  void* p = nullptr;
  if (!sealed_ && take <= capacity_ - used_) {
    p = room_ + used_;
    used_ += take;
    PELM_ARENA_POISON(room_ + used_ - kRedZone, kRedZone);
  } else {
    p = parent_->Alloc(size);
    if (p == nullptr) return nullptr;
    ++outside_;
  }
  if (!sealed_) wanted_ += take;
  if (owner_ == nullptr) owner_ = p;
  return p;
}

void ControllerArena::Free(void* p) {
  if (p == nullptr) return;
  const bool owner = p == owner_;
  if (!Holds(p)) parent_->Free(p);
  if (owner) {
    // The owner is gone, and with it everything it held: the block (the
    // arena itself at its front) goes back to the parent.
    DOLPBase::IHSMAlloc* parent = parent_;
    void* block = this;
    PELM_ARENA_UNPOISON(room_, capacity_);
    this->~ControllerArena();
    parent->Free(block);
  }
}

}  // namespace pelm
