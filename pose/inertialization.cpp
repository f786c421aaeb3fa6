/*
 * Carries a transition as per-bone offsets that fade out on top of the target pose. InertialBegin
 * measures the position, rotation and scale gaps once, estimates their rates from the previous
 * output and gives each channel its own decay time. InertialApply evaluates the remaining offset
 * at the elapsed time and composes it with the target, while InertialFinished reports when no
 * active channel has time left. Apply and Finished only read the records, so progress lives
 * entirely in the elapsed time the caller passes.
 */
#include "pose/inertialization.h"

#include <cmath>

#include "pose/blend.h"
#include "pose/joint_math.h"

namespace pelm {

namespace {

KVec3 Sub(const KVec3& a, const KVec3& b) { return KVec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
KVec3 Scaled(const KVec3& a, float k) { return KVec3{a.x * k, a.y * k, a.z * k}; }
float Dot(const KVec3& a, const KVec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(const KVec3& a) { return std::sqrt(Dot(a, a)); }
bool Finite(const KVec3& a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}

KQuaternion Unit(KQuaternion q) {
  NormaliseGuarded(&q);
  return q;
}

// Rotation vector (axis · angle) of a unit quaternion. The angle is
// 2·atan2(|xyz|, w): in [0, π] for w >= 0 and beyond π for w < 0, so two
// quaternions of one hemisphere give nearby vectors.
KVec3 QuatLog(const KQuaternion& q) {
  const KVec3 v{q.x, q.y, q.z};
  const float s = Length(v);
  // For tiny angles atan2(s, w) / s would approach 0/0; near w = 1 the limit is 2 / w, so the
  // vector part is scaled directly.
  if (s < 1e-7f) return Scaled(v, q.w > 0.5f ? 2.0f / q.w : 2.0f);
  return Scaled(v, 2.0f * std::atan2(s, q.w) / s);
}

// Unit quaternion of a rotation vector.
KQuaternion QuatExp(const KVec3& r) {
  const float angle = Length(r);
  // sin(angle / 2) / angle tends to 0.5 here, which avoids dividing by zero; Unit then restores
  // the length.
  if (angle < 1e-7f) return Unit(KQuaternion{r.x * 0.5f, r.y * 0.5f, r.z * 0.5f, 1.0f});
  const float k = std::sin(angle * 0.5f) / angle;
  return KQuaternion{r.x * k, r.y * k, r.z * k, std::cos(angle * 0.5f)};
}

// The weights of x0 and v0 in the decay curve at time t.
struct DecayWeights {
  float offset;
  float rate;
};

// Both weights share the factor (1 - s)^4. With t1 = 0.4 and t = 0.2, s is 0.5 and k is 0.0625,
// giving 0.1875 for the offset and 0.0125 for the rate. Divides by t1, which must not be zero.
DecayWeights Weights(float t1, float t) {
  const float s = t / t1;
  const float u = 1.0f - s;
  const float k = u * u * u * u;
  return DecayWeights{k * (1.0f + 4.0f * s), k * t1 * s};
}

KVec3 DecayVec(const KVec3& x0, const KVec3& v0, float t1, float t) {
  const DecayWeights w = Weights(t1, t);
  return KVec3{w.offset * x0.x + w.rate * v0.x, w.offset * x0.y + w.rate * v0.y,
               w.offset * x0.z + w.rate * v0.z};
}

// Decay time of a vector offset: the clamp uses the rate along the offset.
float VecTime(const KVec3& x0, const KVec3& v0, float blendTime) {
  const float len = Length(x0);
  // With neither offset nor rate there is nothing to decay; time 0 makes InertialApply leave the
  // channel at the target's value.
  if (len == 0.0f && Dot(v0, v0) == 0.0f) return 0.0f;
  // A zero-length offset has no direction to project the rate on, so it counts as not approaching
  // zero and keeps the full blend time.
  const float along = len > 0.0f ? Dot(v0, x0) / len : 0.0f;
  return InertialClampTime(len, along, blendTime);
}

// Rotation offset from `target` to `q` (both unit), in the hemisphere of
// `near` when given (so finite differences do not jump across the sign
// flip), else the short way round.
KQuaternion OffsetRotation(const KQuaternion& q, const KQuaternion& targetConj,
                           const KQuaternion* near) {
  // Multiplying by the conjugate on the right makes o ⊗ target equal q, which is why InertialApply
  // puts the offset on the left.
  KQuaternion o = QuatMul(q, targetConj);
  const float side =
      near != nullptr ? o.x * near->x + o.y * near->y + o.z * near->z + o.w * near->w : o.w;
  if (side < 0.0f) o = KQuaternion{-o.x, -o.y, -o.z, -o.w};
  return o;
}

void BeginBone(const BoneData& src, const BoneData* prev, float dt, const BoneData& tgt,
               float blendTime, InertialBone* out) {
  *out = InertialBone{};
  // The record was already reset, so returning here leaves the bone inactive with all times 0.
  if (!src.valid || !tgt.valid || blendTime <= 0.0f) return;
  const bool rates = prev != nullptr && prev->valid && dt > 0.0f;
  const float invDt = rates ? 1.0f / dt : 0.0f;

  InertialBone b;
  b.position = Sub(src.position, tgt.position);
  // The offset's rate needs no target term: (src - tgt) - (prev - tgt) is src - prev.
  if (rates) b.positionRate = Scaled(Sub(src.position, prev->position), invDt);

  const KQuaternion targetConj = QuatConj(Unit(tgt.rotation));
  const KQuaternion o = OffsetRotation(Unit(src.rotation), targetConj, nullptr);
  b.rotation = QuatLog(o);
  if (rates) {
    // Aligned with o, not with its own short way: near a half turn the two could pick opposite
    // signs, and their logs would differ by almost a full turn, giving a huge false rate.
    const KQuaternion p = OffsetRotation(Unit(prev->rotation), targetConj, &o);
    b.rotationRate = Scaled(Sub(b.rotation, QuatLog(p)), invDt);
  }

  b.scale = src.scale - tgt.scale;
  if (rates) b.scaleRate = (src.scale - prev->scale) * invDt;

  // One bad component in any channel disables the whole bone, since `out` still holds the reset
  // record.
  if (!Finite(b.position) || !Finite(b.positionRate) || !Finite(b.rotation) ||
      !Finite(b.rotationRate) || !std::isfinite(b.scale) || !std::isfinite(b.scaleRate)) {
    return;
  }
  b.positionTime = VecTime(b.position, b.positionRate, blendTime);
  b.rotationTime = VecTime(b.rotation, b.rotationRate, blendTime);
  if (b.scale != 0.0f || b.scaleRate != 0.0f) {
    // The clamp expects a non-negative start value, so a negative offset is mirrored together with
    // its rate. Scale -0.2 with rate 4 is passed as 0.2 and -4, which limits the time to 0.25 s.
    const bool positive = b.scale >= 0.0f;
    b.scaleTime =
        InertialClampTime(std::fabs(b.scale), positive ? b.scaleRate : -b.scaleRate, blendTime);
  }
  b.active = b.positionTime > 0.0f || b.rotationTime > 0.0f || b.scaleTime > 0.0f;
  *out = b;
}

}  // namespace

float InertialDecay(float x0, float v0, float t1, float t) {
  if (t1 <= 0.0f || t >= t1) return 0.0f;
  const DecayWeights w = Weights(t1, t);
  return w.offset * x0 + w.rate * v0;
}

float InertialClampTime(float x0, float v0, float blendTime) {
  // Written as a negation so that a NaN blend time also gives 0.
  if (!(blendTime > 0.0f)) return 0.0f;
  if (x0 > 0.0f && v0 < 0.0f) {
    // At this time v0 · t1 equals -5 x0, so the curve collapses to x0 · (1 - s)^5, which cannot
    // change sign. For x0 = 2 and v0 = -40 the result is 0.25 s.
    const float t = -5.0f * x0 / v0;
    if (t < blendTime) return t;
  }
  return blendTime;
}

void InertialBegin(const BoneData* source, const BoneData* sourcePrev, float sourceDt,
                   const BoneData* target, int count, float blendTime, InertialBone* out) {
  if (count < 1 || out == nullptr || source == nullptr || target == nullptr) return;
  for (int i = 0; i < count; ++i) {
    BeginBone(source[i], sourcePrev != nullptr ? &sourcePrev[i] : nullptr, sourceDt, target[i],
              blendTime, &out[i]);
  }
}

void InertialApply(const InertialBone* bones, const BoneData* target, int count, float elapsed,
                   BoneData* out) {
  if (count < 1 || bones == nullptr || target == nullptr || out == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const InertialBone& b = bones[i];
    // Working on a copy and storing it last lets `out` be the same array as `target`.
    BoneData o = target[i];
    if (b.active && o.valid) {
      if (elapsed < b.positionTime) {
        const KVec3 d = DecayVec(b.position, b.positionRate, b.positionTime, elapsed);
        o.position = KVec3{o.position.x + d.x, o.position.y + d.y, o.position.z + d.z};
      }
      if (elapsed < b.rotationTime) {
        const KVec3 r = DecayVec(b.rotation, b.rotationRate, b.rotationTime, elapsed);
        // The target rotation is normalised only while the channel is decaying; afterwards its
        // original components pass through untouched.
        o.rotation = Unit(QuatMul(QuatExp(r), Unit(o.rotation)));
      }
      if (elapsed < b.scaleTime) {
        o.scale += InertialDecay(b.scale, b.scaleRate, b.scaleTime, elapsed);
      }
    }
    out[i] = o;
  }
}

bool InertialFinished(const InertialBone* bones, int count, float elapsed) {
  if (count < 1 || bones == nullptr) return true;
  for (int i = 0; i < count; ++i) {
    const InertialBone& b = bones[i];
    // Inactive bones get no offset in InertialApply, so they cannot hold the transition open.
    if (!b.active) continue;
    if (elapsed < b.positionTime || elapsed < b.rotationTime || elapsed < b.scaleTime) {
      return false;
    }
  }
  return true;
}

}  // namespace pelm
