// Crowds: 10,000 controllers of three definitions (Blend2, BlendN with its
// parameter swept, two top-level states cross-fading on a flipped
// parameter), 64 bones, updated once per frame with tbb::parallel_for inside
// an arena of 1, 2, 4, 8 and all hardware threads. The library starts no
// thread; the benchmark owns them. With churn, 5 % of the controllers are
// destroyed and made anew per second of game time (60 frames), spread over
// the frames; the churn itself is not timed, only the updates. More cases
// tell the cost of churn apart (see Churn below).
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace animbench {
namespace {

constexpr int kCrowd = 10000;
constexpr int kCrowdBones = 64;
constexpr int kFramesPerSecond = 60;
constexpr int kSpares = 999;  // a multiple of 3: spare i is of definition i % 3

struct Crowd {
  Crowd() {
    sets.emplace_back(new ControllerSet(Blend2Def(kCrowdBones), &alloc));
    sets.emplace_back(new ControllerSet(BlendNDef(kCrowdBones), &alloc));
    sets.emplace_back(new ControllerSet(StateFadeDef(kCrowdBones), &alloc));
    // Clips are loaded by one controller per definition, kept for the
    // process, so that the memory per controller is the controllers' own.
    for (auto& s : sets) keep.push_back(s->Make());
    const int64_t before = LiveNewBytes() + alloc.LiveBytes();
    const int64_t blocksBefore = LiveNewBlocks() + alloc.LiveBlocks();
    ctrls.resize(kCrowd, nullptr);
    for (int i = 0; i < kCrowd; ++i) ctrls[static_cast<size_t>(i)] = Make(i);
    bytesPer = static_cast<double>(LiveNewBytes() + alloc.LiveBytes() - before) / kCrowd;
    blocksPer = static_cast<double>(LiveNewBlocks() + alloc.LiveBlocks() - blocksBefore) / kCrowd;
  }
  ~Crowd() {
    for (size_t i = 0; i < ctrls.size(); ++i) sets[i % 3]->Destroy(ctrls[i]);
    for (size_t i = 0; i < spare.size(); ++i) sets[i % 3]->Destroy(spare[i]);
    for (size_t i = 0; i < keep.size(); ++i) sets[i]->Destroy(keep[i]);
  }
  bool Ok() const {
    for (pelm::AnimCtrl* c : ctrls) {
      if (c == nullptr) return false;
    }
    return true;
  }
  // A controller of definition i % 3, warmed up by a number of updates that
  // differs per controller so they sample different frames.
  pelm::AnimCtrl* Make(int i) {
    pelm::AnimCtrl* c = sets[static_cast<size_t>(i % 3)]->Make();
    if (c == nullptr) return nullptr;
    const int warm = 1 + (i * 7) % 120;
    for (int k = 0; k < warm; ++k) c->Update(kStepMs, true);
    return c;
  }
  void Recreate(int i) {
    sets[static_cast<size_t>(i % 3)]->Destroy(ctrls[static_cast<size_t>(i)]);
    ctrls[static_cast<size_t>(i)] = Make(i);
  }
  // The work of Recreate(i), on a controller of the same definition that no
  // frame updates.
  void RecreateSpare(int i) {
    if (spare.empty()) spare.resize(kSpares, nullptr);
    pelm::AnimCtrl*& s = spare[static_cast<size_t>(i % kSpares)];
    if (s != nullptr) sets[static_cast<size_t>(i % kSpares % 3)]->Destroy(s);
    s = Make(i % kSpares);
  }
  // Visits the controllers in a random order from now on, each keeping its
  // definition (index modulo 3), once.
  void Shuffle() {
    if (shuffled) return;
    std::mt19937 rng(11);
    for (int k = 0; k < 3; ++k) {
      std::vector<pelm::AnimCtrl*> same;
      for (int i = k; i < kCrowd; i += 3) same.push_back(ctrls[static_cast<size_t>(i)]);
      std::shuffle(same.begin(), same.end(), rng);
      for (int i = k, j = 0; i < kCrowd; i += 3, ++j) ctrls[static_cast<size_t>(i)] = same[j];
    }
    shuffled = true;
  }
  // One frame: every controller driven and updated once.
  void Frame(uint64_t frame) {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, kCrowd, 64), [&](const tbb::blocked_range<int>& r) {
          for (int i = r.begin(); i < r.end(); ++i) {
            pelm::AnimCtrl* c = ctrls[static_cast<size_t>(i)];
            if (i % 3 == 1) {
              const float phase = 6.2831853f * static_cast<float>((frame + i) % 240) / 240.0f;
              c->SetParameter(0, 0.5f + 0.5f * std::sin(phase));
            } else if (i % 3 == 2) {
              c->SetParameter(0, static_cast<int>(((frame + i) / 30) % 2));
            }
            c->Update(kStepMs, true);
          }
        });
  }

  AtomicCountingAlloc alloc;  // declared first: outlives the sets
  std::vector<std::unique_ptr<ControllerSet>> sets;
  std::vector<pelm::AnimCtrl*> keep;
  std::vector<pelm::AnimCtrl*> ctrls;
  std::vector<pelm::AnimCtrl*> spare;  // made by RecreateSpare
  bool shuffled = false;
  double bytesPer = 0.0;
  double blocksPer = 0.0;
};

