// Reads the live values of the nodes of a controller's current graph.
#include "inspect.h"

#include <algorithm>
#include <string>
#include <vector>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/transition_blend_action.h"
#include "nodes/animation.h"
#include "nodes/blend2.h"
#include "nodes/blend_n.h"
#include "nodes/feather_blend2.h"
#include "nodes/sequencer.h"
#include "nodes/switch.h"
#include "sm/simple_sm_def.h"
#include "sm/simple_sm_state.h"

namespace animrun {
namespace {

// Weight per input slot: `lo` gets 1 - w and `lo + 1` gets w.
void WritePairWeights(JsonWriter& w, size_t slots, int lo, float weight) {
  w.Key("w");
  w.StartArray();
  for (size_t k = 0; k < slots; ++k) {
    double v = 0.0;
    // With 3 slots, lo 1 and weight 0.25 the array is [0, 0.75, 0.25]. A `lo` outside the slots is
    // harmless to the loop: when it is the last slot, the share of `lo + 1` is simply not written,
    // and -1 leaves just slot 0 with the weight.
    if (static_cast<int>(k) == lo) v += 1.0 - weight;
    if (static_cast<int>(k) == lo + 1) v += weight;
    WriteNumber(w, v);
  }
  w.EndArray();
}

// Slot 2 chosen out of 4 gives [0, 0, 1, 0]. An index outside the slots, such as -1, matches
// nothing and gives all zeros.
void WriteOneHot(JsonWriter& w, size_t slots, int chosen) {
  w.Key("w");
  w.StartArray();
  for (size_t k = 0; k < slots; ++k) w.Int(static_cast<int>(k) == chosen ? 1 : 0);
  w.EndArray();
}

// Writes the fraction and event position first, then lets the first matching cast decide which
// further keys follow. A node type that matches no branch keeps just "f" and "e". `node` is
// dereferenced at once, so the caller has to filter out null.
void WriteNodeValues(JsonWriter& w, pelm::BRIXBaseNodeState* node) {
  // Without a definition the slot count is 0, which makes the weight arrays below empty except
  // where a minimum of two is forced.
  const size_t slots = node->def != nullptr ? node->def->inputs.size() : 0;
  w.StartObject();
  w.Key("f");
  WriteNumber(w, node->GetFraction());
  w.Key("e");
  WriteNumber(w, node->GetCurrentEvent());
  if (auto* a = dynamic_cast<pelm::AnimationState*>(node)) {
    w.Key("t");
    // The clock runs in milliseconds and the page shows seconds, so 1500 is written as 1.5; the
    // duration below is written unscaled.
    WriteNumber(w, a->clock / 1000.0f);
    w.Key("d");
    WriteNumber(w, a->GetDuration());
  } else if (auto* b = dynamic_cast<pelm::Blend2State*>(node)) {
    // Two slots are written even if the definition lists fewer inputs, so both shares appear:
    // weight 0.25 gives [0.75, 0.25].
    WritePairWeights(w, std::max<size_t>(slots, 2), 0, b->weight);
  } else if (auto* n = dynamic_cast<pelm::BlendNState*>(node)) {
    WritePairWeights(w, slots, n->index, n->weight);
  } else if (auto* fb = dynamic_cast<pelm::FeatherBlend2State*>(node)) {
    WritePairWeights(w, std::max<size_t>(slots, 2), 0, fb->weight);
  } else if (auto* s = dynamic_cast<pelm::SwitchState*>(node)) {
    WriteOneHot(w, slots, s->selected);
  } else if (auto* q = dynamic_cast<pelm::SequencerState*>(node)) {
    WriteOneHot(w, slots, q->current);
  } else if (auto* sm = dynamic_cast<pelm::SimpleSMState*>(node)) {
    w.Key("c");
    w.Uint(sm->currentState);
    w.Key("p");
    // `previousState` counts only during a transition. Outside one, 0 is written, which the page's
    // script reads as "not fading".
    w.Uint(sm->inTransition ? sm->previousState : 0);
    w.Key("x");
    const auto* smDef = dynamic_cast<pelm::SimpleSMDef*>(node->def);
    // `t` is set only when the definition has the expected type, a transition runs and its ID is
    // found. Both "x" and "i" depend on this one pointer, so "i" cannot appear beside a null "x".
    const pelm::SimpleTransitionDef* t = smDef != nullptr && sm->inTransition
                                             ? smDef->FindTransition(sm->activeTransition)
                                             : nullptr;
    if (t != nullptr) {
      w.StartArray();
      // The two numbers are stored in different units: `elapsed` is scaled from milliseconds to
      // seconds, `duration` is written as it is. An elapsed 250 with duration 0.5 gives [0.25,
      // 0.5].
      WriteNumber(w, sm->elapsed / 1000.0f);
      WriteNumber(w, t->duration);
      w.EndArray();
    } else {
      w.Null();
    }
    if (t != nullptr && sm->inertial) {
      w.Key("i");
      w.Bool(true);
    }
    // Tested apart from `t`, so a waiting transition is reported even while "x" is null.
    if (sm->waiting) {
      w.Key("wt");
      w.Uint(sm->waitingTransition);
    }
  }
  w.EndObject();
}

}  // namespace

// Accepts a null controller and a current state that is not a blend tree graph. Both still give a
// complete object, with "x" null, "a" empty and "n" empty, so the page can read `view.a.length`
// and the keys of `view.n` without checking for them.
void WriteFrameInspection(JsonWriter& w, pelm::AnimCtrl* ctrl) {
  pelm::SMState* state = ctrl != nullptr ? ctrl->GetCurrentState() : nullptr;
  auto* graph = dynamic_cast<pelm::BlendTreeGraphState*>(state);
  w.StartObject();
  w.Key("s");
  w.Uint(state != nullptr ? state->GetID() : 0);
  w.Key("x");
  const pelm::TranstionBlendAction* fade =
      graph != nullptr ? graph->GetActiveTranstionBlend() : nullptr;
  // A fade that has finished may still be held by the graph state; it is written as null, which is
  // what makes the page clear the state it was fading from.
  if (fade != nullptr && !fade->finished) {
    w.StartArray();
    WriteNumber(w, fade->elapsed);
    WriteNumber(w, fade->duration);
    w.EndArray();
    if (fade->inertial) {
      w.Key("xi");
      w.Bool(true);
    }
  } else {
    w.Null();
  }
  if (const pelm::TransitionDef* waiting =
          ctrl != nullptr ? ctrl->GetWaitingTransition() : nullptr) {
    w.Key("wt");
    w.Uint(waiting->id);
  }
  pelm::BlendTreeState* root = graph != nullptr ? graph->GetBT() : nullptr;
  w.Key("a");
  w.StartArray();
  if (root != nullptr) {
    // The IDs are copied as they stand, including repeats, to keep the evaluation order.
    for (uint32_t id : root->activeNodes) w.Uint(id);
  }
  w.EndArray();
  w.Key("n");
  w.StartObject();
  if (root != nullptr) {
    std::vector<uint32_t> seen;
    for (uint32_t id : root->activeNodes) {
      // "n" is a JSON object, so an ID may be a key only once. Active nodes 4, 7, 4 give "a" as
      // [4, 7, 4] but just the keys "4" and "7" here.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      pelm::BRIXBaseNodeState* node = root->Find(id);
      // An ID that resolves to no node stays in "a" and gets no entry in "n".
      if (node == nullptr) continue;
      const std::string key = std::to_string(id);
      w.Key(key.c_str());
      WriteNodeValues(w, node);
    }
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace animrun
