/*
 * Hands out pose buffers and root-motion records by counting up through vectors that grow on
 * demand and are rewound each frame. Root-motion records are found again through slots stamped
 * with the frame number, so advancing that number forgets them all without clearing anything.
 * Persistent buffers live apart from this cycle: they are taken and returned explicitly through a
 * list of free indices.
 */
#include "pose/pose_pool.h"

#include <climits>
#include <cstring>
#include <new>

namespace pelm {

namespace {

void SetIdentity(TrajectoryDelta* d) {
  d->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  d->position = KVec3{0.0f, 0.0f, 0.0f};
}

}  // namespace

PosePool::~PosePool() {
  for (BoneData* b : persistentBuffers) DOLPBase::FreeArray(Alloc(), b);
  for (BoneData* b : frameBuffers) DOLPBase::FreeArray(Alloc(), b);
  for (TrajectoryDelta* d : deltas) DOLPBase::DestroyAndFree(Alloc(), d);
}

void PosePool::SetAllocator(DOLPBase::IHSMAlloc* alloc) {
  // Memory must go back to the allocator it came from, so a change is ignored once anything has
  // been allocated.
  if (persistentBuffers.empty() && frameBuffers.empty() && deltas.empty()) alloc_ = alloc;
}

DOLPBase::IHSMAlloc* PosePool::Alloc() const {
  return alloc_ != nullptr ? alloc_ : DOLPBase::GetDefaultAlloc();
}

// A buffer of `count` records with every byte zero, or null when out of
// memory (noted).
BoneData* PosePool::NewZeroedBuffer(uint32_t count) const {
  BoneData* buffer = DOLPBase::NewArrayNoted<BoneData>(Alloc(), count);
  if (buffer != nullptr && count > 0) {
    std::memset(static_cast<void*>(buffer), 0, sizeof(BoneData) * count);
  }
  return buffer;
}

void PosePool::SetBoneCount(uint32_t count) {
  boneCount = count;
  // Compares with the size the buffers were made for, not the last count: after 80 bones, going to
  // 50 and back to 80 drops nothing. Persistent buffers are left alone here and checked when next
  // taken.
  if (count <= frameBufferRecords) return;
  // The existing buffers are too short for the new skeleton: recreate them
  // on demand at the new size rather than hand out short buffers.
  for (BoneData* b : frameBuffers) DOLPBase::FreeArray(Alloc(), b);
  frameBuffers.clear();
  frameBufferRecords = count;
  // Indices given out earlier in the frame named the dropped buffers, so numbering starts over.
  nextPose = 0;
}

void PosePool::ResetFrame() {
  nextPose = 0;
  nextDelta = 0;
  ++frame;
}

void PosePool::ResetFrame(uint32_t firstPose) {
  ResetFrame();
  const uint32_t count = static_cast<uint32_t>(frameBuffers.size());
  // AcquirePose creates a buffer only when nextPose equals the vector's size; a larger start would
  // skip that test and return indices without a buffer.
  nextPose = firstPose < count ? firstPose : count;
}

int PosePool::AcquirePose() {
  if (nextPose >= static_cast<uint32_t>(INT_MAX)) return -1;
  if (nextPose == frameBuffers.size()) {
    BoneData* buffer = NewZeroedBuffer(frameBufferRecords);
    if (buffer == nullptr) return -1;
    frameBuffers.push_back(buffer);
  }
  return static_cast<int>(nextPose++);
}

BoneData* PosePool::GetPose(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) return nullptr;
  return frameBuffers[static_cast<size_t>(index)];
}

void PosePool::AcquireTrajectoryDelta(int key, TrajectoryDelta** out) {
  if (out == nullptr) return;
  if (key < -1 || key > kMaxDeltaKey || nextDelta == UINT32_MAX) {
    // All such requests share this one record, so each resets what the previous one left in it.
    SetIdentity(&scratchDelta);
    *out = &scratchDelta;
    return;
  }
  if (nextDelta == deltas.size()) {
    TrajectoryDelta* d = DOLPBase::NewNoted<TrajectoryDelta>(Alloc());
    if (d == nullptr) {
      SetIdentity(&scratchDelta);
      *out = &scratchDelta;
      return;
    }
    deltas.push_back(d);
  }
  // Shifted by one so that key -1 lands in slot 0 and key 0 in slot 1.
  const size_t slot = static_cast<size_t>(key + 1);
  // Slots added here carry frame 0, which never matches a live frame because counting starts at 1.
  if (slot >= deltaSlots.size()) deltaSlots.resize(slot + 1);
  deltaSlots[slot].frame = frame;
  deltaSlots[slot].delta = nextDelta;
  TrajectoryDelta* d = deltas[nextDelta];
  SetIdentity(d);
  *out = d;
  ++nextDelta;
}

TrajectoryDelta* PosePool::FindTrajectoryDelta(int key) const {
  if (key < -1) return nullptr;
  const size_t slot = static_cast<size_t>(key) + 1;
  if (slot >= deltaSlots.size()) return nullptr;
  const DeltaSlot& s = deltaSlots[slot];
  // A slot filed in an earlier frame may point at a record since reused for another key, so its
  // stamp has to match.
  if (s.frame != frame || s.delta >= deltas.size()) return nullptr;
  return deltas[s.delta];
}

BoneData* PosePool::TakePersistentBuffer() {
  if (!freePersistent.empty()) {
    const size_t index = freePersistent.back();
    if (persistentRecords[index] < boneCount) {
      // Freed under a smaller skeleton: replace it with one that fits.
      BoneData* bigger = NewZeroedBuffer(boneCount);
      // The index has not been popped yet, so on failure the old buffer stays owned and free for a
      // later attempt.
      if (bigger == nullptr) return nullptr;
      DOLPBase::FreeArray(Alloc(), persistentBuffers[index]);
      // Replacing in place keeps the other indices in freePersistent valid.
      persistentBuffers[index] = bigger;
      persistentRecords[index] = boneCount;
    }
    freePersistent.pop_back();
    return persistentBuffers[index];
  }
  BoneData* buffer = NewZeroedBuffer(boneCount);
  if (buffer == nullptr) return nullptr;
  persistentBuffers.push_back(buffer);
  // persistentRecords runs parallel to persistentBuffers, so both must grow together.
  persistentRecords.push_back(boneCount);
  return buffer;
}

void PosePool::ReturnPersistentBuffer(BoneData* buffer) {
  if (buffer == nullptr) return;
  for (size_t i = 0; i < persistentBuffers.size(); ++i) {
    if (persistentBuffers[i] != buffer) continue;
    for (size_t f : freePersistent) {
      if (f == i) return;  // already free: a second return must not hand it out twice
    }
    freePersistent.push_back(i);
    return;
  }
}

}  // namespace pelm
