// Instruction-set selection for the fast pose blends. BlendPoses and
// BlendPosesMasked (pose/blend.h) run the best kernels the processor
// supports; the functions here name the instruction set, so tests can check
// every kernel against the scalar reference on one machine.
#pragma once

#include <cstddef>
#include <vector>

#include "pose/bone_data.h"

// The AVX2 kernels are built with GCC's target pragma on x86-64; elsewhere
// only the four-lane kernels exist (and without SSE2, the scalar rule).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PELM_SIMD_AVX2_KERNELS 1
#else
#define PELM_SIMD_AVX2_KERNELS 0
#endif

namespace pelm {
namespace simd {

enum class Isa {
  kSse2,  // four bones at a time; the x86-64 baseline
  kAvx2,  // eight bones at a time, where the processor has AVX2
};

// Whether this build has the AVX2 kernels and the processor (and operating
// system) can run them. Checked once.
bool Avx2Supported();

// kAvx2 where supported, else kSse2.
Isa BestIsa();

// BlendPoses / BlendPosesMasked with the kernels of `isa` (kAvx2 falls back
// to kSse2 where unsupported); same contract and results as the functions
// of pose/blend.h.
void BlendPoses(Isa isa, const BoneData* a, const BoneData* b, int count, float w, BoneData* out);
void BlendPosesMasked(Isa isa, const BoneData* a, const BoneData* b, int count, float w,
                      const std::vector<bool>& mask, BoneData* out);

// BlendSampledPoses (pose/blend.h) with the kernels of `isa`; same contract.
bool BlendSampledPoses(Isa isa, const BoneData* a0, const BoneData* a1, float fa,
                       const BoneData* b0, const BoneData* b1, float fb, int count, float w,
                       const std::vector<bool>& mask, BoneData* out);

// The raw kernels behind them: `a`, `b` and `out` not null, n >= 1,
// |w| <= fastmath::kMaxReducedWeight; `reduce` is required for w outside
// [0, 1]. The AVX2 pair exists only in builds where Avx2Supported() can be
// true and must only run when it is.
void PosesSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce, BoneData* out);
void PosesMaskedSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                     const std::vector<bool>& mask, BoneData* out);
void PosesAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce, BoneData* out);
// The fused blend of two samples: every pointer not null, n >= 1, fa, fb
// and w in [0, 1] (no reduction).
void SampledPosesSse2(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                      const BoneData* b1, float fb, size_t n, float w,
                      const std::vector<bool>& mask, BoneData* out);
void SampledPosesAvx2(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                      const BoneData* b1, float fb, size_t n, float w,
                      const std::vector<bool>& mask, BoneData* out);
void PosesMaskedAvx2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                     const std::vector<bool>& mask, BoneData* out);

// The kernels BlendSampledPoses and BlendPosesMasked run on this processor
// (AVX2 where supported, else the four-lane ones), chosen once, for callers
// that have checked their arguments already and call many times; the raw
// kernels' preconditions hold. Null in builds without vector kernels.
using SampledPosesFn = void (*)(const BoneData* a0, const BoneData* a1, float fa,
                                const BoneData* b0, const BoneData* b1, float fb, size_t n, float w,
                                const std::vector<bool>& mask, BoneData* out);
using PosesMaskedFn = void (*)(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                               const std::vector<bool>& mask, BoneData* out);
SampledPosesFn BestSampledPoses();
PosesMaskedFn BestPosesMasked();

}  // namespace simd
}  // namespace pelm
