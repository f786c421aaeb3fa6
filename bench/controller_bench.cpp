// Controller update cases: a real controller loaded from a definition, on
// generated 30 Hz clips, updated in 16.7 ms steps with full updates. Each
// case reports the time per update and per bone, the heap one controller
// holds (bytes and blocks, library allocator plus global operator new) and
// the allocations made per update once warmed up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "anim/anim_ctrl_def.h"
#include "bench/bench_support.h"

namespace animbench {
namespace {

// Updates run before measuring: 4 s of clock, past every clip's loop point.
constexpr int kWarmUpdates = 240;
// Untimed updates over which allocations are counted: 10 s of clock, five
// clip loops, twenty top-level cross-fades, one SimpleSM re-trigger.
constexpr int kCountedUpdates = 600;
// The same for the many-controller cases, in rounds over all controllers.
constexpr int kCountedRounds = 60;
constexpr int kManyControllers = 1000;

using Drive = void (*)(pelm::AnimCtrl* c, uint64_t frame);

void NoDrive(pelm::AnimCtrl*, uint64_t) {}

// Sweeps the BlendN parameter across all five inputs every 4 s.
void SweepBlendN(pelm::AnimCtrl* c, uint64_t frame) {
  const float phase = 6.2831853f * static_cast<float>(frame % 240) / 240.0f;
  c->SetParameter(0, 0.5f + 0.5f * std::sin(phase));
}

// Flips the state parameter every 30 updates (0.5 s); each 0.25 s
// cross-fade then covers about half of the updates.
void FlipState(pelm::AnimCtrl* c, uint64_t frame) {
  c->SetParameter(0, static_cast<int>((frame / 30) % 2));
}

struct Case {
  std::string json;
  std::vector<uint32_t> nodes;  // must all be built
  int minActive;                // nodes evaluated in at least one warm-up update
  int minStates;                // distinct top-level states seen in warm-up
  Drive drive;
};

// Warms `c` up and checks the case ran as intended; "" when it did.
std::string WarmUp(pelm::AnimCtrl* c, const Case& cs, uint64_t* frame, int updates) {
  int maxActive = 0;
  std::set<uint32_t> states;
  for (int i = 0; i < updates; ++i) {
    cs.drive(c, (*frame)++);
    c->Update(kStepMs, true);
    maxActive = std::max(maxActive, c->GetActiveNodeCount());
    if (c->GetCurrentState() != nullptr) states.insert(c->GetCurrentState()->GetID());
  }
  std::string err = CheckNodes(c, cs.nodes);
  if (!err.empty()) return err;
  if (maxActive < cs.minActive) {
    return "at most " + std::to_string(maxActive) + " active nodes, expected " +
           std::to_string(cs.minActive);
  }
  if (static_cast<int>(states.size()) < cs.minStates) return "the state transitions never fired";
  return std::string();
}

void RunCase(benchmark::State& state, const Case& cs) {
  const int bones = static_cast<int>(state.range(0));
  DOLPBase::CountingAlloc alloc;
  ControllerSet set(cs.json, &alloc);
  // A first controller loads the clips, so the measured one is charged only
  // for its own memory.
  pelm::AnimCtrl* loader = set.Make();
  if (loader == nullptr) {
    state.SkipWithError("the definition did not load or made no controller");
    return;
  }
  loader->Update(kStepMs, true);
  const int64_t before = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes();
  const int64_t blocksBefore = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks();
  pelm::AnimCtrl* c = set.Make();
  uint64_t frame = 0;
  const std::string err = c != nullptr ? WarmUp(c, cs, &frame, kWarmUpdates) : "no controller";
  const int64_t heap = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes() - before;
  const int64_t blocks = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks() - blocksBefore;
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
  } else {
    const uint64_t news = ThreadNewCount();
    const uint64_t allocs = alloc.AllocCount();
    for (int i = 0; i < kCountedUpdates; ++i) {
      cs.drive(c, frame++);
      c->Update(kStepMs, true);
    }
    const uint64_t made = ThreadNewCount() - news + alloc.AllocCount() - allocs;
    for (auto _ : state) {
      cs.drive(c, frame++);
      c->Update(kStepMs, true);
      benchmark::DoNotOptimize(c->GetFinalPoseBuffer());
    }
    SetRateCounters(state, 1.0, bones);
    state.counters["heap_bytes"] = static_cast<double>(heap);
    state.counters["heap_blocks"] = static_cast<double>(blocks);
    state.counters["allocs_per_update"] = static_cast<double>(made) / kCountedUpdates;
  }
  set.Destroy(c);
  set.Destroy(loader);
}

void BM_OneClip(benchmark::State& state) {
  RunCase(state, {OneClipDef(static_cast<int>(state.range(0))), {20}, 1, 1, NoDrive});
}

void BM_Blend2(benchmark::State& state) {
  RunCase(state, {Blend2Def(static_cast<int>(state.range(0))), {20, 21, 22}, 3, 1, NoDrive});
}

void BM_BlendN(benchmark::State& state) {
  RunCase(
      state,
      {BlendNDef(static_cast<int>(state.range(0))), {20, 21, 22, 23, 24, 25}, 3, 1, SweepBlendN});
}

void BM_SimpleSMCrossFade(benchmark::State& state) {
  RunCase(state, {SimpleSMDef(static_cast<int>(state.range(0))), {20, 31, 32}, 3, 1, NoDrive});
}

void BM_StateCrossFade(benchmark::State& state) {
  RunCase(state, {StateFadeDef(static_cast<int>(state.range(0))), {}, 1, 2, FlipState});
}

// `def` with every clip name pointing at the clip's compact form.
std::string Compacted(std::string def) {
  for (size_t at = def.find(".json\""); at != std::string::npos; at = def.find(".json\"", at)) {
    def.replace(at, 5, ".ancl");
  }
  return def;
}

void BM_OneClipCompact(benchmark::State& state) {
  RunCase(state, {Compacted(OneClipDef(static_cast<int>(state.range(0)))), {20}, 1, 1, NoDrive});
}

void BM_Blend2Compact(benchmark::State& state) {
  RunCase(state,
          {Compacted(Blend2Def(static_cast<int>(state.range(0)))), {20, 21, 22}, 3, 1, NoDrive});
}

void BoneArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bones");
  for (int bones : {8, 16, 32, 64, 128, 256}) b->Arg(bones);
}