Crowd& TheCrowd() {
  static Crowd crowd;
  return crowd;
}

// Churn as a host would best do it: a thread of the host's own makes the
// replacement controllers (and destroys the ones taken out) while the
// frames run, and between frames the frame's thread only swaps pointers.
class Maker {
 public:
  explicit Maker(Crowd& crowd) : crowd_(crowd), thread_([this] { Run(); }) {}
  ~Maker() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    for (int k = 0; k < 3; ++k) {
      for (pelm::AnimCtrl* c : ready_[k]) crowd_.sets[static_cast<size_t>(k)]->Destroy(c);
    }
    for (const Retired& r : retired_) crowd_.sets[static_cast<size_t>(r.kind)]->Destroy(r.ctrl);
  }
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;

  // Puts a prepared controller in place of controller i; false when none of
  // its definition is ready yet.
  bool Swap(int i) {
    const int k = i % 3;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (ready_[k].empty()) return false;
      pelm::AnimCtrl*& slot = crowd_.ctrls[static_cast<size_t>(i)];
      retired_.push_back(Retired{k, slot});
      slot = ready_[k].back();
      ready_[k].pop_back();
    }
    cv_.notify_one();
    return true;
  }

 private:
  struct Retired {
    int kind;
    pelm::AnimCtrl* ctrl;
  };
  static constexpr size_t kReady = 16;  // per definition: about six frames' worth

  void Run() {
    std::unique_lock<std::mutex> lock(m_);
    int made = 0;
    std::vector<Retired> old;  // swapped with retired_, so both keep their room
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !retired_.empty() || Short() >= 0; });
      if (stop_) return;
      old.clear();
      old.swap(retired_);
      const int k = Short();
      lock.unlock();
      for (const Retired& r : old) crowd_.sets[static_cast<size_t>(r.kind)]->Destroy(r.ctrl);
      // Make(i) makes one of definition i % 3; the warm-up varies with i.
      pelm::AnimCtrl* c = k >= 0 ? crowd_.Make(k + 3 * (made++ % 1000)) : nullptr;
      lock.lock();
      if (c != nullptr) ready_[k].push_back(c);
    }
  }
  // A definition with fewer than kReady prepared controllers, or -1.
  int Short() const {
    for (int k = 0; k < 3; ++k) {
      if (ready_[k].size() < kReady) return k;
    }
    return -1;
  }

  Crowd& crowd_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pelm::AnimCtrl*> ready_[3];
  std::vector<Retired> retired_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// What the churn argument asks for. The cases beside churn itself tell its
