/*
 * Multiplies elapsed time by a speed parameter before handing it to the input. Update reads the
 * parameter anew each time it runs with delta time, so a changed speed takes effect at the next
 * such update.
 */
#include "nodes/modify_playback_speed.h"

#include <cmath>

#include "host/json.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

float ScaledElapsedTime(float time, float speed) {
  const float t = time * speed;
  // 16 ms at speed 0.5 gives 8, and at speed -1 it gives 0. The isfinite test also turns a NaN or
  // overflowed product into 0.
  return (std::isfinite(t) && t > 0.0f) ? t : 0.0f;
}

int ModifyPlaybackSpeedDef::Release() { return ReleaseNodeDef(this); }

int ModifyPlaybackSpeedDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* key = GetJsonName(K::JSON_SPEED_PARAM);
  if (!json::GetU32(json, key, &speedParam)) {
    Diag(key, "missing or not an unsigned 32-bit integer; the node is skipped");
    return 0;
  }
  return 1;
}

BRIXBaseNodeState* ModifyPlaybackSpeedDef::CreateState() {
  return NewFromAlloc<ModifyPlaybackSpeedState>(alloc);
}

BRIXBaseNodeDef* CreateModifyPlaybackSpeedDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<ModifyPlaybackSpeedDef>(json, alloc);
}

void ModifyPlaybackSpeedState::Update(float time, bool isDelta) {
  if (!BeginFrame()) return;
  PushActive();
  BRIXBaseNodeState* in = GetInput(0);

  // An event position from a synchronising parent passes unscaled.
  float t = time;
  auto* mdef = DefAs<ModifyPlaybackSpeedDef>();
  // When isDelta is false, time is a position rather than a duration, and scaling it would move
  // the input to a different place.
  if (mdef != nullptr && isDelta) {
    float speed = 1.0f;  // normal speed when the machine cannot supply the parameter
    if (context != nullptr) context->GetParameter(mdef->speedParam, speed);
    t = ScaledElapsedTime(time, speed);
  }

  PlayInput(in, t, isDelta);
}

}  // namespace pelm
