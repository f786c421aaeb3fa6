// Shared pieces of the benchmarks: generated clips (written once into a
// temporary directory), definition builders for every case, controller sets
// with allocation accounting, and the counters every case reports.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/base_lib.h"
#include "pose/bone_data.h"

namespace animbench {

// One update step: 60 Hz, in milliseconds.
constexpr float kStepMs = 16.7f;
// Clip sample rate (Hz) and length (frames; 61 frames at 30 Hz is 2 s).
constexpr float kClipRate = 30.0f;
constexpr int kClipFrames = 61;
// Clips generated per bone count; BlendN uses all of them.
constexpr int kClipCount = 5;

// ---- Allocation accounting (global operator new is replaced in
// alloc_count.cpp).

// Calls of any operator new made by the calling thread.
uint64_t ThreadNewCount();
// Alloc calls of any AtomicCountingAlloc made by the calling thread.
uint64_t ThreadLibAllocCount();
// Usable bytes of every block that global operator new handed out and that
// is not yet deleted (all threads).
int64_t LiveNewBytes();
// Blocks handed out by global operator new and not yet deleted (all threads).
int64_t LiveNewBlocks();

// A thread-safe counting allocator for controllers shared between threads
// (DOLPBase::CountingAlloc keeps plain counters).
class AtomicCountingAlloc : public DOLPBase::IHSMAlloc {
 public:
  void* Alloc(size_t size) override;
  void Free(void* p) override;
  uint64_t AllocCount() const { return allocs_.load(std::memory_order_relaxed); }
  int64_t LiveBytes() const { return live_.load(std::memory_order_relaxed); }
  int64_t LiveBlocks() const { return blocks_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> allocs_{0};
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> blocks_{0};
};

// ---- Clips

// Key frames of generated clip `index` for `bones` bones: every bone sits at
// its bind offset (0, 1, 0) plus a small sway and turns about its own axis
// by up to 0.6 rad, with a phase that differs by bone and by clip, so both
// the key-pose interpolation and the blends between clips take the full
// slerp path.
std::vector<std::vector<pelm::BoneData>> ClipFrames(int index, int bones);
// Root path (ending in '/') of the directory holding the generated clips
// for all bone counts used by the cases; written on first use.
const std::string& ClipRoot();
// File name of clip `index` at `bones` bones, relative to ClipRoot().
std::string ClipName(int index, int bones);
// The compact form of the same clip, beside it.
std::string CompactClipName(int index, int bones);

// ---- Definitions (JSON text)

// Graph state 1 playing clip 0.
std::string OneClipDef(int bones);
// Graph state 1: Blend2 (weight: float parameter 0) of clips 0 and 1.
std::string Blend2Def(int bones);
// Graph state 1: BlendN over clips 0..4 on float parameter 0 in [0, 1].
std::string BlendNDef(int bones);
// Graph state 1: a SimpleSM of two clip states whose transitions both hold
// always, with a 10 s cross-fade, so the machine is nearly always fading.
std::string SimpleSMDef(int bones);
// Graph states 1 and 2 (clip 0 and clip 1); 1 -> 2 when int parameter 0 is 1,
// 2 -> 1 when it is 0, cross-fades of 0.25 s.
std::string StateFadeDef(int bones);
// A one-state definition of `nodeCount` nodes: an output, a balanced tree of
// Blend2 nodes and Animation leaves (every leaf plays clip 0 or 1).
std::string LargeDef(int bones, int nodeCount, std::vector<uint32_t>* nodeIds);

// ---- Controllers

// A manager with one definition and controllers made from it.
class ControllerSet {
 public:
  // `alloc` null: the framework's default allocator.
  ControllerSet(const std::string& json, DOLPBase::IHSMAlloc* alloc);
  ~ControllerSet();
  ControllerSet(const ControllerSet&) = delete;
  ControllerSet& operator=(const ControllerSet&) = delete;

  bool Loaded() const { return !key_.empty(); }
  // A new started controller, or null.
  pelm::AnimCtrl* Make();
  // Destroys a controller made by Make.
  void Destroy(pelm::AnimCtrl* c);

 private:
  pelm::AnimCtrlManager mgr_;
  std::string key_;
};

// Empty when every node of `ids` exists in the controller's current graph,
// else a message naming the first missing one.
std::string CheckNodes(pelm::AnimCtrl* c, const std::vector<uint32_t>& ids);

// Sets the counters of an update case: time per update and per bone
// (`updates` controller updates per iteration of `bones` bones each). They
// are inverted rates, so they read in seconds with an SI prefix ("1.2us").
void SetRateCounters(benchmark::State& state, double updates, int bones);

}  // namespace animbench
