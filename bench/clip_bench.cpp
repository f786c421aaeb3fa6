// Compact clips against JSON clips of the same poses: memory per clip, the
// cost of sampling one pose (at random times, and playing), of decoding, and
// loading. The clips are the generated
// benchmark clips (61 frames at 30 Hz) and the motion-capture clips of
// examples/mocap.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/clip_format.h"
#include "host/clip_mgr.h"
#include "pose/clip_sampling.h"

namespace animbench {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clip file by case: the benchmark clip 0 at the bone count, or a capture.
struct ClipCase {
  std::string root;
  std::string json;     // name of the JSON file below root
  std::string compact;  // name of its compact form below root
};

ClipCase CaseFor(int which) {
  if (which < 1000) {
    return {ClipRoot(), ClipName(0, which), CompactClipName(0, which)};
  }
  // Captures: written next to the generated clips in compact form.
  static const char* const kCaptures[] = {"jump", "stand"};
  const std::string name = kCaptures[which - 1000];
  const std::string json =
      ReadAll(std::string(ANIMCTRL_SOURCE_DIR) + "/examples/mocap/clips/" + name + ".json");
  std::string compact;
  std::string error;
  pelm::EncodeCompactClip(json.data(), json.size(), name, {}, &compact, &error, nullptr);
  const std::string dir = ClipRoot() + "mocap/";
  static bool made = false;
  if (!made) {
    made = (std::system(("mkdir -p '" + dir + "'").c_str()) == 0);
  }
  std::ofstream(dir + name + ".json", std::ios::binary) << json;
  std::ofstream(dir + name + ".ancl", std::ios::binary) << compact;
  return {ClipRoot(), "mocap/" + name + ".json", "mocap/" + name + ".ancl"};
}

pelm::IClip* Load(const ClipCase& c, const std::string& name, int64_t* heap) {
  pelm::IClipMgr* mgr = GetClipMgr();
  mgr->SetRootPath(c.root);
  mgr->Flush();
  const int64_t before = LiveNewBytes();
  pelm::IClip* clip = nullptr;
  if (mgr->LoadClip(name.c_str(), &clip, nullptr) < 1) return nullptr;
  if (heap != nullptr) *heap = LiveNewBytes() - before;
  return clip;
}

// Memory per clip: heap held by the loaded clip (key data, tracks, events)
// for both forms, and the dense key records alone.
void BM_ClipMemory(benchmark::State& state) {
  const ClipCase c = CaseFor(static_cast<int>(state.range(0)));
  int64_t jsonHeap = 0;
  int64_t compactHeap = 0;
  pelm::IClip* dense = Load(c, c.json, &jsonHeap);
  if (dense == nullptr) return state.SkipWithError("the JSON clip does not load");
  const double duration = dense->GetDuration();
  const int bones = dense->GetBoneCount();
  GetClipMgr()->ReleaseClip(dense);
  pelm::IClip* compact = Load(c, c.compact, &compactHeap);
  if (compact == nullptr) return state.SkipWithError("the compact clip does not load");
  GetClipMgr()->ReleaseClip(compact);
  for (auto _ : state) benchmark::DoNotOptimize(compactHeap);
  state.counters["bones"] = bones;
  state.counters["seconds"] = duration;
  state.counters["dense_heap_bytes"] = static_cast<double>(jsonHeap);
  state.counters["compact_heap_bytes"] = static_cast<double>(compactHeap);
  state.counters["compact_over_dense"] =
      static_cast<double>(compactHeap) / static_cast<double>(jsonHeap);
  state.counters["json_file_bytes"] = static_cast<double>(ReadAll(c.root + c.json).size());
  state.counters["compact_file_bytes"] = static_cast<double>(ReadAll(c.root + c.compact).size());
}

// One pose sampled at a random time with every bone in the mask: dense
// (range(1) == 0) or compact (1).
void BM_SampleClip(benchmark::State& state) {
  const ClipCase c = CaseFor(static_cast<int>(state.range(0)));
  pelm::IClip* clip = Load(c, state.range(1) == 0 ? c.json : c.compact, nullptr);
  if (clip == nullptr) return state.SkipWithError("the clip does not load");
  const int bones = clip->GetBoneCount();
  const std::vector<bool> mask(static_cast<size_t>(bones), true);
  std::vector<pelm::BoneData> out(static_cast<size_t>(bones));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> when(0.0f, clip->GetDuration());
  std::vector<float> times(1024);
  for (float& t : times) t = when(rng);
  size_t i = 0;
  for (auto _ : state) {
    pelm::SampleClip(*clip, times[i++ & 1023], mask, bones, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["t_bone"] = benchmark::Counter(
      bones, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  GetClipMgr()->ReleaseClip(clip);
  GetClipMgr()->Flush();
}

// Playing: one pose per update at 60 updates a second, looping, as a node
// plays a clip: dense (range(1) == 0) sampled from its stored keys, compact
// (1) through the player's key cache, which decodes a key pose only when the
// time crosses into the next key interval (every second update on these
// 30 Hz clips).
void BM_PlayClip(benchmark::State& state) {
  const ClipCase c = CaseFor(static_cast<int>(state.range(0)));
  const bool compact = state.range(1) != 0;
  pelm::IClip* clip = Load(c, compact ? c.compact : c.json, nullptr);
  if (clip == nullptr) return state.SkipWithError("the clip does not load");
  const int bones = clip->GetBoneCount();
  const std::vector<bool> mask(static_cast<size_t>(bones), true);
  std::vector<pelm::BoneData> out(static_cast<size_t>(bones));
  pelm::KeyPoseCache cache;
  cache.Reserve(bones);
  const float duration = clip->GetDuration();
  float t = 0.0f;
  for (auto _ : state) {
    t += 1.0f / 60.0f;
    if (t > duration) t -= duration;
    if (compact) {
      pelm::KeySample keys;
      cache.Sample(*clip, t, &keys);
      pelm::SampleKeyPoses(keys.keyA, keys.keyB, keys.keys, keys.fraction, mask, bones, out.data());
    } else {
      pelm::SampleClip(*clip, t, mask, bones, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["t_bone"] = benchmark::Counter(
      bones, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (compact) {
    state.counters["frames_read_per_pose"] =
        static_cast<double>(cache.FramesRead()) / static_cast<double>(state.iterations());
  }
  GetClipMgr()->ReleaseClip(clip);
  GetClipMgr()->Flush();
}

// Decoding alone: both key poses of a compact clip at a random time, every
// bone (what sampling a compact clip adds to the blend of its keys).
void BM_DecodeKeyPoses(benchmark::State& state) {
  const ClipCase c = CaseFor(static_cast<int>(state.range(0)));
  pelm::IClip* clip = Load(c, c.compact, nullptr);
  if (clip == nullptr) return state.SkipWithError("the clip does not load");
  const int bones = clip->GetBoneCount();
  std::vector<pelm::BoneData> a(static_cast<size_t>(bones));
  std::vector<pelm::BoneData> b(static_cast<size_t>(bones));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> when(0.0f, clip->GetDuration());
  std::vector<float> times(1024);
  for (float& t : times) t = when(rng);
  size_t i = 0;
  float fraction = 0.0f;
  for (auto _ : state) {
    clip->CopyKeyPoses(times[i++ & 1023], 0, bones, a.data(), b.data(), &fraction);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["t_bone_key"] = benchmark::Counter(
      2.0 * bones, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  GetClipMgr()->ReleaseClip(clip);
  GetClipMgr()->Flush();
}

// Loading one clip file through the clip manager (read, parse or decode,
// build), JSON (range(1) == 0) or compact (1); bytes are the file's.
void BM_LoadClip(benchmark::State& state) {
  const ClipCase c = CaseFor(static_cast<int>(state.range(0)));
  const std::string& name = state.range(1) == 0 ? c.json : c.compact;
  pelm::IClipMgr* mgr = GetClipMgr();
  mgr->SetRootPath(c.root);
  const size_t bytes = ReadAll(c.root + name).size();
  for (auto _ : state) {
    pelm::IClip* clip = nullptr;
    if (mgr->LoadClip(name.c_str(), &clip, nullptr) < 1) {
      state.SkipWithError("the clip does not load");
      break;
    }
    mgr->ReleaseClip(clip);
    mgr->Flush();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

// range(0): bones of a benchmark clip, or 1000 + capture index.
void ClipArgs(benchmark::internal::Benchmark* b) {
  for (int which : {8, 64, 256, 1000, 1001}) b->Arg(which);
  b->ArgName("clip");
}

void FormatArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clip", "compact"});
  for (int which : {8, 64, 256, 1000, 1001}) {
    b->Args({which, 0});
    b->Args({which, 1});
  }
}

BENCHMARK(BM_ClipMemory)->Apply(ClipArgs)->Iterations(1);
BENCHMARK(BM_SampleClip)->Apply(FormatArgs);
BENCHMARK(BM_PlayClip)->Apply(FormatArgs);
BENCHMARK(BM_DecodeKeyPoses)->Apply(ClipArgs);
BENCHMARK(BM_LoadClip)->Apply(FormatArgs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace animbench
