// Run-time state of the embedded state machine node: plays the node of its
// current state, switches state when a transition's conditions hold (telling
// the machine with a type-3 event) and cross-fades from the old state's pose
// to the new one's for the transition's duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "graph/base_node.h"
#include "host/hsm.h"
#include "pose/inertialization.h"

namespace pelm {

class SimpleSMDef;
struct SimpleStateDef;
struct SimpleTransitionDef;

class ANIMCTRL_EXPORT SimpleSMState : public BRIXBaseNodeState {
 public:
  SimpleSMState();
  ~SimpleSMState() override;

  // `time` in milliseconds when `isDelta`, else an event position; both are
  // passed to the current state's node.
  void Update(float time, bool isDelta) override;
  // Binds the state; a machine with inertial transitions also makes its
  // per-bone buffers here, so that switching allocates nothing.
  void Init(BRIXBaseNodeDef* def, SMState* owner) override;

  // True when a message of exactly this name (case-sensitive) is gathered.
  bool HasMessage(const std::string& name) const;
  size_t MessageCount() const { return messageCount_; }
  // The gathered message names, ascending; `i` below MessageCount().
  const std::string& MessageAt(size_t i) const { return messages_[i]; }

  // The machine that owns the graph, or null.
  HSM* Machine() const;

  // Makes room for `names` in the gathered list and the query map: every
  // name the owning machine holds reserved (its other embedded machines'
  // and its transitions' too) reaches this machine's gathering when posted,
  // which then allocates nothing. The controller calls it once all its
  // states exist.
  void ReserveMessageNames(const std::vector<std::string>& names);

  uint32_t currentState = 0;      // 0: no state entered yet
  uint32_t previousState = 0;     // state fading out during a cross-fade; else 0
  uint32_t activeTransition = 0;  // transition whose cross-fade runs; else 0
  float elapsed = 0.0f;           // milliseconds since the running transition fired
  bool inTransition = false;      // a cross-fade runs
  bool inertial = false;          // ... and it is an inertial transition
  // A transition whose conditions held and that waits for a sync marker of
  // the current state's leading clip.
  bool waiting = false;
  uint32_t waitingTransition = 0;  // its ID while `waiting`

 private:
  // What a state ID resolves to: its definition and the node that plays it.
  struct StateEntry {
    bool known = false;
    uint32_t id = 0;
    const SimpleStateDef* state = nullptr;
    BRIXBaseNodeState* node = nullptr;
  };
  // The entry of `id`, from the last few looked up (an update needs the
  // current and the previous state), else looked up and remembered.
  const StateEntry& Lookup(const SimpleSMDef& sm, uint32_t id) const;
  // The node state that plays state `id`, or null when the state has no
  // registered node, was cut from the graph, or names this node.
  BRIXBaseNodeState* StateNode(const SimpleSMDef& sm, uint32_t id) const;
  // Reserves the message names this machine's conditions test with the
  // owning machine, and room for them in the gathered list and the query
  // map, so that their first arrival allocates nothing.
  void ReserveMessages(const SimpleSMDef& sm);
  void GatherMessages(const HSM& machine);
  void AddMessage(const std::string& name);
  bool Fires(const SimpleTransitionDef& t);
  // Looks for a transition out of the current state, whose node `current`
  // has been updated; true when one fired. During an inertial transition
  // only inertial transitions may fire.
  bool SearchTransitions(const SimpleSMDef& sm, BRIXBaseNodeState* current);
  void Fire(const SimpleSMDef& sm, uint32_t id, const SimpleTransitionDef& t);
  // Whether transition `t`, whose conditions hold, may fire in this update.
  bool GateOpen(const SimpleTransitionDef& t, BRIXBaseNodeState* current) const;
  // The other node's update arguments in the update in which `t` fired.
  static void StartArguments(const SimpleTransitionDef* t, BRIXBaseNodeState* source, float* time,
                             bool* isDelta);
  void BroadcastSwitch(const SimpleSMDef& sm, uint32_t transition, uint32_t left, uint32_t entered);
  void CrossFade(const SimpleSMDef& sm, BRIXBaseNodeState* current, bool firedNow, float time,
                 bool isDelta);
  void EndCrossFade();
  // An inertial transition's update; `interrupted`: it fired during another
  // inertial transition, whose offsets (`elapsedBefore` ms old at the start
  // of this update) still apply to the source.
  void Inertial(const SimpleSMDef& sm, BRIXBaseNodeState* current, bool firedNow, bool interrupted,
                float elapsedBefore, float time, bool isDelta);
  // Keeps this update's output as the newest of the recent output poses.
  void KeepOutput(float time, bool isDelta);
  // A fresh pose for a state without a node: invalid rest bones on full updates.
  void AcquireEmptyPose();

  // Gathered names, ascending, in [0, messageCount_); entries past the count
  // keep their buffers for reuse so that gathering allocates nothing once the
  // names have been seen.
  std::vector<std::string> messages_;
  size_t messageCount_ = 0;
  // Reused target of the machine's message query; names stay in it between
  // updates and only their flags are rewritten.
  std::map<std::string, bool> scratch_;
  GenericEvent event_;
  bool updating_ = false;  // guards against being re-entered through a state
  // Inertial transitions: the output pose of the last full update, the time
  // from it to the start of this update (ms; negative: unknown, as after a
  // synchronising update), and the offsets of the running transition. Empty
  // without inertial transitions.
  std::vector<BoneData> lastOutput_;
  bool haveLast_ = false;
  float sinceLast_ = -1.0f;
  std::vector<InertialBone> offsets_;
  static constexpr int kLookups = 3;
  mutable StateEntry lookups_[kLookups];
  mutable int nextLookup_ = 0;
};

}  // namespace pelm
