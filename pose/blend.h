// Blend operations shared by every blending node: quaternion slerp, whole
// pose, single bone, masked and root-motion blends. All work in place over
// flat arrays of BoneData (local space) and allocate nothing.
//
// Common rules:
// - `w` is the weight of `b`: 0 gives `a`, 1 gives `b`. It is not clamped.
// - Positions are interpolated linearly; rotations by shortest-path slerp,
//   then normalised (a result of length squared below 1e-8 becomes the
//   identity); scale is always taken from `a` (never interpolated).
// - `out` may be the same array as `a` or `b` (not a partly overlapping
//   range): a bone's inputs are read completely before that bone is
//   written.
// - `count` is the number of records of every array; nothing happens when it
//   is below 1 or when `out` is null.
// - BlendPoses, BlendPosesMasked and BlendBone run vectorised kernels (SSE2,
//   or AVX2 where the processor has it; pose/blend_simd.h) with polynomial
//   acos and sin (pose/fast_math.h). Validity, scales, positions and the
//   branch choices (the lerp region, the sign flip, the identity for tiny
//   results, bar a length squared within a few ulp of 1e-8) are those of
//   the scalar rule exactly; for weights in [0, 1] rotation components lie
//   within 1e-6 of it (the bound the tests enforce), beyond that within
//   1e-6 (1 + |w|). The *Reference functions below are the scalar rule
//   itself, kept as the yardstick.
#pragma once

#include <vector>

#include "host/types.h"
#include "pose/bone_data.h"

namespace pelm {

// Shortest-path spherical interpolation from `a` (t = 0) to `b` (t = 1).
// Rotations closer than |dot| 0.9999 are interpolated linearly. The result is
// not normalised.
KQuaternion QuatSlerp(const KQuaternion& a, const KQuaternion& b, float t);

// Scales `*q` to unit length; a quaternion of length squared below 1e-8
// becomes the identity (0, 0, 0, 1). Null does nothing.
void NormaliseGuarded(KQuaternion* q);

// Blends `count` bones of `a` and `b` into `out`. Per bone: both valid gives
// the blend; one valid gives a copy of that one; neither gives an invalid
// rest bone (see SetRestPose). A null `a` or `b` counts as a pose with no
// valid bone.
void BlendPoses(const BoneData* a, const BoneData* b, int count, float w, BoneData* out);

// The BlendPoses rule for the single record `bone` (0 <= bone, within every
// array) of `a`, `b` and `out`, with the same kernel (identical results).
// Nothing happens for a negative `bone`.
void BlendBone(const BoneData* a, const BoneData* b, int bone, float w, BoneData* out);

// Interpolates two key poses under a bone mask. A bone whose mask entry is
// set is blended whatever the inputs' valid flags say and becomes valid; a
// bone whose entry is clear, or that lies past the end of `mask`, becomes an
// invalid rest bone. A null `a` or `b` (key pose missing) gives invalid rest
// bones throughout.
void BlendPosesMasked(const BoneData* a, const BoneData* b, int count, float w,
                      const std::vector<bool>& mask, BoneData* out);

// The blend by `w` of two clip samples, written straight to `out` without
// the samples: bit for bit BlendPosesMasked(a0, a1, count, fa, mask, A),
// BlendPosesMasked(b0, b1, count, fb, mask, B), then BlendPoses(A, B,
// count, w, out). It runs only with every key pose given, fa, fb and w in
// [0, 1] and the vector kernels built in; otherwise it writes nothing and
// returns false, and the caller takes the three steps. `out` must not
// overlap a key pose. Nothing happens (true) when `count` < 1 or `out` is
// null.
bool BlendSampledPoses(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                       const BoneData* b1, float fb, int count, float w,
                       const std::vector<bool>& mask, BoneData* out);
// Whether this build has the vector kernels BlendSampledPoses needs.
bool HasBlendSampledPoses();

// The scalar rule of BlendPoses and BlendPosesMasked: per bone QuatSlerp,
// NormaliseGuarded and a position lerp, with libm trigonometry. Same
// contract as the fast functions; used as the reference in tests and
// benchmarks and as the fallback for weights outside [-64, 64].
void BlendPosesReference(const BoneData* a, const BoneData* b, int count, float w, BoneData* out);
void BlendPosesMaskedReference(const BoneData* a, const BoneData* b, int count, float w,
                               const std::vector<bool>& mask, BoneData* out);

// Blends two root-motion records: slerp of the rotations (normalised) and a
// linear blend of the positions. `out` may be `&a` or `&b`; null does nothing.
void BlendTransforms(const TrajectoryDelta& a, const TrajectoryDelta& b, float w,
                     TrajectoryDelta* out);

// BlendTransforms(identity, identity, w, out) bit for bit (the same float
// operations, signed zeros and NaN included) without the general slerp's
// work: the root motion of a blend whose inputs move nothing.
void BlendIdentityTransforms(float w, TrajectoryDelta* out);

// Copies `count` records into the host's layout (position, rotation, scale,
// valid; the reserved bytes of `dst` are left as they are). Nothing happens
// when `count` < 1 or either pointer is null.
void ConvertPose(const BoneData* src, animctrl::BonePoseDef* dst, int count);

// Writes `count` rest bones: position (0, 0, 0), identity rotation, scale 1,
// and the given valid flag. Nothing happens when `count` < 1 or `out` is
// null.
void SetRestPose(BoneData* out, int count, bool valid);

}  // namespace pelm
