// Definition loading: a generated one-state definition of 1,000 nodes (an
// output, 499 Blend2 nodes and 500 Animation leaves) parsed and built by
// LoadAnimDefFromBuffer. Each iteration loads into a fresh manager; making
// and destroying the manager is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl_manager.h"
#include "bench/bench_support.h"

namespace animbench {
namespace {

constexpr int kNodes = 1000;
constexpr int kBones = 64;

void BM_LoadDefinition1000(benchmark::State& state) {
  std::vector<uint32_t> ids;
  const std::string json = LargeDef(kBones, kNodes, &ids);
  // Check once that the generated definition builds and evaluates every
  // node, and measure what the definition holds.
  DOLPBase::CountingAlloc alloc;
  int64_t defBytes = 0;
  {
    const int64_t before = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes();
    ControllerSet set(json, &alloc);
    defBytes = static_cast<int64_t>(alloc.LiveBytes()) + LiveNewBytes() - before;
    pelm::AnimCtrl* c = set.Make();
    std::string err = c == nullptr ? "the definition did not load or made no controller" : "";
    if (c != nullptr) {
      c->Update(kStepMs, true);
      err = CheckNodes(c, ids);
      // Every node below the output is evaluated (the output is not listed).
      if (err.empty() && c->GetActiveNodeCount() != kNodes - 1) {
        err = std::to_string(c->GetActiveNodeCount()) + " active nodes, expected " +
              std::to_string(kNodes - 1);
      }
      set.Destroy(c);
    }
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  const std::string root = ClipRoot();
  for (auto _ : state) {
    state.PauseTiming();
    auto mgr = std::make_unique<pelm::AnimCtrlManager>();
    mgr->SetClientRootPath(root);
    state.ResumeTiming();
    const std::string key = mgr->LoadAnimDefFromBuffer(json.data(), json.size(), "big");
    benchmark::DoNotOptimize(key.data());
    state.PauseTiming();
    mgr.reset();
    state.ResumeTiming();
  }
  const auto flags = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["t_node"] = benchmark::Counter(kNodes, flags);
  state.counters["def_heap_bytes"] = static_cast<double>(defBytes);
  state.counters["json_bytes"] = static_cast<double>(json.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}

BENCHMARK(BM_LoadDefinition1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace animbench

BENCHMARK_MAIN();
