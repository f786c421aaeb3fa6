// The Animation node: plays one clip with its own millisecond clock, loops
// or holds at the end, reports start, wrap and end events, samples the clip
// under the level-of-detail mask, and collects the clip's annotation events.
#pragma once

#include <string>
#include <vector>

#include "graph/base_node.h"
#include "host/hsm.h"

namespace pelm {

class IClip;

class ANIMCTRL_EXPORT AnimationDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;
  virtual ~AnimationDef();

  std::string clipName;
  std::string label;
  bool loop = false;
  int32_t loopCount = -1;  // passes when looping; -1 unlimited; below 2: one pass
};

class ANIMCTRL_EXPORT AnimationState : public BRIXBaseNodeState {
 public:
  AnimationState();
  ~AnimationState() override;
  void Update(float time, bool isDelta) override;
  void Init(BRIXBaseNodeDef* def, SMState* owner) override;
  float GetCurrentEvent() override;
  bool IsFinished() override;
  float GetFraction() override;

  // Clock in milliseconds of event position `p` on the sync timeline.
  float EventToTime(float p) const;
  float GetDuration() const;

  IClip* clip = nullptr;   // not owned
  float clock = 0.0f;      // milliseconds since the clip's start
  float prevClock = 0.0f;  // clock at the end of the previous update (ms)
  int32_t loopsLeft = -1;
  GenericEvent event;
  std::vector<float> syncTimes;  // event timeline, seconds, ascending
  uint32_t endReported = 0;

 private:
  void Broadcast(uint32_t type);
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateAnimationDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
