// Loading and checking at scale: chains of 1e5 PassThrough nodes (IDs
// falling and rising from the output down), the same closed into one cycle,
// a dense graph of 2,000 BlendN nodes with 100 parents each (also with a back
// link per node, and 1e5 nodes with 10 parents and back links), a ring of
// 1e5 embedded machines, and `animctrl-run check` on 1e5 nodes and on
// 1e5 transitions (run as a process, as a user runs it; the load of the same
// definition is measured beside it).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "anim/anim_ctrl_manager.h"
#include "bench/bench_support.h"

namespace animbench {
namespace {

// Builds large animation definitions as JSON text and times how long they take to load or check.
// Each generator joins node objects from Node() into one child list, and Document() wraps that
// list with a parameter, a state, the transitions and a skeleton. The finished text goes either to
// Load(), which parses it in this process, or to Check(), which writes it to a temporary file and
// runs the tool on it; the latter is compiled in when ANIMCTRL_RUN_PATH is defined. The text is
// complete before either timing loop starts, so generating it is not measured.
constexpr uint32_t kState = 1;
constexpr int kScaleBones = 16;  // a bone count the generated clips have

// Returns a bare "SKELETON" member without enclosing braces, so Document() can place it inside its
// own object. The bones form a single chain: bone 0 names itself as parent and bone i names i - 1,
// each with an identity matrix.
std::string Skeleton() {
  std::string s = R"("SKELETON": {"SKEL_Bones": [)";
  for (int i = 0; i < kScaleBones; ++i) {
    s += std::string(i ? "," : "") + R"({"BONE_ID": )" + std::to_string(i) +
         R"(, "BONE_Parent": )" + std::to_string(i ? i - 1 : 0) + R"(, "BONE_Name": "b)" +
         std::to_string(i) + R"(", "BONE_Matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})";
  }
  return s + "]}";
}

// `parents` is pasted in as raw JSON, so it may be one number ("1") or an array ("[3,4]"). `extra`
// holds further members without a leading comma; the comma is added here when it is not empty.
// Nothing is escaped.
std::string Node(const char* builder, uint32_t id, const std::string& parents,
                 const std::string& extra = "") {
  return R"({"NODE_Builder": ")" + std::string(builder) + R"(", "NODE_ID": )" + std::to_string(id) +
         R"(, "NODE_ParentIDs": )" + parents + R"(, "NODE_Name": "n)" + std::to_string(id) + "\"" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// `moreStates` follows the first state's closing brace directly, so text that is not empty must
// begin with a comma. The one parameter, "w", is the index 0 that the BlendN nodes and the
// transition conditions refer to.
std::string Document(const std::string& children, const std::string& transitions = "[]",
                     const std::string& moreStates = "") {
  return R"({"HSM_Parameters": [{"PARAM_Name": "w", "PARAM_Type": "float"}], "HSM_States": [)"
         R"({"NODE_Name": "S", "NODE_ID": 1, "NODE_Builder": "BLENDTREE", "BT_Children": [)" +
         children + "]}" + moreStates + R"(], "HSM_Transitions": )" + transitions + ", " +
         Skeleton() + "}";
}

// Output <- PassThrough <- ... <- Animation, `n` nodes in all. With
// `falling` the output has the highest ID and IDs fall towards the leaf (each
// link then closes on nodes already wired); otherwise they rise.
std::string ChainDef(int n, bool falling) {
  std::string children;
  // A PassThrough entry with six-digit IDs takes about 101 characters with its comma, so 110 per
  // node avoids repeated regrowth of the string.
  children.reserve(static_cast<size_t>(n) * 110);
  // The final + 1 keeps every ID clear of the state's ID 1. For n = 20000, falling IDs run from
  // 20002 at the output to 3 at the leaf, and rising IDs from 2 to 20001.
  auto id = [n, falling](int depth) {
    return static_cast<uint32_t>(falling ? n - depth + 1 : depth + 1) + 1;
  };
  for (int depth = 0; depth < n; ++depth) {
    const std::string parent = depth == 0 ? std::to_string(kState) : std::to_string(id(depth - 1));
    const char* builder = depth == 0 ? "OUTPUT" : depth == n - 1 ? "ANIMATION" : "PASSTHROUGH";
    std::string extra = depth == 0 ? R"("BASE_ParentID": 1)" : "";
    // This replaces `extra` rather than adding to it, so n must be at least 2 for the output to
    // keep its BASE_ParentID.
    if (depth == n - 1) extra = R"("ANIM_ClipName": ")" + ClipName(0, kScaleBones) + "\"";
    if (depth) children += ",";
    children += Node(builder, id(depth), parent, extra);
  }
  return Document(children);
}

