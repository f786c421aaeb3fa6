#include "anim/controller_arena.h"

#include <cstdint>
#include <new>

namespace pelm {

namespace {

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
  const size_t take = RoundUp(size);
  void* p = nullptr;
  if (!sealed_ && take <= capacity_ - used_) {
    p = room_ + used_;
    used_ += take;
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
    this->~ControllerArena();
    parent->Free(block);
  }
}

}  // namespace pelm
