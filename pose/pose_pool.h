// The controller's pose memory: per-frame pose buffers handed out by index,
// one root-motion record per pose index, and the controller's own persistent
// buffers. Everything is reused from frame to frame. Reserve makes, in one
// block, every buffer and record the graph can need, so that no frame
// allocates; without it (or past it) the pool grows the first time a frame
// needs more.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/base_lib.h"
#include "pose/bone_data.h"
#include "pose/deferred_pose.h"
#include "pose/host_allocator.h"

namespace pelm {

class IClip;

class PosePool {
 public:
  PosePool() = default;
  ~PosePool();
  PosePool(const PosePool&) = delete;
  PosePool& operator=(const PosePool&) = delete;

  // The allocator every buffer, root-motion record and table of the pool
  // comes from: the owning controller's. Without one the framework's
  // default heap is used. Taken only while the pool holds nothing, not even
  // table storage (a pool never mixes allocators).
  void SetAllocator(DOLPBase::IHSMAlloc* alloc);

  // Bones per pose buffer. Raising the count above the size of the existing
  // frame buffers drops them (they are recreated, zero-filled, on demand) and
  // restarts the frame's pose indices at 0; a lower count keeps the larger
  // buffers.
  void SetBoneCount(uint32_t count);
  uint32_t GetBoneCount() const { return boneCount; }

  // Makes room, in one block from the allocator, for `framePoses` frame
  // buffers, `persistent` persistent buffers (at the current bone count)
  // and `deltaRecords` root-motion records, and in the pool's tables (from
  // the same allocator) for as many entries and the slots of keys up to
  // framePoses - 1. Nothing is observable until it is used: buffers still
  // come into existence, zero-filled, when AcquirePose or
  // TakePersistentBuffer first needs them, only without allocating; past
  // the reserve they are allocated as before. Taken only while the pool
  // holds nothing (else it does nothing and returns true); false (nothing
  // changed but the tables' room, failure noted) when the block or the
  // tables' room cannot be allocated.
  bool Reserve(uint32_t framePoses, uint32_t persistent, uint32_t deltaRecords);

  // Start of a controller update: pose and root-motion indices restart at 0.
  // Buffers and records keep their contents until they are overwritten;
  // root-motion keys acquired in earlier frames are no longer found.
  void ResetFrame();
  // The same, with pose indices continuing at `firstPose` (clamped to the
  // buffers that exist): an update that produces no poses must not overwrite
  // buffers that nodes still name from the last full update.
  void ResetFrame(uint32_t firstPose);

  // Hands out the next frame buffer of the frame and returns its index.
  // A buffer created here has every byte zero (no bone valid, rotations all
  // zeros); a reused one still holds what was last written to it (a pose
  // deferred to it and never read is dropped unwritten). Returns -1
  // when no buffer can be created (out of memory). Inline: a frame takes a
  // buffer per node, and all but the first frames reuse existing ones.
  int AcquirePose() {
    if (nextPose < frameBuffers.size() && nextPose < static_cast<uint32_t>(INT_MAX)) {
      frameBuffers[nextPose].deferred.kind = DeferredPose::Kind::kNone;
      return static_cast<int>(nextPose++);
    }
    return AcquireNewPose();
  }

  // Frame buffer `index` (at least GetBoneCount() records), or null when the
  // index is negative or no such buffer exists. Pointers stay valid until the
  // pool is destroyed or the bone count is raised. A deferred buffer is
  // written first (see Defer).
  BoneData* GetPose(int index) const;

  // Deferred poses. Defer marks frame buffer `index` as holding `pose`
  // without writing it: the first GetPose of the index writes the records
  // (WriteDeferredPose), so every reader sees what writing at once would
  // have given, and CopyPose can write it straight into another buffer.
  // Handing the index out again (AcquirePose) forgets it. The key poses and
  // mask `pose` names must outlive it (clip data, the key caches of the
  // nodes and definition masks do; WriteDeferred settles everything before
  // they can go). Ignored for an
  // index without a buffer.
  void Defer(int index, const DeferredPose& pose);
  // The deferred pose of buffer `index`, or null when its records are
  // written (or there is no such buffer).
  const DeferredPose* FindDeferred(int index) const;
  // Writes `count` records of pose `index` to `out`: a deferred pose of that
  // many records straight from what it names (the buffer stays deferred),
  // anything else copied from the buffer (whole records; a deferred pose
  // written straight leaves the reserved bytes of `out` as they are). `out`
  // may be the buffer itself. False when there is no such buffer or `out`
  // is null.
  bool CopyPose(int index, BoneData* out, int count) const;
  // Writes every deferred pose into its buffer.
  void WriteDeferred();
  // Defers into buffer `out` the blend by `w` (of b) of poses `a` and `b`
  // over `bones` records when both are deferred clip samples the fused
  // kernel takes (CanDeferBlend); returns false, doing nothing, otherwise.
  bool DeferBlend(int a, int b, int bones, float w, int out);
  // Defers into buffer `index` the sample of `clip` at `seconds` (its
  // GetKeyPoses) over `bones` records under `mask`, as Defer of that
  // kSample pose does; `clip` must store its key poses
  // (IClip::HasStoredKeyPoses), and it and `mask` must outlive the deferred
  // pose. False, doing nothing, when there is no such buffer.
  bool DeferClipSample(int index, const IClip& clip, float seconds, const std::vector<bool>& mask,
                       int bones);

