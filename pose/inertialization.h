// Inertial transitions: instead of blending two poses for the length of a
// transition, the output switches to the target at once and the difference
// between the source's last output and the target (per bone: position,
// rotation, scale) is carried as an offset that decays to zero over the
// blend time. Only the target has to be evaluated while the offset decays,
// and the source's motion continues smoothly into the target's.
//
// The decay of one offset x with start value x0 and start rate v0 over the
// time t1 is the quintic
//   x(t) = (1 - s)^4 · (x0 · (1 + 4 s) + v0 · t1 · s),   s = t / t1,
// which starts at x0 with rate v0 and reaches zero with zero rate,
// acceleration and jerk at t = t1 (x = 0 from then on). When the offset is
// already moving towards zero fast enough that this curve would pass through
// zero and come back, t1 is shortened to -5 x0 / v0 (with v0 the rate along
// the offset): the curve then ends at zero without overshooting, earlier
// than the blend time.
//
// Units: positions in model units, rotations in radians, times in seconds,
// rates per second. Offsets are taken in the bone's parent space: the
// rotation offset r (a rotation vector, axis times angle) is applied before
// the target's rotation, out = exp(r) ⊗ target.
#pragma once

#include "host/types.h"
#include "pose/bone_data.h"

namespace pelm {

// The decaying offset of one bone, fixed at the switch. Each channel has its
// own decay time (the blend time, or less where the overshoot clamp shortened
// it); a channel whose time is 0 carries no offset.
struct InertialBone {
  KVec3 position;          // source − target position
  KVec3 positionRate;      // its rate of change, units per second
  KVec3 rotation;          // shortest-arc rotation from target to source, axis · angle
  KVec3 rotationRate;      // its rate of change, radians per second
  float scale = 0.0f;      // source − target scale
  float scaleRate = 0.0f;  // per second
  float positionTime = 0.0f;
  float rotationTime = 0.0f;
  float scaleTime = 0.0f;
  bool active = false;  // false: the bone keeps the target's record throughout
};

// The decay curve above for one scalar offset: x(t) for 0 <= t < t1, and 0
// for t >= t1 or t1 <= 0. Negative t is evaluated on the polynomial.
float InertialDecay(float x0, float v0, float t1, float t);

// The decay time of an offset of start value x0 (its length, >= 0) whose rate
// along the offset is v0: `blendTime`, shortened to -5 x0 / v0 when v0 < 0
// and that is smaller. 0 when `blendTime` <= 0. An offset of length 0 keeps
// the whole blend time (its curve has one sign whatever v0 is).
float InertialClampTime(float x0, float v0, float blendTime);

// Fixes the offsets of `count` bones at the switch into `out`.
// - `source`: the last output pose before the switch; `sourcePrev`: the
//   output before that, `sourceDt` seconds earlier. The rates are the finite
//   differences of the offsets over those two poses (against the same
//   target); a null `sourcePrev`, a `sourceDt` <= 0 or a bone invalid in
//   `sourcePrev` gives rate 0.
// - `target`: the target's first pose. Elapsed time 0 in InertialApply is
//   the time of `source`.
// - A bone invalid in `source` or `target`, or whose offsets are not finite,
//   is inactive (keeps the target). With `blendTime` <= 0 every bone is
//   inactive.
// - Rotations are normalised before use (a degenerate one counts as the
//   identity); the rotation offset takes the short way round (angle <= π).
// Nothing happens when `count` < 1 or `out`, `source` or `target` is null.
// `out` must not overlap the poses.
void InertialBegin(const BoneData* source, const BoneData* sourcePrev, float sourceDt,
                   const BoneData* target, int count, float blendTime, InertialBone* out);

// Writes into `out` the target pose `target` with each bone's offset decayed
// to `elapsed` seconds after the switch. A bone that is inactive, invalid in
// `target`, or whose channels have all decayed (elapsed >= each channel's
// time) is copied from `target` unchanged (bit for bit); a decayed channel of
// an active bone is the target's value exactly. Valid flags and reserved
// bytes are the target's. `out` may be `target` (not a partly overlapping
// range). Nothing happens when `count` < 1 or any pointer is null.
void InertialApply(const InertialBone* bones, const BoneData* target, int count, float elapsed,
                   BoneData* out);

// Whether every channel of every bone has decayed at `elapsed` seconds:
// from then on InertialApply copies the target. True when `count` < 1 or
// `bones` is null.
bool InertialFinished(const InertialBone* bones, int count, float elapsed);

}  // namespace pelm