BENCHMARK(BM_OneClip)->Apply(BoneArgs);
BENCHMARK(BM_Blend2)->Apply(BoneArgs);
BENCHMARK(BM_OneClipCompact)->Arg(64)->ArgName("bones");
BENCHMARK(BM_Blend2Compact)->Arg(64)->ArgName("bones");
BENCHMARK(BM_BlendN)->Apply(BoneArgs);
BENCHMARK(BM_SimpleSMCrossFade)->Apply(BoneArgs);
BENCHMARK(BM_StateCrossFade)->Apply(BoneArgs);

// The character example (examples/character.json, its own clips and
// skeleton): heap one controller holds once warmed up through every state
// (speed ramped, mode switched, the gesture message posted, level of detail
// changed), and the time of an update of it.
void BM_CharacterExample(benchmark::State& state) {
  std::ifstream in(std::string(ANIMCTRL_SOURCE_DIR) + "/examples/character.json", std::ios::binary);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (json.empty()) {
    state.SkipWithError("examples/character.json not found");
    return;
  }
  DOLPBase::CountingAlloc alloc;
  pelm::AnimCtrlManager mgr(&alloc);
  mgr.SetClientRootPath(std::string(ANIMCTRL_SOURCE_DIR) + "/examples/");
  const std::string key = mgr.LoadAnimDefFromBuffer(json.data(), json.size(), "character");
  auto make = [&]() -> pelm::AnimCtrl* {
    auto* c = key.empty() ? nullptr : dynamic_cast<pelm::AnimCtrl*>(mgr.CreateMachine(key));
    if (c != nullptr) c->Start();
    return c;
  };
  const int speed = key.empty() ? -1 : mgr.FindAnimDef(key)->FindParameter("speed");
  const int mode = key.empty() ? -1 : mgr.FindAnimDef(key)->FindParameter("mode");
  auto drive = [&](pelm::AnimCtrl* c, uint64_t f) {
    c->SetParameter(static_cast<unsigned>(speed), 1.0f + std::sin(static_cast<float>(f) * 0.02f));
    c->SetParameter(static_cast<unsigned>(mode), static_cast<int>((f / 90) % 2));
    if (f % 120 == 40) c->PostMessage("wave");
    c->SetLOD(static_cast<int>((f / 150) % 2));
    c->Update(33.3f, true);
  };
  pelm::AnimCtrl* loader = make();
  if (loader == nullptr || speed < 0 || mode < 0) {
    state.SkipWithError("the character example did not load");
    if (loader != nullptr) pelm::HSMManager::DestroyMachine(loader);
    return;
  }
  for (uint64_t f = 0; f < 400; ++f) drive(loader, f);
  const int64_t before = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes();
  const int64_t blocksBefore = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks();
  pelm::AnimCtrl* c = make();
  uint64_t frame = 0;
  for (; frame < 400; ++frame) drive(c, frame);
  const int64_t heap = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes() - before;
  const int64_t blocks = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks() - blocksBefore;
  const uint64_t news = ThreadNewCount();
  const uint64_t allocs = alloc.AllocCount();
  for (int i = 0; i < kCountedUpdates; ++i) drive(c, frame++);
  const uint64_t made = ThreadNewCount() - news + alloc.AllocCount() - allocs;
  for (auto _ : state) {
    drive(c, frame++);
    benchmark::DoNotOptimize(c->GetFinalPoseBuffer());
  }
  SetRateCounters(state, 1.0, c->GetBoneCount());
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["heap_blocks"] = static_cast<double>(blocks);
  state.counters["allocs_per_update"] = static_cast<double>(made) / kCountedUpdates;
  pelm::HSMManager::DestroyMachine(c);
  pelm::HSMManager::DestroyMachine(loader);
}

