// The SingleFrame node: at each of its restarts (its first update after a
// frame without update) it moves its input forward to a fixed moment, then
// passes zero elapsed time so the input keeps showing that frame.
#pragma once

#include <cstdint>

#include "graph/base_node.h"

namespace pelm {

// How the held moment is given.
enum SingleFrameMode : uint32_t {
  kSingleFrameSeconds = 0,   // seconds from the input's start
  kSingleFrameFraction = 1,  // fraction of the input clip's duration
};

class ANIMCTRL_EXPORT SingleFrameDef : public BRIXBaseNodeDef {
 public:
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  float frameValue = 0.0f;                   // seconds, or a fraction of the clip length
  uint32_t frameMode = kSingleFrameSeconds;  // any other mode holds the input's start
};

class ANIMCTRL_EXPORT SingleFrameState : public BRIXBaseNodeState {
 public:
  void Init(BRIXBaseNodeDef* def, SMState* owner) override;
  void Update(float time, bool isDelta) override;

  float frameTime = 0.0f;        // the moment to hold, milliseconds once known
  uint32_t fractionPending = 0;  // frameTime still holds an unconverted fraction
};

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateSingleFrameDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
