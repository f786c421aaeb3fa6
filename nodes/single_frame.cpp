#include "nodes/single_frame.h"

#include <cmath>
#include <string>

#include "host/clip_mgr.h"
#include "host/json.h"
#include "host/time_units.h"
#include "nodes/animation.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

// A held moment in milliseconds that is not finite holds the input's start
// instead. A finite negative one is passed on as it is: an ordinary input
// clamps its clock at its start, and a synchronised one reduces it, as an
// event position, into its sync intervals.
float SanitizedFrameTime(float ms) { return std::isfinite(ms) ? ms : 0.0f; }

}  // namespace

int SingleFrameDef::Release() { return ReleaseNodeDef(this); }

int SingleFrameDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* modeKey = GetJsonName(K::JSON_SINGLE_FRAME_MODE);
  if (const Value* v = json::Find(json, modeKey)) {
    if (!json::AsU32(*v, &frameMode)) {
      Diag(modeKey, "not an unsigned 32-bit integer; the value is taken as seconds");
    } else if (frameMode != kSingleFrameSeconds && frameMode != kSingleFrameFraction) {
      Diag(modeKey, "unknown mode (use 0 seconds or 1 fraction); the input's start is held");
    }
  }
  const char* valueKey = GetJsonName(K::JSON_SINGLE_FRAME_VALUE);
  if (const Value* v = json::Find(json, valueKey)) {
    if (!json::AsFloat(*v, &frameValue)) {
      Diag(valueKey, "not a finite number; the input's start is held");
    } else if (frameValue < 0.0f) {
      Diag(valueKey,
           "negative: an input that keeps its own clock holds its start; a synchronised one "
           "takes it as an event position, wrapped into its sync intervals");
    }
  }
  return 1;
}

BRIXBaseNodeState* SingleFrameDef::CreateState() { return NewFromAlloc<SingleFrameState>(alloc); }

BRIXBaseNodeDef* CreateSingleFrameDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<SingleFrameDef>(json, alloc);
}

void SingleFrameState::Init(BRIXBaseNodeDef* d, SMState* owner) {
  BRIXBaseNodeState::Init(d, owner);
  auto* sdef = DefAs<SingleFrameDef>();
  if (sdef == nullptr) return;
  if (sdef->frameMode == kSingleFrameFraction) {
    frameTime = sdef->frameValue;
    fractionPending = 1;
  } else if (sdef->frameMode == kSingleFrameSeconds) {
    frameTime = SanitizedFrameTime(SecondsToMs(sdef->frameValue));
  }
}

void SingleFrameState::Update(float /*time*/, bool isDelta) {
  if (!BeginFrame()) return;
  PushActive();
  BRIXBaseNodeState* in = GetInput(0);

  float t = 0.0f;  // holding: no time passes below this node
  // The same restart rule as the clip node's, so the input is repositioned in
  // exactly the update in which it starts over.
  if (IsRestart()) {
    if (fractionPending != 0) {
      // The fraction becomes milliseconds once, at the first restart; an input
      // that is not a clip node takes it unconverted.
      if (auto* anim = dynamic_cast<AnimationState*>(in)) {
        const float seconds = anim->clip != nullptr ? anim->clip->GetDuration() : 0.0f;
        frameTime = SecondsToMs(seconds * frameTime);
      }
      frameTime = SanitizedFrameTime(frameTime);
      fractionPending = 0;
    }
    t = frameTime;
  }

  PlayInput(in, t, isDelta);
}

}  // namespace pelm
