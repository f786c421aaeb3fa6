// A standard-container allocator over the framework's IHSMAlloc, for the
// tables a controller keeps (the pose pool's, the node states' input
// tables): their storage then comes from the controller's allocator, its
// arena when it has one, instead of the global heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "host/base_lib.h"

namespace pelm {

// A null allocator stands for the framework's default heap. Assigning a
// container (by move) or swapping it takes the other's allocator along, so
// an owner choosing its allocator late assigns an empty container made
// with it. Allocation failure is noted (so a creation meeting it fails as
// a whole) and throws std::bad_alloc, as the global heap's would.
template <class T>
class HostAllocator {
 public:
  using value_type = T;

  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  HostAllocator() noexcept = default;
  explicit HostAllocator(DOLPBase::IHSMAlloc* alloc) noexcept : alloc_(alloc) {}
  template <class U>
  HostAllocator(const HostAllocator<U>& other) noexcept : alloc_(other.alloc()) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = Get()->Alloc(n * sizeof(T));
    if (p == nullptr) {
      DOLPBase::NoteAllocFailure();
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { Get()->Free(p); }

  DOLPBase::IHSMAlloc* alloc() const noexcept { return alloc_; }
  template <class U>
  bool operator==(const HostAllocator<U>& o) const noexcept {
    return alloc_ == o.alloc();
  }
  template <class U>
  bool operator!=(const HostAllocator<U>& o) const noexcept {
    return alloc_ != o.alloc();
  }

 private:
  DOLPBase::IHSMAlloc* Get() const {
    return alloc_ != nullptr ? alloc_ : DOLPBase::GetDefaultAlloc();
  }
  DOLPBase::IHSMAlloc* alloc_ = nullptr;
};

// A vector whose storage comes from an IHSMAlloc.
template <class T>
using HostVector = std::vector<T, HostAllocator<T>>;

}  // namespace pelm