BENCHMARK(BM_CharacterExample);

// ---- Many controllers

// Makes `count` controllers of `set`, each warmed up by a different number
// of updates so that they sample different frames of the clips.
std::vector<pelm::AnimCtrl*> MakeStaggered(ControllerSet* set, int count, int first) {
  std::vector<pelm::AnimCtrl*> out;
  for (int i = 0; i < count; ++i) {
    pelm::AnimCtrl* c = set->Make();
    if (c == nullptr) break;
    const int warm = 1 + (first + i) % 120;
    for (int k = 0; k < warm; ++k) c->Update(kStepMs, true);
    out.push_back(c);
  }
  return out;
}

// Many controllers of the Blend2 definition (1,000; 10 and 100 show how the
// cost per update grows with the memory the set spans) updated one after
// another per iteration on one thread.
void BM_Blend2Controllers(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  DOLPBase::CountingAlloc alloc;
  ControllerSet set(Blend2Def(bones), &alloc);
  pelm::AnimCtrl* loader = set.Make();
  if (loader == nullptr) {
    state.SkipWithError("the definition did not load or made no controller");
    return;
  }
  loader->Update(kStepMs, true);
  const int64_t before = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes();
  const int64_t blocksBefore = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks();
  std::vector<pelm::AnimCtrl*> ctrls = MakeStaggered(&set, count, 0);
  const int64_t heap = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes() - before;
  const int64_t blocks = static_cast<int64_t>(alloc.LiveBlocks()) + LiveNewBlocks() - blocksBefore;
  if (static_cast<int>(ctrls.size()) != count) {
    state.SkipWithError("could not make every controller");
  } else {
    const uint64_t news = ThreadNewCount();
    const uint64_t allocs = alloc.AllocCount();
    for (int r = 0; r < kCountedRounds; ++r) {
      for (pelm::AnimCtrl* c : ctrls) c->Update(kStepMs, true);
    }
    const uint64_t made = ThreadNewCount() - news + alloc.AllocCount() - allocs;
    for (auto _ : state) {
      for (pelm::AnimCtrl* c : ctrls) c->Update(kStepMs, true);
      benchmark::ClobberMemory();
    }
    SetRateCounters(state, count, bones);
    state.counters["heap_bytes"] = static_cast<double>(heap) / count;
    state.counters["heap_blocks"] = static_cast<double>(blocks) / count;
    state.counters["allocs_per_update"] =
        static_cast<double>(made) / (static_cast<double>(kCountedRounds) * count);
  }
  for (pelm::AnimCtrl* c : ctrls) set.Destroy(c);
  set.Destroy(loader);
}

