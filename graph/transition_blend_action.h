// The cross-fade between two graph states of the controller's machine: blends
// from the pose frozen when the previous state was left to the incoming
// state's own pose, writing over the incoming root's pose.
#pragma once

#include <cstdint>

#include "host/hsm.h"
#include "pose/bone_data.h"
#include "pose/inertialization.h"

namespace pelm {

class BRIXBaseNodeState;

// (The class name is spelled so.)
class ANIMCTRL_EXPORT TranstionBlendAction : public Action {
 public:
  // `alloc` gives the pose arrays (and, through Create, the action itself);
  // null selects the framework's default heap.
  explicit TranstionBlendAction(IHSMAlloc* alloc = nullptr);
  ~TranstionBlendAction() override;

  // A new action whose memory and pose arrays come from `alloc` (the
  // controller's); null when that allocation fails (noted). Give it back
  // with Destroy, never with delete.
  static TranstionBlendAction* Create(IHSMAlloc* alloc);
  // Destroys an action made by Create and frees it to its allocator.
  static void Destroy(TranstionBlendAction* action);
  // Advances by `dt` milliseconds and applies the blend. Returns 1.
  int Update(int phase, float dt) override;
  // Stores `value` in userValue, which the library keeps for the host and
  // never reads.
  void SetUserValue(uint64_t value) override;
  // The action's own extra operation of the documented interface: does
  // nothing, returns 1; never called by the library.
  int Extra();

  // Allocates both pose arrays of `boneCount` identity records; `duration`
  // in seconds. False (nothing allocated) when an allocation fails.
  bool Setup(unsigned int boneCount, float duration);
  // Makes this an inertial transition of `duration` seconds: the incoming
  // pose switches at once and the offsets of `source` (the last output
  // before the switch) and `sourcePrev` (the one before, `sourceDt` seconds
  // earlier; null: no rates) from the incoming graph's first pose decay over
  // the duration. The caller's buffers, `boneCount` records each, must live
  // and keep their contents while the action runs; nothing is allocated.
  void SetupInertial(unsigned int boneCount, float duration, InertialBone* offsets,
                     const BoneData* source, const BoneData* sourcePrev, float sourceDt);

  float elapsed = 0.0f;                 // seconds since the switch
  float duration = 2.0f;                // seconds
  BRIXBaseNodeState* target = nullptr;  // incoming graph's root; not owned
  BoneData* sourcePose = nullptr;
  BoneData* blendPose = nullptr;
  uint32_t boneCount = 0;
  uint64_t userValue = 0;
  bool finished = false;

  // Inertial mode (SetupInertial); the pointers are not owned.
  bool inertial = false;
  bool begun = false;  // the offsets have been taken from the incoming pose
  InertialBone* offsets = nullptr;
  const BoneData* inertialSource = nullptr;
  const BoneData* inertialSourcePrev = nullptr;
  float inertialSourceDt = 0.0f;

 private:
  // The state of a new transition of `seconds`, in either mode.
  void Restart(float seconds, bool inertialMode);
  void UpdateInertial(BoneData* incoming);

  IHSMAlloc* alloc_ = nullptr;  // never null once constructed
};

}  // namespace pelm