// Output <- BlendN 2000 <- ... : BlendN node i takes slot i % 100 of each of
// the (up to) 100 nodes above it.
std::string DenseDef(int n, int parents) {
  // BlendN IDs run from 2 to n + 1, so n must stay below 99999 for the output's ID to remain
  // unique.
  std::string children = Node("OUTPUT", 100000, "1", R"("BASE_ParentID": 1)");
  for (int i = 1; i <= n; ++i) {
    std::string list = "[";
    // IDs start at 2: ID 1 is the state's.
    for (int p = i + 1; p <= std::min(n, i + parents); ++p) {
      list += (p > i + 1 ? "," : "") + std::to_string(p + 1);
    }
    // For the last node the loop above adds nothing, so the output's ID needs no comma before it.
    if (i == n) list += "100000";
    list += "]";
    children +=
        "," + Node("BLENDN", static_cast<uint32_t>(i + 1), list,
                   R"("BLEND_WeightParam": 0, "NODE_ParentIndex": )" + std::to_string(i % parents));
  }
  return Document(children);
}

// Output <- P1 <- P2 <- ... <- Pn-1 <- P1: every node after the output is a
// PassThrough and the last one reads the first, so the links form one cycle
// of n - 1 nodes and exactly one link is left unwired (which one depends on
// the ID order).
std::string CycleDef(int n, bool falling) {
  std::string children;
  children.reserve(static_cast<size_t>(n) * 110);
  auto id = [n, falling](int depth) {
    return static_cast<uint32_t>(falling ? n - depth + 1 : depth + 1) + 1;
  };
  for (int depth = 0; depth < n; ++depth) {
    std::string parent = depth == 0 ? std::to_string(kState) : std::to_string(id(depth - 1));
    if (depth == 1) parent = "[" + parent + ", " + std::to_string(id(n - 1)) + "]";
    if (depth) children += ",";
    children += Node(depth == 0 ? "OUTPUT" : "PASSTHROUGH", id(depth), parent,
                     depth == 0 ? R"("BASE_ParentID": 1)" : "");
  }
  return Document(children);
}

// DenseDef with back links: BlendN node i also names, first in its list, a
// node 1 to 50 below it as a parent, which would read a node that reads it,
// so every one of those links closes a cycle and is left unwired.
std::string DenseBackDef(int n, int parents) {
  std::string children = Node("OUTPUT", 10000000, "1", R"("BASE_ParentID": 1)");
  for (int i = 1; i <= n; ++i) {
    std::string list = "[";
    if (i > 1) list += std::to_string(1 + std::max(1, i - 1 - (i * 7) % 50)) + ",";
    for (int p = i + 1; p <= std::min(n, i + parents); ++p) list += std::to_string(p + 1) + ",";
    if (i == n) list += "10000000,";
    list.back() = ']';
    children +=
        "," + Node("BLENDN", static_cast<uint32_t>(i + 1), list,
                   R"("BLEND_WeightParam": 0, "NODE_ParentIndex": )" + std::to_string(i % parents));
  }
  return Document(children);
}

// Output <- M1, machine Mi having machine Mi+1 as its one state and the last
// machine the first: the state links form one cycle of n - 1 machines, one of
// them cut.
std::string MachineRingDef(int n) {
  std::string children = Node("OUTPUT", 2, "1", R"("BASE_ParentID": 1)");
  for (int i = 1; i < n; ++i) {
    const uint32_t id = static_cast<uint32_t>(i + 2);
    const uint32_t state = i + 1 < n ? id + 1 : 3;
    children += "," + Node("SIMPLESM", id, i == 1 ? "2" : "[]",
                           R"("States": [)" + std::to_string(state) + "]");
  }
  return Document(children);
}

// Output <- BlendN <- n - 2 Animation leaves.
std::string WideDef(int n) {
  std::string children = Node("OUTPUT", 1000000, "1", R"("BASE_ParentID": 1)");
  children += "," + Node("BLENDN", 1000001, "1000000", R"("BLEND_WeightParam": 0)");
  const std::string clip = R"("ANIM_ClipName": ")" + ClipName(0, kScaleBones) + "\"";
  // Leaves take IDs 2 to n - 1 and slots 0 to n - 3, and all name the same clip. With n = 100000
  // that is 99,998 leaves under one BlendN, well below the two IDs reserved above.
  for (int i = 0; i < n - 2; ++i) {
    children += "," + Node("ANIMATION", static_cast<uint32_t>(i + 2), "1000001",
                           R"("NODE_ParentIndex": )" + std::to_string(i) + ", " + clip);
  }
  return Document(children);
}

