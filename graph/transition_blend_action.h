// The cross-fade between two graph states of the controller's machine: blends
// from the pose frozen when the previous state was left to the incoming
// state's own pose, writing over the incoming root's pose.
#pragma once

#include <cstdint>

#include "host/hsm.h"
#include "pose/bone_data.h"

namespace pelm {

class BRIXBaseNodeState;

// (The class name is spelled so.)
class ANIMCTRL_EXPORT TranstionBlendAction : public Action {
 public:
  TranstionBlendAction();
  ~TranstionBlendAction() override;
  // Advances by `dt` milliseconds and applies the blend. Returns 1.
  int Update(int phase, float dt) override;
  void SetUserValue(uint64_t value) override;
  int Extra();

  // Allocates both pose arrays of `boneCount` identity records; `duration`
  // in seconds. False (nothing allocated) when an allocation fails.
  bool Setup(unsigned int boneCount, float duration);

  float elapsed = 0.0f;                 // seconds since the switch
  float duration = 2.0f;                // seconds
  BRIXBaseNodeState* target = nullptr;  // incoming graph's root; not owned
  BoneData* sourcePose = nullptr;
  BoneData* blendPose = nullptr;
  uint32_t boneCount = 0;
  uint64_t userValue = 0;
  bool finished = false;
};

}  // namespace pelm
