// The controller arena: carves from one block, takes blocks of their own
// past its room or once sealed, gives everything back when its first
// allocation (the owner's) is freed, and routes a definition's allocations
// into itself inside a scope.
#include "anim/controller_arena.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "host/base_lib.h"

namespace {

using pelm::ControllerArena;

bool Aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % ControllerArena::kAlign == 0;
}

TEST(ControllerArena, CarvesThenOverflowsThenGivesEverythingBackWithItsOwner) {
  DOLPBase::CountingAlloc parent;
  EXPECT_EQ(ControllerArena::Cost(40) % ControllerArena::kAlign, 0u);
  const size_t room =
      ControllerArena::Cost(40) + ControllerArena::Cost(1) + ControllerArena::Cost(48);
  ControllerArena* arena = ControllerArena::Create(&parent, room);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(parent.LiveBlocks(), 1u);
  EXPECT_EQ(arena->Capacity(), room);
  void* owner = arena->Alloc(40);
  void* b = arena->Alloc(1);
  void* c = arena->Alloc(48);  // the room is full
  for (void* p : {owner, b, c}) {
    EXPECT_TRUE(arena->Holds(p));
    EXPECT_TRUE(Aligned(p));
  }
  EXPECT_EQ(arena->Used(), room);
  void* outside = arena->Alloc(8);  // no room: a block of its own
  ASSERT_NE(outside, nullptr);
  EXPECT_FALSE(arena->Holds(outside));
  EXPECT_EQ(parent.LiveBlocks(), 2u);
  EXPECT_EQ(arena->Wanted(), room + ControllerArena::Cost(8));
  arena->Free(b);  // a carve: nothing goes back
  EXPECT_EQ(parent.LiveBlocks(), 2u);
  arena->Free(outside);
  EXPECT_EQ(parent.LiveBlocks(), 1u);
  // Sealed, even a size that would fit a freed carve takes its own block.
  arena->Seal();
  void* late = arena->Alloc(1);
  EXPECT_FALSE(arena->Holds(late));
  EXPECT_EQ(arena->Wanted(), room + ControllerArena::Cost(8))
      << "what comes after creation is not counted";
  arena->Free(late);
  arena->Free(owner);  // the arena is gone with it
  EXPECT_EQ(parent.LiveBlocks(), 0u);
  EXPECT_EQ(parent.LiveBytes(), 0u);
}

TEST(ControllerArena, MeasuringArenaAndFailures) {
  DOLPBase::CountingAlloc parent;
  ControllerArena* arena = ControllerArena::Create(&parent, 0);
  ASSERT_NE(arena, nullptr);
  void* owner = arena->Alloc(20);
  void* other = arena->Alloc(33);
  EXPECT_FALSE(arena->Holds(owner));
  EXPECT_EQ(arena->Wanted(), ControllerArena::Cost(20) + ControllerArena::Cost(33));
  EXPECT_EQ(parent.LiveBlocks(), 3u);
  // A parent out of memory: null, and the arena still works.
  parent.FailAt(1);
  EXPECT_EQ(arena->Alloc(8), nullptr);
  arena->Free(other);
  arena->Free(owner);
  EXPECT_EQ(parent.LiveBlocks(), 0u);
  // No block for the arena itself: null, noted, nothing taken.
  DOLPBase::TakeAllocFailure();
  parent.FailAt(1);
  EXPECT_EQ(ControllerArena::Create(&parent, 64), nullptr);
  EXPECT_TRUE(DOLPBase::TakeAllocFailure());
  EXPECT_EQ(parent.LiveBlocks(), 0u);
  // An arena nothing was taken from is discarded whole.
  parent.FailAt(0);
  ControllerArena::Discard(ControllerArena::Create(&parent, 64));
  EXPECT_EQ(parent.LiveBlocks(), 0u);
}

TEST(ControllerArena, ScopeRoutesAllocationsAndFreesOfTheRoutedAllocator) {
  // As for a controller: the arena's block comes from the definition's
  // allocator, and inside the scope what the definition makes with that
  // allocator is carved from the arena.
  DOLPBase::CountingAlloc defAlloc;
  ControllerArena* arena = ControllerArena::Create(&defAlloc, 256);
  ASSERT_NE(arena, nullptr);
  void* owner = arena->Alloc(16);
  struct Record {
    int x = 7;
  };
  Record* before = DOLPBase::NewNoted<Record>(&defAlloc);  // made outside the scope
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(defAlloc.LiveBlocks(), 2u);
  {
    DOLPBase::AllocScope scope(&defAlloc, arena);
    EXPECT_EQ(DOLPBase::RoutedAlloc(&defAlloc), arena);
    Record* inside = DOLPBase::NewNoted<Record>(&defAlloc);
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(arena->Holds(inside));
    EXPECT_EQ(inside->x, 7);
    EXPECT_EQ(defAlloc.LiveBlocks(), 2u);
    {
      // The innermost scope routing an allocator wins.
      DOLPBase::AllocScope inner(&defAlloc, &defAlloc);
      EXPECT_EQ(DOLPBase::RoutedAlloc(&defAlloc), &defAlloc);
    }
    EXPECT_EQ(DOLPBase::RoutedAlloc(&defAlloc), arena);
    DOLPBase::DestroyAndFree(&defAlloc, inside);  // a carve: stays in the block
    DOLPBase::DestroyAndFree(&defAlloc, before);  // not the arena's: to its parent
    EXPECT_EQ(defAlloc.LiveBlocks(), 1u);
  }
  EXPECT_EQ(DOLPBase::RoutedAlloc(&defAlloc), &defAlloc);
  arena->Free(owner);
  EXPECT_EQ(defAlloc.LiveBlocks(), 0u);
  EXPECT_EQ(defAlloc.LiveBytes(), 0u);
}

}  // namespace
