#include "pose/blend_simd.h"

#include <cmath>

#include "pose/blend.h"
#include "pose/fast_math.h"

#if defined(__SSE2__)
#include "pose/blend_kernel.h"
#include "pose/simd_sse2.h"
#endif

namespace pelm {
namespace simd {

namespace {
// The fused blend of two samples has no scalar stand-in: without the vector
// kernels the three steps run one after the other.
#if defined(__SSE2__)
constexpr bool kHasSampledKernels = true;
#else
constexpr bool kHasSampledKernels = false;
#endif
}  // namespace

bool Avx2Supported() {
#if PELM_SIMD_AVX2_KERNELS
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

Isa BestIsa() { return Avx2Supported() ? Isa::kAvx2 : Isa::kSse2; }

SampledPosesFn BestSampledPoses() {
  if (!kHasSampledKernels) return nullptr;
  return Avx2Supported() ? &SampledPosesAvx2 : &SampledPosesSse2;
}

PosesMaskedFn BestPosesMasked() {
  if (!kHasSampledKernels) return nullptr;
  return Avx2Supported() ? &PosesMaskedAvx2 : &PosesMaskedSse2;
}

void BlendPoses(Isa isa, const BoneData* a, const BoneData* b, int count, float w, BoneData* out) {
  if (out == nullptr || count < 1) return;
  // A missing pose leaves only copies and rest bones, nothing to speed up;
  // weights beyond the sine's reduction range (or NaN) take the scalar rule.
  if (a == nullptr || b == nullptr || !(std::fabs(w) <= fastmath::kMaxReducedWeight)) {
    BlendPosesReference(a, b, count, w, out);
    return;
  }
  const size_t n = static_cast<size_t>(count);
  const bool reduce = !(w >= 0.0f && w <= 1.0f);
  if (isa == Isa::kAvx2 && Avx2Supported()) {
    PosesAvx2(a, b, n, w, reduce, out);
  } else {
    PosesSse2(a, b, n, w, reduce, out);
  }
}

void BlendPosesMasked(Isa isa, const BoneData* a, const BoneData* b, int count, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  if (out == nullptr || count < 1) return;
  if (a == nullptr || b == nullptr || !(std::fabs(w) <= fastmath::kMaxReducedWeight)) {
    BlendPosesMaskedReference(a, b, count, w, mask, out);
    return;
  }
  const size_t n = static_cast<size_t>(count);
  const bool reduce = !(w >= 0.0f && w <= 1.0f);
  if (isa == Isa::kAvx2 && Avx2Supported()) {
    PosesMaskedAvx2(a, b, n, w, reduce, mask, out);
  } else {
    PosesMaskedSse2(a, b, n, w, reduce, mask, out);
  }
}

bool BlendSampledPoses(Isa isa, const BoneData* a0, const BoneData* a1, float fa,
                       const BoneData* b0, const BoneData* b1, float fb, int count, float w,
                       const std::vector<bool>& mask, BoneData* out) {
  if (out == nullptr || count < 1) return true;
  const auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for NaN
  if (!kHasSampledKernels || a0 == nullptr || a1 == nullptr || b0 == nullptr || b1 == nullptr ||
      !unit(fa) || !unit(fb) || !unit(w)) {
    return false;
  }
  const size_t n = static_cast<size_t>(count);
  if (isa == Isa::kAvx2 && Avx2Supported()) {
    SampledPosesAvx2(a0, a1, fa, b0, b1, fb, n, w, mask, out);
  } else {
    SampledPosesSse2(a0, a1, fa, b0, b1, fb, n, w, mask, out);
  }
  return true;
}

#if defined(__SSE2__)

namespace {

// Sixteen bones per group (four interleaved four-lane chains), four at a
// time for the rest.
using Loops = PoseLoops<Twice<Twice<Sse2>>, Sse2>;

}  // namespace

void PosesSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
               BoneData* out) {
  if (reduce) {
    Loops::Poses<true>(a, b, n, w, out);
  } else {
    Loops::Poses<false>(a, b, n, w, out);
  }
}

void PosesMaskedSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool reduce,
                     const std::vector<bool>& mask, BoneData* out) {
  if (reduce) {
    Loops::PosesMasked<true>(a, b, n, w, mask, out);
  } else {
    Loops::PosesMasked<false>(a, b, n, w, mask, out);
  }
}

void SampledPosesSse2(const BoneData* a0, const BoneData* a1, float fa, const BoneData* b0,
                      const BoneData* b1, float fb, size_t n, float w,
                      const std::vector<bool>& mask, BoneData* out) {
  Loops::SampledPoses<false>(a0, a1, fa, b0, b1, fb, n, w, mask, out);
}

#else  // no SSE2: the scalar rule stands in for the four-lane kernels

// Never called: BlendSampledPoses declines without the vector kernels.
void SampledPosesSse2(const BoneData*, const BoneData*, float, const BoneData*, const BoneData*,
                      float, size_t, float, const std::vector<bool>&, BoneData*) {}

void PosesSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool /*reduce*/,
               BoneData* out) {
  BlendPosesReference(a, b, static_cast<int>(n), w, out);
}

void PosesMaskedSse2(const BoneData* a, const BoneData* b, size_t n, float w, bool /*reduce*/,
                     const std::vector<bool>& mask, BoneData* out) {
  BlendPosesMaskedReference(a, b, static_cast<int>(n), w, mask, out);
}

#endif

}  // namespace simd
}  // namespace pelm
