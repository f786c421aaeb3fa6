#include "pose/pose_pool.h"

#include <climits>
#include <cstring>
#include <new>

#include "host/clip_mgr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PELM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PELM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PELM_POISON(p, n) ((void)(p), (void)(n))
#define PELM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pelm {

namespace {

// Under AddressSanitizer every piece carved from the reserved block is
// followed by a poisoned gap, so that an overrun into the next piece is
// caught as it would be between separate allocations.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRedZone = 64;
#else
constexpr size_t kRedZone = 0;
#endif

// Bytes of a piece of `bytes`, rounded up to 16 and followed by the red zone.
size_t Piece(size_t bytes) { return ((bytes + 15) / 16) * 16 + kRedZone; }

// Appends `value`; false, leaving `v` as it was, when its storage cannot
// grow (the pool's allocator is out of memory).
template <class V, class T>
bool TryPush(V* v, const T& value) {
  try {
    v->push_back(value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void SetIdentity(TrajectoryDelta* d) {
  d->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  d->position = KVec3{0.0f, 0.0f, 0.0f};
}

}  // namespace

PosePool::~PosePool() {
  for (BoneData* b : persistentBuffers) FreeBuffer(b);
  for (FrameBuffer& b : frameBuffers) FreeBuffer(b.records);
  for (TrajectoryDelta* d : deltas) FreeDelta(d);
  if (reserved_.block != nullptr) {
    PELM_UNPOISON(reserved_.block, reserved_.bytes);
    Alloc()->Free(reserved_.block);
  }
}

void PosePool::SetAllocator(DOLPBase::IHSMAlloc* alloc) {
  // The tables' storage comes from the allocator too: taken only while no
  // table holds any.
  if (persistentBuffers.capacity() == 0 && persistentRecords.capacity() == 0 &&
      freePersistent.capacity() == 0 && frameBuffers.capacity() == 0 && deltas.capacity() == 0 &&
      deltaSlots.capacity() == 0 && reserved_.block == nullptr) {
    alloc_ = alloc;
    persistentBuffers = HostVector<BoneData*>(HostAllocator<BoneData*>(alloc));
    persistentRecords = HostVector<uint32_t>(HostAllocator<uint32_t>(alloc));
    freePersistent = HostVector<size_t>(HostAllocator<size_t>(alloc));
    frameBuffers = HostVector<FrameBuffer>(HostAllocator<FrameBuffer>(alloc));
    deltas = HostVector<TrajectoryDelta*>(HostAllocator<TrajectoryDelta*>(alloc));
    deltaSlots = HostVector<DeltaSlot>(HostAllocator<DeltaSlot>(alloc));
  }
}

bool PosePool::Reserve(uint32_t framePoses, uint32_t persistent, uint32_t deltaRecords) {
  if (reserved_.block != nullptr || !persistentBuffers.empty() || !frameBuffers.empty() ||
      !deltas.empty()) {
    return true;
  }
  const size_t persistentBytes = Piece(sizeof(BoneData) * boneCount) * persistent;
  const size_t frameBytes = Piece(sizeof(BoneData) * frameBufferRecords) * framePoses;
  const size_t deltaBytes = Piece(sizeof(TrajectoryDelta) * deltaRecords);
  const size_t bytes = persistentBytes + frameBytes + deltaBytes;
  if (bytes == 0) return true;
  // The tables' own storage first, so that growing into the reserve
  // allocates nothing either.
  try {
    persistentBuffers.reserve(persistent);
    persistentRecords.reserve(persistent);
    freePersistent.reserve(persistent);
    frameBuffers.reserve(framePoses);
    deltas.reserve(deltaRecords);
    deltaSlots.reserve(static_cast<size_t>(framePoses) + 1);
  } catch (const std::bad_alloc&) {
    return false;  // noted by the allocator
  }
  void* block = DOLPBase::AllocNoted(Alloc(), bytes);
  if (block == nullptr) return false;
  // Zero-filled, as buffers made on demand are.
  std::memset(block, 0, bytes);
  auto* at = static_cast<unsigned char*>(block);
  reserved_.block = block;
  reserved_.bytes = bytes;
  reserved_.persistent = reinterpret_cast<BoneData*>(at);
  reserved_.persistentLeft = persistent;
  reserved_.persistentRecords = boneCount;
  reserved_.frames = reinterpret_cast<BoneData*>(at + persistentBytes);
  reserved_.framesLeft = framePoses;
  reserved_.deltas = reinterpret_cast<TrajectoryDelta*>(at + persistentBytes + frameBytes);
  reserved_.deltasLeft = deltaRecords;
  for (uint32_t i = 0; i < deltaRecords; ++i) new (reserved_.deltas + i) TrajectoryDelta();
  if (kRedZone > 0) {
    // Poison the gaps after every piece.
    const size_t p = Piece(sizeof(BoneData) * boneCount);
    for (uint32_t i = 0; i < persistent; ++i) PELM_POISON(at + (i + 1) * p - kRedZone, kRedZone);
    const size_t f = Piece(sizeof(BoneData) * frameBufferRecords);
    for (uint32_t i = 0; i < framePoses; ++i) {
      PELM_POISON(at + persistentBytes + (i + 1) * f - kRedZone, kRedZone);
    }
    PELM_POISON(at + bytes - kRedZone, kRedZone);
  }
  return true;
}

bool PosePool::InBlock(const void* p) const {
  const auto* b = static_cast<const unsigned char*>(reserved_.block);
  const auto* q = static_cast<const unsigned char*>(p);
  return b != nullptr && q >= b && q < b + reserved_.bytes;
}

void PosePool::FreeBuffer(BoneData* buffer) const {
  if (!InBlock(buffer)) DOLPBase::FreeArray(Alloc(), buffer);
}

void PosePool::FreeDelta(TrajectoryDelta* delta) const {
  if (!InBlock(delta)) DOLPBase::DestroyAndFree(Alloc(), delta);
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
  if (count <= frameBufferRecords) return;
  // The existing buffers are too short for the new skeleton: recreate them
  // on demand at the new size rather than hand out short buffers.
  for (FrameBuffer& b : frameBuffers) FreeBuffer(b.records);
  frameBuffers.clear();
  reserved_.framesLeft = 0;  // reserved at the old size
  frameBufferRecords = count;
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

int PosePool::AcquireNewPose() {
  if (nextPose >= static_cast<uint32_t>(INT_MAX)) return -1;
  if (nextPose == frameBuffers.size()) {
    BoneData* buffer = nullptr;
    if (reserved_.framesLeft > 0) {
      // The next reserved buffer: still zero-filled, as it has never been
      // handed out.
      buffer = reinterpret_cast<BoneData*>(reinterpret_cast<unsigned char*>(reserved_.frames) +
                                           Piece(sizeof(BoneData) * frameBufferRecords) *
                                               frameBuffers.size());
      --reserved_.framesLeft;
    } else {
      buffer = NewZeroedBuffer(frameBufferRecords);
    }
    if (buffer == nullptr) return -1;
    FrameBuffer added;
    added.records = buffer;
    if (!TryPush(&frameBuffers, added)) {
      if (InBlock(buffer)) {
        ++reserved_.framesLeft;
      } else {
        FreeBuffer(buffer);
      }
      return -1;
    }
  } else {
    frameBuffers[nextPose].deferred.kind = DeferredPose::Kind::kNone;
  }
  return static_cast<int>(nextPose++);
}

BoneData* PosePool::GetPose(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) return nullptr;
  FrameBuffer& b = frameBuffers[static_cast<size_t>(index)];
  if (b.deferred.kind != DeferredPose::Kind::kNone) {
    WriteDeferredPose(b.deferred, b.records);
    b.deferred.kind = DeferredPose::Kind::kNone;
  }
  return b.records;
}

void PosePool::Defer(int index, const DeferredPose& pose) {
  if (index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) return;
  frameBuffers[static_cast<size_t>(index)].deferred = pose;
}

const DeferredPose* PosePool::FindDeferred(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) return nullptr;
  const DeferredPose& d = frameBuffers[static_cast<size_t>(index)].deferred;
  return d.kind != DeferredPose::Kind::kNone ? &d : nullptr;
}

bool PosePool::CopyPose(int index, BoneData* out, int count) const {
  if (out == nullptr || index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) {
    return false;
  }
  const FrameBuffer& b = frameBuffers[static_cast<size_t>(index)];
  if (b.deferred.kind != DeferredPose::Kind::kNone && b.deferred.bones == count &&
      out != b.records) {
    WriteDeferredPose(b.deferred, out);
    return true;
  }
  const BoneData* pose = GetPose(index);
  if (count > 0 && out != pose) {
    std::memmove(out, pose, sizeof(BoneData) * static_cast<size_t>(count));
  }
  return true;
}

void PosePool::WriteDeferred() {
  for (size_t i = 0; i < frameBuffers.size(); ++i) GetPose(static_cast<int>(i));
}

bool PosePool::DeferBlend(int a, int b, int bones, float w, int out) {
  const size_t count = frameBuffers.size();
  if (a < 0 || b < 0 || out < 0 || static_cast<size_t>(a) >= count ||
      static_cast<size_t>(b) >= count || static_cast<size_t>(out) >= count) {
    return false;
  }
  const DeferredPose& da = frameBuffers[static_cast<size_t>(a)].deferred;
  const DeferredPose& db = frameBuffers[static_cast<size_t>(b)].deferred;
  if (!CanDeferBlend(da, db, bones, w)) return false;  // kNone is no sample either
  // Filed field by field: `out` may be neither input, but the inputs are
  // read before anything is written all the same.
  const KeySample sa = da.a;
  const KeySample sb = db.a;
  DeferredPose& blend = frameBuffers[static_cast<size_t>(out)].deferred;
  blend.mask = da.mask;
  blend.kind = DeferredPose::Kind::kBlend;
  blend.bones = bones;
  blend.a = sa;
  blend.b = sb;
  blend.weight = w;
  return true;
}

bool PosePool::DeferClipSample(int index, const IClip& clip, float seconds,
                               const std::vector<bool>& mask, int bones) {
  if (index < 0 || static_cast<size_t>(index) >= frameBuffers.size()) return false;
  DeferredPose& d = frameBuffers[static_cast<size_t>(index)].deferred;
  // The key poses go straight into the record (what the clip leaves
  // unwritten stays as a fresh KeySample has it).
  d.a = KeySample{};
  clip.GetKeyPoses(seconds, &d.a.keyA, &d.a.keyB, &d.a.keys, &d.a.fraction);
  d.kind = DeferredPose::Kind::kSample;
  d.bones = bones;
  d.mask = &mask;
  return true;
}

void PosePool::AcquireNewTrajectoryDelta(int key, TrajectoryDelta** out) {
  if (out == nullptr) return;
  if (key < -1 || key > kMaxDeltaKey || nextDelta == UINT32_MAX) {
    SetIdentity(&scratchDelta);
    *out = &scratchDelta;
    return;
  }
  if (nextDelta == deltas.size()) {
    TrajectoryDelta* d = nullptr;
    if (reserved_.deltasLeft > 0) {
      d = reserved_.deltas + deltas.size();
      --reserved_.deltasLeft;
    } else {
      d = DOLPBase::NewNoted<TrajectoryDelta>(Alloc());
    }
    if (d != nullptr && !TryPush(&deltas, d)) {
      if (InBlock(d)) {
        ++reserved_.deltasLeft;
      } else {
        FreeDelta(d);
      }
      d = nullptr;
    }
    if (d == nullptr) {
      SetIdentity(&scratchDelta);
      *out = &scratchDelta;
      return;
    }
  }
  const size_t slot = static_cast<size_t>(key + 1);
  if (slot >= deltaSlots.size()) {
    try {
      deltaSlots.resize(slot + 1);
    } catch (const std::bad_alloc&) {
      // No slot to file it under: a record no key finds.
      SetIdentity(&scratchDelta);
      *out = &scratchDelta;
      return;
    }
  }
  deltaSlots[slot].frame = frame;
  deltaSlots[slot].delta = nextDelta;
  TrajectoryDelta* d = deltas[nextDelta];
  SetIdentity(d);
  *out = d;
  ++nextDelta;
}

BoneData* PosePool::TakePersistentBuffer() {
  if (!freePersistent.empty()) {
    const size_t index = freePersistent.back();
    if (persistentRecords[index] < boneCount) {
      // Freed under a smaller skeleton: replace it with one that fits.
      BoneData* bigger = NewZeroedBuffer(boneCount);
      if (bigger == nullptr) return nullptr;
      FreeBuffer(persistentBuffers[index]);
      persistentBuffers[index] = bigger;
      persistentRecords[index] = boneCount;
    }
    freePersistent.pop_back();
    return persistentBuffers[index];
  }
  BoneData* buffer = nullptr;
  const bool fromReserve = reserved_.persistentLeft > 0 && reserved_.persistentRecords >= boneCount;
  if (fromReserve) {
    // Reserved buffers are handed out in order and never written before.
    buffer = reinterpret_cast<BoneData*>(reinterpret_cast<unsigned char*>(reserved_.persistent) +
                                         Piece(sizeof(BoneData) * reserved_.persistentRecords) *
                                             reserved_.persistentUsed);
  } else {
    buffer = NewZeroedBuffer(boneCount);
  }
  if (buffer == nullptr) return nullptr;
  if (!TryPush(&persistentBuffers, buffer)) {
    if (!fromReserve) FreeBuffer(buffer);
    return nullptr;
  }
  if (!TryPush(&persistentRecords, boneCount)) {
    persistentBuffers.pop_back();
    if (!fromReserve) FreeBuffer(buffer);
    return nullptr;
  }
  if (fromReserve) {
    --reserved_.persistentLeft;
    ++reserved_.persistentUsed;
  }
  return buffer;
}

void PosePool::ReturnPersistentBuffer(BoneData* buffer) {
  if (buffer == nullptr) return;
  for (size_t i = 0; i < persistentBuffers.size(); ++i) {
    if (persistentBuffers[i] != buffer) continue;
    for (size_t f : freePersistent) {
      if (f == i) return;  // already free: a second return must not hand it out twice
    }
    // Held free only when there is room to note it (else it stays taken
    // until the pool goes, which frees it).
    TryPush(&freePersistent, i);
    return;
  }
}

}  // namespace pelm
