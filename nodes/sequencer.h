// The Sequencer node: plays its inputs one at a time, moving to the next
// entry in the update after the current one reports finished. Entries follow
// the input slots, a random pick or a shuffled cycle, and the node can publish
// the entry just started and the completion of the sequence into int
// parameters of the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "graph/base_node.h"

namespace pelm {

// How the next entry is chosen.
enum SequencerPlayOrder : uint32_t {
  kSequencerInOrder = 0,   // slot after slot, wrapping to slot 0
  kSequencerRandom = 1,    // a uniform pick at every step, repeats allowed
  kSequencerShuffled = 2,  // every slot once per cycle, in shuffled order
};

class ANIMCTRL_EXPORT SequencerDef : public BRIXBaseNodeDef {
 public:
  // The current entry.
  uint32_t MostInputsPerUpdate() const override { return 1; }
  int Release() override;
  int Init(const Value& json, IHSMAlloc* alloc) override;
  BRIXBaseNodeState* CreateState() override;

  uint32_t playOrder = kSequencerInOrder;
  uint32_t entryParam = 0;  // int parameter receiving each new slot; 0: none
  uint32_t doneParam = 0;   // int parameter raised when the sequence completes; 0: none
};

class ANIMCTRL_EXPORT SequencerState : public BRIXBaseNodeState {
 public:
  ~SequencerState() override;
  void Update(float time, bool isDelta) override;
  // The input whose event position this node reports.
  BRIXBaseNodeState* EventInput() override;
  bool IsFinished() override;
  float GetFraction() override;

  int32_t current = -1;  // slot being played; -1 before the first entry of a run
  bool entryFinished = false;
  bool orderReady = false;
  SequencerDef* seqDef = nullptr;  // not owned
  std::vector<uint32_t> order;     // shuffled play only: slots in play order
  size_t cursor = 0;               // next position in `order`; order.size() is the end

 private:
  void ChooseNext(size_t n);
  BRIXBaseNodeState* CurrentEntry() const;
};

// A uniform integer in [0, n) from 32-bit draws of `engine`, by rejection:
// with m = 2^32 - 1 a draw r is drawn again while r / n >= m / n (integer
// division) unless m % n == n - 1; the accepted r gives r % n. n = 0 gives 0
// without drawing.
ANIMCTRL_EXPORT uint32_t SequencerDrawBelow(std::mt19937& engine, uint32_t n);

// Forward Fisher-Yates pass over `order`: for i from 1 to size - 1, j is drawn
// in [0, i] and entries i and j are swapped.
ANIMCTRL_EXPORT void SequencerShuffle(std::mt19937& engine, std::vector<uint32_t>* order);

// The factory of the node type (node-factory table).
BRIXBaseNodeDef* CreateSequencerDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