// cost apart: the frame's surroundings (the pause between frames, in which
// the arena's threads go idle; the main thread's caches filled with the new
// controllers' memory) and the crowd's own (controllers made after start-up
// running slower than those made before, or out of the walk's order).
enum Churn {
  kNoChurn = 0,
  kChurn = 1,       // 5 % of the controllers recreated per second, untimed
  kSpareChurn = 2,  // the same recreations, of spare controllers not updated
  kAfterChurn = 3,  // every controller recreated once (random order) first
  kShuffled = 4,    // no churn, controllers visited out of creation order
  kPause = 5,       // no churn: the timing paused as long as churn takes
  kPrepared = 6,    // churn, made on a thread of its own; the swaps timed
};

// range(0): threads (0: all hardware threads); range(1): a Churn.
void BM_Crowd(benchmark::State& state) {
  Crowd& crowd = TheCrowd();
  if (!crowd.Ok()) return state.SkipWithError("a definition did not load or made no controller");
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = state.range(0) == 0 ? hw : static_cast<int>(state.range(0));
  const auto mode = static_cast<Churn>(state.range(1));
  const bool churn = mode == kChurn;
  if (mode == kAfterChurn) {
    static bool recreated = false;
    if (!recreated) {
      std::vector<int> order(kCrowd);
      for (int i = 0; i < kCrowd; ++i) order[static_cast<size_t>(i)] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      for (int i : order) crowd.Recreate(i);
      recreated = crowd.Ok();
      if (!recreated) return state.SkipWithError("a recreated controller could not be made");
    }
  }
  if (mode == kShuffled) crowd.Shuffle();
  // For kPause: how long one recreation takes, measured on spare controllers.
  double recreateSeconds = 0.0;
  if (mode == kPause) {
    constexpr int kTimed = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTimed; ++i) crowd.RecreateSpare(i);
    recreateSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kTimed;
    state.counters["recreate_us"] = recreateSeconds * 1e6;
  }
  std::unique_ptr<Maker> maker;
  if (mode == kPrepared) maker.reset(new Maker(crowd));
  int missed = 0;  // swaps owed while no prepared controller was ready
  tbb::task_arena arena(threads);
  // 5 % per second at 60 frames per second.
  const double perFrame = 0.05 * kCrowd / kFramesPerSecond;
  double owed = 0.0;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, kCrowd - 1);
  uint64_t frame = 0;
  arena.execute([&] { crowd.Frame(frame++); });  // warm the arena's threads
  for (auto _ : state) {
    if (churn) {
      state.PauseTiming();
      for (owed += perFrame; owed >= 1.0; owed -= 1.0) crowd.Recreate(pick(rng));
      state.ResumeTiming();
    } else if (mode == kSpareChurn) {
      state.PauseTiming();
      for (owed += perFrame; owed >= 1.0; owed -= 1.0) crowd.RecreateSpare(pick(rng));
      state.ResumeTiming();
    } else if (mode == kPrepared) {
      for (owed += perFrame; owed >= 1.0; owed -= 1.0) {
        if (!maker->Swap(pick(rng))) ++missed;
      }
    } else if (mode == kPause) {
      state.PauseTiming();
      int count = 0;
      for (owed += perFrame; owed >= 1.0; owed -= 1.0) ++count;
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(count * recreateSeconds);
      while (std::chrono::steady_clock::now() < until) {
      }
      state.ResumeTiming();
    }
    arena.execute([&] { crowd.Frame(frame++); });
  }
  if (mode == kPrepared) {
    maker.reset();
    state.counters["missed"] = missed;
  }
  state.counters["threads"] = threads;
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(kCrowd), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["t_update"] = benchmark::Counter(
      static_cast<double>(kCrowd),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_bytes"] = crowd.bytesPer;
  state.counters["heap_blocks"] = crowd.blocksPer;
}

void CrowdArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "churn"})->UseRealTime()->Unit(benchmark::kMillisecond);
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The cases after churn and shuffled come last: they leave the crowd
  // recreated and shuffled.
  for (int churn : {kNoChurn, kChurn, kSpareChurn, kPause, kPrepared, kAfterChurn, kShuffled}) {
    for (int n : {1, 2, 4, 8}) {
      if (n <= hw) b->Args({n, churn});
    }
    b->Args({0, churn});
  }
}

BENCHMARK(BM_Crowd)->Apply(CrowdArgs)->MinTime(2.0);

}  // namespace
}  // namespace animbench
