// A controller's memory in one block: the controller object, its graph and
// node states with their input tables, the pose pool's block and the
// cross-fades' pose arrays are carved one after another from a block taken
// from the host's allocator when the controller is made, so that a
// controller is one contiguous piece of memory instead of dozens of heap
// blocks scattered among other controllers' (which a recreated controller
// would otherwise get, in the holes its predecessors left).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/base_lib.h"
#include "host/export.h"

namespace pelm {

class ANIMCTRL_EXPORT ControllerArena final : public DOLPBase::IHSMAlloc {
 public:
  // Every carve starts on this boundary (what IHSMAlloc promises).
  static constexpr size_t kAlign = 16;

  // An arena with room for `capacity` bytes of carves, itself at the front
  // of one block from `parent`; null (noted) when the block cannot be had.
  // Capacity 0 makes a measuring arena: everything goes to `parent` one
  // block at a time, and Wanted() says how big a block would have held it.
  static ControllerArena* Create(DOLPBase::IHSMAlloc* parent, size_t capacity);
  // Gives back an arena from which nothing was allocated (its owner could
  // not be made).
  static void Discard(ControllerArena* arena);

  // Carves `size` bytes while unsealed and there is room; otherwise takes a
  // block of its own from the parent. The first allocation is the owner's
  // (the controller object): freeing it gives every block back, the
  // arena's own included, so the arena lives exactly as long as that.
  void* Alloc(size_t size) override;
  // Nothing for a carve (its room comes back with the arena), the parent's
  // Free for anything else.
  void Free(void* p) override;

  // From now on every allocation takes a block from the parent: the carves
  // are what creation made, and what comes and goes later does not eat up
  // the room.
  void Seal() { sealed_ = true; }

  // The room an allocation of `size` bytes takes: rounded up to kAlign
  // (and, under AddressSanitizer, followed by a poisoned gap).
  static size_t Cost(size_t size);

  // Room every allocation asked for so far took (Cost), carved or not:
  // the capacity that would have held them all.
  size_t Wanted() const { return wanted_; }
  size_t Capacity() const { return capacity_; }
  size_t Used() const { return used_; }
  // Allocations that took a block of their own from the parent.
  size_t OutsideAllocs() const { return outside_; }
  DOLPBase::IHSMAlloc* GetParent() const { return parent_; }
  // Whether `p` lies in the arena's room.
  bool Holds(const void* p) const;

 private:
  ControllerArena(DOLPBase::IHSMAlloc* parent, unsigned char* room, size_t capacity);
  ~ControllerArena() override = default;

  DOLPBase::IHSMAlloc* parent_;
  unsigned char* room_;
  size_t capacity_;
  size_t used_ = 0;
  size_t wanted_ = 0;
  size_t outside_ = 0;
  void* owner_ = nullptr;
  bool sealed_ = false;
};

}  // namespace pelm
