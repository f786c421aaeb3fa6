// Reference kernels beside the controller cases, on the same key data and
// the same 16.7 ms clock:
// - the memory floor: memcpy of the key poses a case must read into the one
//   pose it must write (one clip reads 2 key poses, Blend2 reads 4);
// - the straightforward scalar loop: per bone, sample each clip (position
//   lerp, QuatSlerp then NormaliseGuarded between the two key poses) and,
//   for two clips, blend the samples with the same QuatSlerp;
// - the same Blend2 loop with normalised lerp in place of every slerp: not
//   the library's rule, but it shows what the trigonometry costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "pose/blend.h"

namespace animbench {
namespace {

using pelm::BoneData;

// One clip's key poses and the bracket of a clock time.
struct RefClip {
  RefClip(int index, int bones) : frames(ClipFrames(index, bones)) {}
  std::vector<std::vector<BoneData>> frames;
  float Duration() const { return static_cast<float>(frames.size() - 1) / kClipRate; }
  // The two key poses bracketing `seconds` and the fraction between them.
  void Keys(float seconds, const BoneData** a, const BoneData** b, float* f) const {
    const float pos = seconds * kClipRate;
    const int last = static_cast<int>(frames.size()) - 1;
    const int i = std::min(last, static_cast<int>(std::floor(pos)));
    const int j = std::min(last, i + 1);
    *a = frames[static_cast<size_t>(i)].data();
    *b = frames[static_cast<size_t>(j)].data();
    *f = i == last ? 0.0f : pos - static_cast<float>(i);
  }
};

// The looping clock of the cases, in seconds.
struct Clock {
  explicit Clock(float duration) : duration(duration) {}
  float Step() {
    t += kStepMs / 1000.0f;
    if (t > duration) t = std::fmod(t, duration);
    return t;
  }
  float duration;
  float t = 0.0f;
};

inline pelm::KVec3 Lerp(const pelm::KVec3& a, const pelm::KVec3& b, float w) {
  const float u = 1.0f - w;
  return pelm::KVec3{u * a.x + w * b.x, u * a.y + w * b.y, u * a.z + w * b.z};
}

inline pelm::KQuaternion Slerp(const pelm::KQuaternion& a, const pelm::KQuaternion& b, float w) {
  pelm::KQuaternion q = pelm::QuatSlerp(a, b, w);
  pelm::NormaliseGuarded(&q);
  return q;
}

inline BoneData Sample(const BoneData& a, const BoneData& b, float f) {
  BoneData s;
  s.position = Lerp(a.position, b.position, f);
  s.rotation = Slerp(a.rotation, b.rotation, f);
  s.scale = a.scale;
  s.valid = true;
  return s;
}

void BM_RefMemcpy(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const int reads = static_cast<int>(state.range(1));
  const RefClip clips[2] = {RefClip(0, bones), RefClip(1, bones)};
  std::vector<BoneData> out(static_cast<size_t>(bones));
  const size_t bytes = sizeof(BoneData) * static_cast<size_t>(bones);
  Clock clock(clips[0].Duration());
  for (auto _ : state) {
    const float t = clock.Step();
    for (int r = 0; r < reads; r += 2) {
      const BoneData* a = nullptr;
      const BoneData* b = nullptr;
      float f = 0.0f;
      clips[(r / 2) % 2].Keys(t, &a, &b, &f);
      std::memcpy(out.data(), a, bytes);
      std::memcpy(out.data(), b, bytes);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRateCounters(state, 1.0, bones);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes) * (reads + 1));
}

void BM_RefScalarOneClip(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const RefClip clip(0, bones);
  std::vector<BoneData> out(static_cast<size_t>(bones));
  Clock clock(clip.Duration());
  for (auto _ : state) {
    const BoneData* a = nullptr;
    const BoneData* b = nullptr;
    float f = 0.0f;
    clip.Keys(clock.Step(), &a, &b, &f);
    for (int i = 0; i < bones; ++i) out[static_cast<size_t>(i)] = Sample(a[i], b[i], f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRateCounters(state, 1.0, bones);
}

void BM_RefScalarBlend2(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const RefClip c0(0, bones);
  const RefClip c1(1, bones);
  const float w = 0.35f;  // the Blend2 case's weight
  std::vector<BoneData> out(static_cast<size_t>(bones));
  Clock clock(c0.Duration());
  for (auto _ : state) {
    const float t = clock.Step();
    const BoneData* a0 = nullptr;
    const BoneData* a1 = nullptr;
    const BoneData* b0 = nullptr;
    const BoneData* b1 = nullptr;
    float fa = 0.0f;
    float fb = 0.0f;
    c0.Keys(t, &a0, &a1, &fa);
    c1.Keys(t, &b0, &b1, &fb);
    for (int i = 0; i < bones; ++i) {
      const BoneData sa = Sample(a0[i], a1[i], fa);
      const BoneData sb = Sample(b0[i], b1[i], fb);
      BoneData& o = out[static_cast<size_t>(i)];
      o.position = Lerp(sa.position, sb.position, w);
      o.rotation = Slerp(sa.rotation, sb.rotation, w);
      o.scale = sa.scale;
      o.valid = true;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRateCounters(state, 1.0, bones);
}

// Shortest-path normalised lerp.
inline pelm::KQuaternion Nlerp(const pelm::KQuaternion& a, const pelm::KQuaternion& b, float w) {
  const float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  const float u = 1.0f - w;
  const float v = d < 0.0f ? -w : w;
  const pelm::KQuaternion q{u * a.x + v * b.x, u * a.y + v * b.y, u * a.z + v * b.z,
                            u * a.w + v * b.w};
  const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!(len2 >= 1e-8f)) return pelm::KQuaternion{};
  const float inv = 1.0f / std::sqrt(len2);
  return pelm::KQuaternion{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

void BM_RefScalarBlend2Nlerp(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const RefClip c0(0, bones);
  const RefClip c1(1, bones);
  const float w = 0.35f;
  std::vector<BoneData> out(static_cast<size_t>(bones));
  Clock clock(c0.Duration());
  for (auto _ : state) {
    const float t = clock.Step();
    const BoneData* a0 = nullptr;
    const BoneData* a1 = nullptr;
    const BoneData* b0 = nullptr;
    const BoneData* b1 = nullptr;
    float fa = 0.0f;
    float fb = 0.0f;
    c0.Keys(t, &a0, &a1, &fa);
    c1.Keys(t, &b0, &b1, &fb);
    for (int i = 0; i < bones; ++i) {
      const pelm::KQuaternion ra = Nlerp(a0[i].rotation, a1[i].rotation, fa);
      const pelm::KQuaternion rb = Nlerp(b0[i].rotation, b1[i].rotation, fb);
      BoneData& o = out[static_cast<size_t>(i)];
      o.position = Lerp(Lerp(a0[i].position, a1[i].position, fa),
                        Lerp(b0[i].position, b1[i].position, fb), w);
      o.rotation = Nlerp(ra, rb, w);
      o.scale = a0[i].scale;
      o.valid = true;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRateCounters(state, 1.0, bones);
}

void MemcpyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bones", "key_poses"});
  for (int bones : {16, 64, 128, 256}) {
    for (int reads : {2, 4}) b->Args({bones, reads});
  }
}

void BoneArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bones");
  for (int bones : {16, 64, 128, 256}) b->Arg(bones);
}

BENCHMARK(BM_RefMemcpy)->Apply(MemcpyArgs);
BENCHMARK(BM_RefScalarOneClip)->Apply(BoneArgs);
BENCHMARK(BM_RefScalarBlend2)->Apply(BoneArgs);
BENCHMARK(BM_RefScalarBlend2Nlerp)->Apply(BoneArgs);

}  // namespace
}  // namespace animbench
