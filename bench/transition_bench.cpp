// The cost of an inertial switch against the cross-fade of the same switch,
// at the top level and inside the embedded state machine. Each state is a
// Blend2 of two generated clips; the state parameter flips every 15 updates
// (0.25 s) and each transition lasts 0.25 s, so nearly every measured update
// runs a transition. Reported: time per update and per bone.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "support/test_util.h"

namespace animbench {
namespace {

constexpr int kFlipEvery = 15;

std::string Mode(bool inertial) {
  return inertial ? "\"TRANS_BlendMode\": \"inertial\"" : "\"TRANS_BlendMode\": \"crossfade\"";
}

// "p == value" from `source` to `target` over 0.25 s.
std::string Switch(uint32_t id, uint32_t source, uint32_t target, int value, bool inertial) {
  return "{\"NODE_ID\": " + std::to_string(id) + ", \"TRANS_Source\": " + std::to_string(source) +
         ", \"TRANS_Target\": " + std::to_string(target) + ", \"TRANS_Duration\": 0.25, " +
         Mode(inertial) +
         ", \"TRANS_Conditions\": [{\"COND_Kind\": 0, \"COND_ParamType\": 0, "
         "\"COND_ParamIndex\": 0, \"COND_Op\": 1, \"COND_Value\": " +
         std::to_string(value) + "}]}";
}

// A Blend2 `id` (weight: float parameter 1) under `parent` of clips `a` and
// `b` in nodes id + 1 and id + 2.
std::string BlendOf(uint32_t id, const std::string& parent, int a, int b, int bones) {
  auto clip = [&](uint32_t node, int slot, int clipIndex) {
    return testutil::Node("ANIMATION", node, std::to_string(id),
                          "\"NODE_ParentIndex\": " + std::to_string(slot) +
                              ", \"ANIM_ClipName\": \"" + ClipName(clipIndex, bones) +
                              "\", \"NODE_Loop\": true");
  };
  return testutil::Node("BLEND2", id, parent, "\"BLEND_WeightParam\": 1") + "," +
         clip(id + 1, 0, a) + "," + clip(id + 2, 1, b);
}

const std::string kParams =
    "[{\"PARAM_Name\": \"p\", \"PARAM_Type\": \"int\"}, {\"PARAM_Name\": \"w\", "
    "\"PARAM_Type\": \"float\", \"PARAM_Default\": 0.35}]";

std::string TopLevelDef(int bones, bool inertial) {
  const std::string states =
      "[" +
      testutil::GraphState(1, "A", testutil::Output(10, 1) + "," + BlendOf(11, "10", 0, 1, bones)) +
      "," +
      testutil::GraphState(2, "B", testutil::Output(20, 2) + "," + BlendOf(21, "20", 2, 3, bones)) +
      "]";
  return testutil::Definition(
      kParams, states,
      "[" + Switch(1, 1, 2, 1, inertial) + "," + Switch(2, 2, 1, 0, inertial) + "]", bones,
      "\"HSM_InitialState\": 1");
}

std::string EmbeddedDef(int bones, bool inertial) {
  // States 30 and 40 of the machine are the two Blend2 nodes.
  const std::string sm = testutil::Node(
      "SIMPLESM", 20, "10",
      "\"States\": [30, 40], \"SM_InitialState\": 30, \"Transitions\": [" +
          Switch(1, 30, 40, 1, inertial) + "," + Switch(2, 40, 30, 0, inertial) + "]");
  const std::string nodes = testutil::Output(10, 1) + "," + sm + "," +
                            BlendOf(30, "[]", 0, 1, bones) + "," + BlendOf(40, "[]", 2, 3, bones);
  return testutil::Definition(kParams, "[" + testutil::GraphState(1, "G", nodes) + "]", "[]",
                              bones);
}

void RunSwitching(benchmark::State& state, const std::string& json) {
  const int bones = static_cast<int>(state.range(0));
  ControllerSet set(json, nullptr);
  pelm::AnimCtrl* c = set.Make();
  if (c == nullptr) {
    state.SkipWithError("the definition did not load");
    return;
  }
  uint64_t frame = 0;
  auto step = [&] {
    c->SetParameter(0, static_cast<int>((frame++ / kFlipEvery) % 2));
    c->Update(kStepMs, true);
  };
  for (int i = 0; i < 8 * kFlipEvery; ++i) step();
  for (auto _ : state) {
    step();
    benchmark::ClobberMemory();
  }
  SetRateCounters(state, 1.0, bones);
  set.Destroy(c);
}

void BM_TopLevelSwitchCrossFade(benchmark::State& state) {
  RunSwitching(state, TopLevelDef(static_cast<int>(state.range(0)), false));
}
void BM_TopLevelSwitchInertial(benchmark::State& state) {
  RunSwitching(state, TopLevelDef(static_cast<int>(state.range(0)), true));
}
void BM_EmbeddedSwitchCrossFade(benchmark::State& state) {
  RunSwitching(state, EmbeddedDef(static_cast<int>(state.range(0)), false));
}
void BM_EmbeddedSwitchInertial(benchmark::State& state) {
  RunSwitching(state, EmbeddedDef(static_cast<int>(state.range(0)), true));
}

BENCHMARK(BM_TopLevelSwitchCrossFade)->Arg(64)->Arg(256);
BENCHMARK(BM_TopLevelSwitchInertial)->Arg(64)->Arg(256);
BENCHMARK(BM_EmbeddedSwitchCrossFade)->Arg(64)->Arg(256);
BENCHMARK(BM_EmbeddedSwitchInertial)->Arg(64)->Arg(256);

}  // namespace
}  // namespace animbench