// Two states and `n` transitions between them, one condition each.
std::string TransitionsDef(int n) {
  const std::string clip = R"("ANIM_ClipName": ")" + ClipName(0, kScaleBones) + "\"";
  std::string children =
      Node("OUTPUT", 10, "1", R"("BASE_ParentID": 1)") + "," + Node("ANIMATION", 11, "10", clip);
  // The second state reuses node IDs 10 and 11, so the definition relies on node IDs being
  // separate per state. Its text starts with a comma because Document() appends it straight after
  // the first state.
  std::string second = R"(, {"NODE_Name": "T", "NODE_ID": 2, "NODE_Builder": "BLENDTREE", )"
                       R"("BT_Children": [)" +
                       Node("OUTPUT", 10, "2", R"("BASE_ParentID": 2)") + "," +
                       Node("ANIMATION", 11, "10", clip) + "]}";
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    // The direction alternates: i = 0 gives 1 -> 2, i = 1 gives 2 -> 1, so each state is the
    // source of half the transitions when n is even.
    list += std::string(i ? "," : "") + R"({"NODE_ID": )" + std::to_string(i + 1) +
            R"(, "TRANS_Source": )" + std::to_string(1 + i % 2) + R"(, "TRANS_Target": )" +
            std::to_string(2 - i % 2) +
            R"(, "TRANS_Conditions": [{"COND_Kind": 0, "COND_ParamType": 1, )"
            R"("COND_ParamIndex": 0, "COND_Op": 3, "COND_Value": 0.5}]})";
  }
  return Document(children, list + "]", second);
}

void Load(benchmark::State& state, const std::string& json) {
  const std::string root = ClipRoot();
  for (auto _ : state) {
    state.PauseTiming();
    auto mgr = std::make_unique<pelm::AnimCtrlManager>();
    mgr->SetClientRootPath(root);
    state.ResumeTiming();
    const std::string key = mgr->LoadAnimDefFromBuffer(json.data(), json.size(), "scale");
    if (key.empty()) state.SkipWithError("the definition did not load");
    state.PauseTiming();
    // Destroyed explicitly while the clock is stopped; left to the end of the scope, the
    // destructor would run after ResumeTiming and be counted.
    mgr.reset();
    state.ResumeTiming();
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

void BM_LoadChainFallingIds(benchmark::State& state) {
  Load(state, ChainDef(static_cast<int>(state.range(0)), true));
}
void BM_LoadChainRisingIds(benchmark::State& state) {
  Load(state, ChainDef(static_cast<int>(state.range(0)), false));
}
void BM_LoadDense(benchmark::State& state) {
  Load(state, DenseDef(static_cast<int>(state.range(0)), 100));
}
void BM_LoadCycleFallingIds(benchmark::State& state) {
  Load(state, CycleDef(static_cast<int>(state.range(0)), true));
}
void BM_LoadCycleRisingIds(benchmark::State& state) {
  Load(state, CycleDef(static_cast<int>(state.range(0)), false));
}
void BM_LoadDenseBack(benchmark::State& state) {
  Load(state, DenseBackDef(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}
void BM_LoadMachineRing(benchmark::State& state) {
  Load(state, MachineRingDef(static_cast<int>(state.range(0))));
}
void BM_LoadWide(benchmark::State& state) {
  Load(state, WideDef(static_cast<int>(state.range(0))));
}
void BM_LoadTransitions(benchmark::State& state) {
  Load(state, TransitionsDef(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_LoadChainFallingIds)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadChainRisingIds)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDense)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCycleFallingIds)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCycleRisingIds)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDenseBack)->Args({2000, 100})->Args({100000, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMachineRing)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWide)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTransitions)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef ANIMCTRL_RUN_PATH
// `animctrl-run check -q` on the definition, as a process.
void Check(benchmark::State& state, const std::string& json) {
  char dir[] = "/tmp/animctrl_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string file = std::string(dir) + "/def.json";
  std::ofstream(file, std::ios::binary) << json;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execl(ANIMCTRL_RUN_PATH, ANIMCTRL_RUN_PATH, "check", "-q", file.c_str(), "--root",
            ClipRoot().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) state.SkipWithError("check failed");
  }
  std::remove(file.c_str());
  rmdir(dir);
}

void BM_CheckWide(benchmark::State& state) {
  Check(state, WideDef(static_cast<int>(state.range(0))));
}
void BM_CheckTransitions(benchmark::State& state) {
  Check(state, TransitionsDef(static_cast<int>(state.range(0))));
}
void BM_CheckChainFallingIds(benchmark::State& state) {
  Check(state, ChainDef(static_cast<int>(state.range(0)), true));
}

void BM_CheckCycleFallingIds(benchmark::State& state) {
  Check(state, CycleDef(static_cast<int>(state.range(0)), true));
}
void BM_CheckDenseBack(benchmark::State& state) {
  Check(state, DenseBackDef(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}

BENCHMARK(BM_CheckWide)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckTransitions)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckChainFallingIds)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckCycleFallingIds)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckDenseBack)
    ->Args({2000, 100})
    ->Args({100000, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
}  // namespace animbench