  // Takes a fresh root-motion record, reset to identity, and files it under
  // `key` (a pose index, or -1), replacing the record filed there before.
  // Taking the same key twice in a frame uses two records; the key then finds
  // the second. Keys below -1 or above kMaxDeltaKey get a scratch record that
  // no key finds. Does nothing when `out` is null. Inline for a key with a
  // slot and a record made in an earlier frame, as every frame after the
  // first takes them.
  void AcquireTrajectoryDelta(int key, TrajectoryDelta** out) {
    const size_t slot = static_cast<size_t>(key) + 1;
    if (out != nullptr && key >= -1 && key <= kMaxDeltaKey && nextDelta < deltas.size() &&
        slot < deltaSlots.size()) {
      deltaSlots[slot].frame = frame;
      deltaSlots[slot].delta = nextDelta;
      TrajectoryDelta* d = deltas[nextDelta++];
      d->rotation = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
      d->position = KVec3{0.0f, 0.0f, 0.0f};
      *out = d;
      return;
    }
    AcquireNewTrajectoryDelta(key, out);
  }

  // The record filed under `key` in the current frame (since the last
  // ResetFrame), or null.
  TrajectoryDelta* FindTrajectoryDelta(int key) const {
    if (key < -1) return nullptr;
    const size_t slot = static_cast<size_t>(key) + 1;
    if (slot >= deltaSlots.size()) return nullptr;
    const DeltaSlot& s = deltaSlots[slot];
    if (s.frame != frame || s.delta >= deltas.size()) return nullptr;
    return deltas[s.delta];
  }

  uint32_t GetFrameBufferCount() const { return static_cast<uint32_t>(frameBuffers.size()); }
  // Index the next AcquirePose returns (the number handed out this frame).
  int GetNextPose() const { return static_cast<int>(nextPose); }

  // A persistent buffer of at least GetBoneCount() records for the
  // controller's own use: the most recently returned one when there is one
  // (keeping its contents), else a new one with every byte zero. Null when
  // out of memory.
  BoneData* TakePersistentBuffer();
  // Marks `buffer` free for the next TakePersistentBuffer. Ignored when it is
  // not one of the pool's persistent buffers or is already free.
  void ReturnPersistentBuffer(BoneData* buffer);
  size_t GetPersistentBufferCount() const { return persistentBuffers.size(); }

  // Largest key that gets a slot of its own (bounds the slot array).
  static constexpr int kMaxDeltaKey = 65535;

 private:
  // Where the record of one key was filed, and in which frame.
  struct DeltaSlot {
    uint64_t frame = 0;  // 0: never filed (frames count from 1)
    uint32_t delta = 0;  // index into deltas
  };

  uint32_t nextPose = 0;
  uint32_t nextDelta = 0;
  HostVector<BoneData*> persistentBuffers;
  HostVector<uint32_t> persistentRecords;  // records held by each persistent buffer
  HostVector<size_t> freePersistent;       // indices into persistentBuffers
  // A frame buffer and what it holds when its records are not written yet.
  struct FrameBuffer {
    BoneData* records = nullptr;
    DeferredPose deferred;  // kind kNone: the records are written
  };
  // Mutable: reading a deferred buffer writes it.
  mutable HostVector<FrameBuffer> frameBuffers;
  uint32_t frameBufferRecords = 0;  // records held by every frame buffer
  HostVector<TrajectoryDelta*> deltas;
  HostVector<DeltaSlot> deltaSlots;   // slot of key k at k + 1 (key -1 at 0)
  uint64_t frame = 1;                 // generation stamped into filed slots
  TrajectoryDelta scratchDelta;       // handed out for keys without a slot
  uint32_t boneCount = 0;
  DOLPBase::IHSMAlloc* alloc_ = nullptr;  // null: the default heap

  // The reserved block and what of it is still unused: buffers and records
  // are carved from its front parts in order (see Reserve).
  struct Reserved {
    void* block = nullptr;
    size_t bytes = 0;
    BoneData* persistent = nullptr;
    uint32_t persistentLeft = 0;
    uint32_t persistentUsed = 0;
    uint32_t persistentRecords = 0;  // records of each reserved persistent buffer
    BoneData* frames = nullptr;
    uint32_t framesLeft = 0;
    TrajectoryDelta* deltas = nullptr;
    uint32_t deltasLeft = 0;
  };
  Reserved reserved_;

  // AcquirePose and AcquireTrajectoryDelta when the buffer or record has to
  // be made first (or cannot be).
  int AcquireNewPose();
  void AcquireNewTrajectoryDelta(int key, TrajectoryDelta** out);
  DOLPBase::IHSMAlloc* Alloc() const;
  BoneData* NewZeroedBuffer(uint32_t count) const;
  bool InBlock(const void* p) const;
  // Frees a buffer or record unless it lies in the reserved block.
  void FreeBuffer(BoneData* buffer) const;
  void FreeDelta(TrajectoryDelta* delta) const;
};

}  // namespace pelm
