#include "sm/simple_sm_state.h"

#include <algorithm>
#include <cmath>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "host/event_layout.h"
#include "host/time_units.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"
#include "sm/simple_sm_def.h"

namespace pelm {

namespace {

// Distinct message names remembered in the scratch map before it is emptied;
// bounds its size when a host posts ever new names.
constexpr size_t kMaxScratchNames = 256;

// The root motion filed under `key` this frame, or the identity.
TrajectoryDelta DeltaOf(const PosePool& pool, int key) {
  const TrajectoryDelta* d = pool.FindTrajectoryDelta(key);
  return d != nullptr ? *d : TrajectoryDelta{};
}

}  // namespace

SimpleSMState::SimpleSMState() { ClearEvent(&event_); }

SimpleSMState::~SimpleSMState() = default;

HSM* SimpleSMState::Machine() const { return graph != nullptr ? graph->GetHSM() : nullptr; }

bool SimpleSMState::HasMessage(const std::string& name) const {
  auto begin = messages_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(messageCount_);
  auto it = std::lower_bound(begin, end, name);
  return it != end && *it == name;
}

void SimpleSMState::AddMessage(const std::string& name) {
  auto begin = messages_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(messageCount_);
  auto it = std::lower_bound(begin, end, name);
  if (it != end && *it == name) return;
  const auto pos = static_cast<std::ptrdiff_t>(it - begin);
  if (messageCount_ < messages_.size()) {
    messages_[messageCount_].assign(name);  // reuses that entry's buffer
  } else {
    messages_.push_back(name);
  }
  // Swapping strings moves buffers without allocating.
  std::rotate(messages_.begin() + pos,
              messages_.begin() + static_cast<std::ptrdiff_t>(messageCount_),
              messages_.begin() + static_cast<std::ptrdiff_t>(messageCount_) + 1);
  ++messageCount_;
}

void SimpleSMState::ReserveMessages(const SimpleSMDef& sm) {
  HSM* machine = Machine();
  std::vector<std::string> names;
  for (const auto& entry : sm.transitions) {
    for (const auto& c : entry.second.conditions) {
      const auto* m = dynamic_cast<const MessageConditionDef*>(c.get());
      if (m == nullptr) continue;
      if (machine != nullptr) machine->ReserveMessageName(m->message);
      names.push_back(m->message);
    }
  }
  ReserveMessageNames(names);
}

void SimpleSMState::ReserveMessageNames(const std::vector<std::string>& names) {
  size_t longest = 0;
  for (const std::string& name : names) {
    scratch_.emplace(name, false);
    longest = std::max(longest, name.size());
  }
  // Entries past the count keep their buffers for AddMessage to reuse.
  if (messages_.size() < scratch_.size()) messages_.resize(scratch_.size());
  for (std::string& entry : messages_) entry.reserve(longest);
}

void SimpleSMState::GatherMessages(const HSM& machine) {
  if (scratch_.size() > kMaxScratchNames) scratch_.clear();
  // The query only writes (name, flag) pairs, so names left from earlier
  // updates cannot be told from current ones except by their flag: preset
  // every flag to the opposite of what the query may write and collect the
  // entries it changed, once for each flag value. Known names cost no
  // allocation.
  for (auto& entry : scratch_) entry.second = false;
  machine.GetAllMessages(scratch_);
  for (auto& entry : scratch_) {
    if (entry.second) AddMessage(entry.first);
  }
  for (auto& entry : scratch_) entry.second = true;
  machine.GetAllMessages(scratch_);
  for (auto& entry : scratch_) {
    if (!entry.second) AddMessage(entry.first);
  }
}

const SimpleSMState::StateEntry& SimpleSMState::Lookup(const SimpleSMDef& sm, uint32_t id) const {
  for (const StateEntry& e : lookups_) {
    if (e.known && e.id == id) return e;
  }
  // The node registry and the cut links are fixed once the graph state
  // exists, so an entry stays right for as long as the state lives.
  StateEntry& e = lookups_[nextLookup_];
  nextLookup_ = (nextLookup_ + 1) % kLookups;
  e.known = true;
  e.id = id;
  e.state = sm.FindState(id);
  BRIXBaseNodeState* node = (id == 0 || sm.IsCut(id)) ? nullptr : FindNode(id);
  e.node = node != this ? node : nullptr;
  return e;
}

BRIXBaseNodeState* SimpleSMState::StateNode(const SimpleSMDef& sm, uint32_t id) const {
  return Lookup(sm, id).node;
}

void SimpleSMState::AcquireEmptyPose() {
  PosePool* pool = Pool();
  poseIndex = pool != nullptr ? pool->AcquirePose() : -1;
  if (IsFullUpdate() && pool != nullptr) SetRestPose(pool->GetPose(poseIndex), BoneCount(), false);
}

bool SimpleSMState::Fires(const SimpleTransitionDef& t) {
  return ConditionsFire(t.combine, t.conditions.begin(), t.conditions.end(),
                        [this](const OwnedCondition& c) { return c->Evaluate(this); });
}

bool SimpleSMState::GateOpen(const SimpleTransitionDef& t, BRIXBaseNodeState* current) const {
  return !t.style.waitForMarker || current->MarkerGateOpen(t.style.markerIds, CurrentFrame());
}

void SimpleSMState::Fire(const SimpleSMDef& sm, uint32_t id, const SimpleTransitionDef& t) {
  waiting = false;
  waitingTransition = 0;
  previousState = currentState;
  currentState = t.target;
  inTransition = true;
  inertial = t.style.blend == TransitionBlend::kInertial && !offsets_.empty();
  activeTransition = id;
  elapsed = 0.0f;
  BroadcastSwitch(sm, id, previousState, currentState);
  messageCount_ = 0;
}

bool SimpleSMState::SearchTransitions(const SimpleSMDef& sm, BRIXBaseNodeState* current) {
  const SimpleStateDef* state = Lookup(sm, currentState).state;
  if (state == nullptr) return false;
  for (size_t i = 0; i < state->transitions.size() && i < state->records.size(); ++i) {
    const uint32_t tid = state->transitions[i];
    const SimpleTransitionDef* t = state->records[i];
    if (t == nullptr) continue;
    if (waiting && tid == waitingTransition) {
      // Its conditions held earlier: it only waits for its marker now, and
      // nothing of lower priority is looked at meanwhile.
      if (!GateOpen(*t, current)) return false;
      Fire(sm, tid, *t);
      return true;
    }
    // A cross-fade waits until a running inertial transition has ended.
    if (inTransition && t->style.blend != TransitionBlend::kInertial) continue;
    if (!Fires(*t)) continue;
    if (!GateOpen(*t, current)) {
      waiting = true;
      waitingTransition = tid;
      return false;
    }
    Fire(sm, tid, *t);
    return true;
  }
  return false;
}

void SimpleSMState::BroadcastSwitch(const SimpleSMDef& sm, uint32_t transition, uint32_t left,
                                    uint32_t entered) {
  HSM* machine = Machine();
  if (machine == nullptr) return;
  ClearEvent(&event_);
  event_.type = HSM_EVENT_SM_TRANSITION;
  PutEventField<uint32_t>(&event_, SMTransitionEvent::kTransition, transition);
  PutEventField<uint32_t>(&event_, SMTransitionEvent::kLeft, left);
  PutEventField<uint32_t>(&event_, SMTransitionEvent::kEntered, entered);
  PutEventField<uint32_t>(&event_, SMTransitionEvent::kReserved, 0);
  PutEventField<uint32_t>(&event_, SMTransitionEvent::kNode, sm.id);
  // An empty name copies nothing and a name longer than the field is left
  // out, so both leave the field all zero.
  if (const BRIXBaseNodeState* n = StateNode(sm, left)) {
    if (n->def != nullptr)
      PutEventName(&event_, SMTransitionEvent::kLeftName, SMTransitionEvent::kNameSize,
                   n->def->name);
  }
  if (const BRIXBaseNodeState* n = StateNode(sm, entered)) {
    if (n->def != nullptr)
      PutEventName(&event_, SMTransitionEvent::kEnteredName, SMTransitionEvent::kNameSize,
                   n->def->name);
  }
  machine->BroadcastEvent(PELM_DELIVERY_DIRECT, HSM_EVENT_SM_TRANSITION, &event_);
}

void SimpleSMState::StartArguments(const SimpleTransitionDef* t, BRIXBaseNodeState* source,
                                   float* time, bool* isDelta) {
  if (t == nullptr || !t->startTarget) return;
  if (t->syncTarget) {
    *time = source->GetCurrentEvent();
    *isDelta = false;
  } else {
    *time = SecondsToMs(t->startOffset);
    *isDelta = true;
  }
}

void SimpleSMState::Inertial(const SimpleSMDef& sm, BRIXBaseNodeState* current, bool firedNow,
                             bool interrupted, float elapsedBefore, float time, bool isDelta) {
  const SimpleTransitionDef* t = sm.FindTransition(activeTransition);
  const float length = t != nullptr ? SecondsToMs(t->duration) : 0.0f;  // milliseconds
  PosePool* pool = Pool();
  const int bones = BoneCount();
  if (pool == nullptr || bones < 1 || offsets_.size() < static_cast<size_t>(bones)) {
    EndCrossFade();
    return;
  }
  if (!firedNow) {
    // Only the target plays; its pose carries the decaying offset.
    if (std::isfinite(time) && isDelta) elapsed += time;
    const BoneData* to = pool->GetPose(current->poseIndex);
    if (!(length > elapsed) || to == nullptr) {
      EndCrossFade();
      return;
    }
    const TrajectoryDelta motion = DeltaOf(*pool, current->poseIndex);
    poseIndex = pool->AcquirePose();
    InertialApply(offsets_.data(), to, bones, MsToSeconds(elapsed), pool->GetPose(poseIndex));
    TrajectoryDelta* own = nullptr;
    pool->AcquireTrajectoryDelta(poseIndex, &own);
    if (own != nullptr) *own = motion;
    return;
  }

  // The firing update: the source (the current node, already updated) is
  // this update's output; the target is brought in with the start mode so
  // that the offsets between the two are taken at the same moment.
  elapsed = 0.0f;
  const BoneData* from = pool->GetPose(current->poseIndex);
  if (interrupted && from != nullptr) {
    // The output this update would have had: the current node's pose with
    // the interrupted transition's offsets. The new offsets start from it.
    const TrajectoryDelta motion = DeltaOf(*pool, current->poseIndex);
    poseIndex = pool->AcquirePose();
    BoneData* out = pool->GetPose(poseIndex);
    const float oldElapsed = elapsedBefore + (isDelta && std::isfinite(time) ? time : 0.0f);
    InertialApply(offsets_.data(), from, bones, MsToSeconds(oldElapsed), out);
    TrajectoryDelta* own = nullptr;
    pool->AcquireTrajectoryDelta(poseIndex, &own);
    if (own != nullptr) *own = motion;
    from = out;
  }
  BRIXBaseNodeState* target = StateNode(sm, currentState);
  // As with a cross-fade, one that is not longer than this update switches
  // at once: the source's pose (or output) stands now and the target plays
  // from the next update on.
  if (!(length > 0.0f) || !(length > time) || target == nullptr || from == nullptr) {
    EndCrossFade();
    return;
  }
  float targetTime = time;
  bool targetDelta = isDelta;
  StartArguments(t, current, &targetTime, &targetDelta);
  target->Update(targetTime, targetDelta);
  const BoneData* to = pool->GetPose(target->poseIndex);
  if (to == nullptr) {
    EndCrossFade();
    return;
  }
  const float dt = (haveLast_ && sinceLast_ >= 0.0f && isDelta) ? (sinceLast_ + time) : 0.0f;
  InertialBegin(from, haveLast_ ? lastOutput_.data() : nullptr, MsToSeconds(dt), to, bones,
                MsToSeconds(length), offsets_.data());
}

void SimpleSMState::KeepOutput(float time, bool isDelta) {
  PosePool* pool = Pool();
  const BoneData* out = pool != nullptr ? pool->GetPose(poseIndex) : nullptr;
  const size_t bones = static_cast<size_t>(std::max(0, BoneCount()));
  if (IsFullUpdate() && out != nullptr && lastOutput_.size() >= bones) {
    std::copy(out, out + bones, lastOutput_.begin());
    haveLast_ = true;
    sinceLast_ = 0.0f;
  } else if (sinceLast_ >= 0.0f) {
    sinceLast_ = (isDelta && std::isfinite(time)) ? sinceLast_ + time : -1.0f;
  }
}

void SimpleSMState::EndCrossFade() {
  inTransition = false;
  inertial = false;
  previousState = 0;
  activeTransition = 0;
  elapsed = 0.0f;
}

void SimpleSMState::CrossFade(const SimpleSMDef& sm, BRIXBaseNodeState* current, bool firedNow,
                              float time, bool isDelta) {
  const SimpleTransitionDef* t = sm.FindTransition(activeTransition);
  // In the firing update the current node is the source and the target is
  // brought in with the transition's start mode; afterwards the current node
  // is the target and the source keeps playing beside it.
  BRIXBaseNodeState* other = StateNode(sm, firedNow ? currentState : previousState);
  BRIXBaseNodeState* source = firedNow ? current : other;
  BRIXBaseNodeState* target = firedNow ? other : current;
  float otherTime = time;
  bool otherDelta = isDelta;
  if (firedNow) StartArguments(t, current, &otherTime, &otherDelta);

  if (std::isfinite(time)) elapsed += time;
  const float length = t != nullptr ? SecondsToMs(t->duration) : 0.0f;  // milliseconds
  // A missing node has no pose to fade: the target plays alone from now on
  // (in the firing update the source's pose still stands).
  if (!(length > 0.0f) || length <= elapsed || other == nullptr) {
    EndCrossFade();
    return;
  }
  other->Update(otherTime, otherDelta);

  PosePool* pool = Pool();
  if (pool == nullptr) {
    EndCrossFade();
    return;
  }
  // On an update without poses the nodes keep the buffers of the last full
  // update (the pool does not hand those out again before the next full
  // update), so the fade blends those: the node's buffer always holds the
  // blend. A node without any buffer has nothing to fade, full update or not.
  // (Asked without reading the buffers, which would write deferred ones.)
  const auto hasPose = [pool](int index) {
    return index >= 0 && static_cast<uint32_t>(index) < pool->GetFrameBufferCount();
  };
  if (!hasPose(source->poseIndex) || !hasPose(target->poseIndex)) {
    EndCrossFade();
    return;
  }
  float w = elapsed / length;
  w = std::min(1.0f, std::max(0.0f, w));

  // Read the inputs' root motion before filing our own record, which may
  // reuse a key that a node kept from an earlier full update.
  const TrajectoryDelta fromDelta = DeltaOf(*pool, source->poseIndex);
  const TrajectoryDelta toDelta = DeltaOf(*pool, target->poseIndex);
  poseIndex = pool->AcquirePose();
  // A fade between two clips is left to whoever reads it, in one pass from
  // the clips' key poses (the same records as the blend below).
  if (!pool->DeferBlend(source->poseIndex, target->poseIndex, BoneCount(), w, poseIndex)) {
    BlendPoses(pool->GetPose(source->poseIndex), pool->GetPose(target->poseIndex), BoneCount(), w,
               pool->GetPose(poseIndex));
  }
  TrajectoryDelta* own = nullptr;
  pool->AcquireTrajectoryDelta(poseIndex, &own);
  if (own != nullptr) BlendTransforms(fromDelta, toDelta, w, own);
}

void SimpleSMState::Init(BRIXBaseNodeDef* d, SMState* owner) {
  BRIXBaseNodeState::Init(d, owner);
  const SimpleSMDef* sm = DefAs<SimpleSMDef>();
  if (sm != nullptr) ReserveMessages(*sm);
  const int bones = BoneCount();
  if (sm == nullptr || !sm->hasInertial || bones < 1) return;
  const size_t n = static_cast<size_t>(bones);
  lastOutput_.assign(n, BoneData{});
  offsets_.assign(n, InertialBone{});
}

void SimpleSMState::Update(float time, bool isDelta) {
  const SimpleSMDef* sm = DefAs<SimpleSMDef>();
  if (sm == nullptr || updating_ || !BeginFrame()) return;
  updating_ = true;
  PushActive();

  if (sm->clearMessages) messageCount_ = 0;
  if (const HSM* machine = Machine()) GatherMessages(*machine);

  if (currentState == 0) currentState = sm->initialState;
  BRIXBaseNodeState* current = StateNode(*sm, currentState);
  if (current == nullptr) {
    if (inTransition) EndCrossFade();
    waiting = false;
    AcquireEmptyPose();
  } else {
    current->Update(time, isDelta);
    poseIndex = current->poseIndex;
    // A running cross-fade always runs to its end before the next search; an
    // inertial transition may be interrupted by another one.
    const bool wasInertial = inTransition && inertial;
    const float elapsedBefore = elapsed;
    const bool fired = (!inTransition || inertial) && SearchTransitions(*sm, current);
    if (inTransition && inertial) {
      Inertial(*sm, current, fired, fired && wasInertial, elapsedBefore, time, isDelta);
    } else if (inTransition) {
      CrossFade(*sm, current, fired, time, isDelta);
    }
  }
  if (!offsets_.empty()) KeepOutput(time, isDelta);

  updating_ = false;
}

}  // namespace pelm