BENCHMARK(BM_Blend2Controllers)
    ->ArgNames({"bones", "controllers"})
    ->Args({64, 10})
    ->Args({64, 100})
    ->Args({64, kManyControllers});

// The same 1,000 controllers spread over the benchmark's threads: each
// thread makes and updates its own share; the definition and the clips are
// shared. t_update is wall time over all updates of all threads, and
// updates_per_s the combined throughput.
struct Shared {
  explicit Shared(int bones) : set(Blend2Def(bones), &alloc) {}
  AtomicCountingAlloc alloc;
  ControllerSet set;
};

Shared* SharedBlend2(int bones) {
  // Made once and kept until exit: the threads of every run use it.
  static Shared* shared = new Shared(bones);
  return shared;
}

std::mutex gMakeMutex;  // controller creation and destruction are not measured

void BM_Blend2Controllers1000Threads(benchmark::State& state) {
  const int bones = static_cast<int>(state.range(0));
  const int threads = state.threads();
  const int t = state.thread_index();
  const int share = kManyControllers / threads + (t < kManyControllers % threads ? 1 : 0);
  std::vector<pelm::AnimCtrl*> ctrls;
  {
    std::lock_guard<std::mutex> lock(gMakeMutex);
    ctrls = MakeStaggered(&SharedBlend2(bones)->set, share, t * 7);
  }
  if (static_cast<int>(ctrls.size()) != share) {
    state.SkipWithError("could not make every controller");
  } else {
    // Allocations of this thread only (both counters are per thread).
    const uint64_t before = ThreadNewCount() + ThreadLibAllocCount();
    for (int r = 0; r < kCountedRounds; ++r) {
      for (pelm::AnimCtrl* c : ctrls) c->Update(kStepMs, true);
    }
    const uint64_t made = ThreadNewCount() + ThreadLibAllocCount() - before;
    for (auto _ : state) {
      for (pelm::AnimCtrl* c : ctrls) c->Update(kStepMs, true);
      benchmark::ClobberMemory();
    }
    // Counters are summed over the threads, and the iteration count that
    // rates are taken over is summed too (every thread runs the same
    // number): each thread contributes share / threads updates per
    // iteration, so that the total is the 1,000 updates of one round.
    const double perIteration = static_cast<double>(share) / threads;
    SetRateCounters(state, perIteration, bones);
    state.counters["updates_per_s"] =
        benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocs_per_update"] =
        static_cast<double>(made) / (static_cast<double>(kCountedRounds) * kManyControllers);
  }
  std::lock_guard<std::mutex> lock(gMakeMutex);
  for (pelm::AnimCtrl* c : ctrls) SharedBlend2(bones)->set.Destroy(c);
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bones")->Arg(64)->UseRealTime();
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int n : {1, 2, 4}) {
    if (n < all) b->Threads(n);
  }
  b->Threads(all);
}

BENCHMARK(BM_Blend2Controllers1000Threads)->Apply(ThreadArgs);

}  // namespace
}  // namespace animbench
