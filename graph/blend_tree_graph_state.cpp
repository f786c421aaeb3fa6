/*
 * Runs one blend-tree state of a machine, from building its node states to handing out the
 * finished pose. Init needs a machine that supplies a frame context; it creates a state per
 * registered node, resolves the links between them and works out the bound. Each Update stamps the
 * frame into the shared context, evaluates the tree from the root and then advances or retires the
 * cross-fade. Poses stay in the context's pool, and the queries find them there through the index
 * a node holds. Uninit releases the actions and the tree before the base state.
 */
#include "graph/blend_tree_graph_state.h"

#include <cstring>
#include <new>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "graph/frame_context.h"
#include "graph/transition_blend_action.h"
#include "host/event_layout.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

BlendTreeGraphState::BlendTreeGraphState() = default;

// A copy points at the same root and action as the original but starts without a spare, since a
// spare belongs to exactly one state.
BlendTreeGraphState::BlendTreeGraphState(const BlendTreeGraphState& other)
    : SMState(other),
      graphDef_(other.graphDef_),
      root_(other.root_),
      activeTransitionBlend_(other.activeTransitionBlend_),
      updateDone_(other.updateDone_),
      altStart_(other.altStart_),
      altStartIsAbsoluteTime_(other.altStartIsAbsoluteTime_),
      altStartFrame_(other.altStartFrame_),
      useAltStart_(other.useAltStart_),
      context_(other.context_),
      fullUpdate_(other.fullUpdate_),
      owning_(false) {}

BlendTreeGraphState& BlendTreeGraphState::operator=(const BlendTreeGraphState& other) {
  if (this == &other) return *this;
  SMState::operator=(other);
  graphDef_ = other.graphDef_;
  root_ = other.root_;
  activeTransitionBlend_ = other.activeTransitionBlend_;
  updateDone_ = other.updateDone_;
  altStart_ = other.altStart_;
  altStartIsAbsoluteTime_ = other.altStartIsAbsoluteTime_;
  altStartFrame_ = other.altStartFrame_;
  useAltStart_ = other.useAltStart_;
  context_ = other.context_;
  fullUpdate_ = other.fullUpdate_;
  // With this flag false, Uninit, DeleteAction and SetActiveTranstionBlend only drop or replace
  // the shared pointers; the owning state remains the one that destroys what they point to.
  owning_ = false;
  return *this;
}

BlendTreeGraphState::~BlendTreeGraphState() = default;

SMState* BlendTreeGraphState::Create(unsigned int id, HSMAlloc* alloc) {
  auto* s = DOLPBase::NewNoted<BlendTreeGraphState>(alloc);
  if (s == nullptr) return nullptr;
  s->SetID(id);
  return s;
}

int BlendTreeGraphState::Init(BaseDef* def) {
  if (SMState::Init(def) < 1) return 0;
  // Only a machine that gives its graphs a frame context (the controller)
  // can run one.
  auto* owner = dynamic_cast<IFrameContextOwner*>(hsm_);
  // Stored before any node state is made, because each node's Init receives this state and can ask
  // it for the context.
  context_ = owner != nullptr ? owner->GetFrameContext() : nullptr;
  graphDef_ = dynamic_cast<BlendTreeGraphDef*>(def);
  if (context_ == nullptr || graphDef_ == nullptr) return 0;
  return InitBlendTreeState() > 0 ? 1 : 0;
}

int BlendTreeGraphState::InitBlendTreeState() {
  BlendTreeDef* rootDef = graphDef_ != nullptr ? graphDef_->GetRoot() : nullptr;
  if (rootDef == nullptr) return 0;
  BRIXBaseNodeState* made = rootDef->CreateState();
  // CreateState returns the base type, and the rest of this class needs the registry and active
  // list of a BlendTreeState. A root of another type goes back to the definition that made it.
  auto* rootState = dynamic_cast<BlendTreeState*>(made);
  if (rootState == nullptr) {
    if (made != nullptr) rootDef->DestroyState(made);
    return 0;
  }
  root_ = rootState;
  root_->Init(rootDef, this);
  size_t count = 0;
  // Nodes are created and initialised in registry order, so a node's Init may run before the nodes
  // it refers to exist. That is why inputs are resolved in a second pass.
  for (auto& entry : rootDef->registry) {
    BRIXBaseNodeState* s = entry.second->CreateState();
    // Stopping here leaves count short of the registry size. With five definitions and a failure
    // on the third, count is 2, so the root is destroyed below and Init returns 0.
    if (s == nullptr) break;
    root_->registry[entry.first] = s;
    s->Init(entry.second, this);
    ++count;
  }
  if (count == rootDef->registry.size()) {
    // The registry is complete and fixed from here on: resolve every input.
    root_->ResolveInputs();
    for (auto& entry : root_->registry) entry.second->ResolveInputs();
    // The figures come from the node states created above, not from their definitions. Id 0 stands
    // for the root, which is held outside its own registry; an id without a state adds nothing.
    bound_ = BoundOfGraph(*rootDef, graphDef_->GetFrameCalls(), [this](uint32_t id, bool full) {
      const BRIXBaseNodeState* s = id == 0 ? root_ : root_->Find(id);
      return s != nullptr ? s->PosesPerUpdate(full) : 0u;
    });
    // Room for every node an update can push, so that no update grows the list.
    root_->activeNodes.reserve(bound_.active);
    return 1;
  }
  rootDef->DestroyState(root_);
  root_ = nullptr;
  return 0;
}

int BlendTreeGraphState::UninitBlendTreeState() {
  if (root_ != nullptr && owning_) {
    // When the definition refuses, root_ is kept and Uninit returns 0 before reaching the base
    // class.
    if (root_->def->DestroyState(root_) < 1) return 0;
  }
  root_ = nullptr;
  return 1;
}

void BlendTreeGraphState::DeleteAction() {
  if (activeTransitionBlend_ != nullptr && owning_) Retire(activeTransitionBlend_);
  activeTransitionBlend_ = nullptr;
}

// Takes over an action that is no longer playing: it either fills the empty spare slot or is
// destroyed.
void BlendTreeGraphState::Retire(TranstionBlendAction* action) {
  // One finished action is kept for the next cross-fade into this state, so
  // that switching states allocates nothing once it has happened.
  if (spareTransitionBlend_ == nullptr) {
    spareTransitionBlend_ = action;
  } else if (action != spareTransitionBlend_) {
    // The check above keeps the spare itself from being destroyed while spareTransitionBlend_
    // still points to it.
    TranstionBlendAction::Destroy(action);
  }
}

void BlendTreeGraphState::OfferSpareTranstionBlend(TranstionBlendAction* action) {
  if (action == nullptr) return;
  if (owning_) {
    Retire(action);
  } else {
    // A copy keeps no spare, as its Uninit would not destroy one, so the offered action ends here.
    TranstionBlendAction::Destroy(action);
  }
}

// Ownership of the result passes to the caller, whether it was the spare or is newly created.
TranstionBlendAction* BlendTreeGraphState::TakeOrCreateTranstionBlend() {
  TranstionBlendAction* action = TakeSpareTranstionBlend();
  if (action != nullptr) return action;
  return TranstionBlendAction::Create(hsm_ != nullptr ? hsm_->GetAlloc() : nullptr);
}

TranstionBlendAction* BlendTreeGraphState::TakeSpareTranstionBlend() {
  TranstionBlendAction* spare = owning_ ? spareTransitionBlend_ : nullptr;
  // Emptying the slot before returning ensures that one action is not handed out twice.
  if (spare != nullptr) spareTransitionBlend_ = nullptr;
  return spare;
}

int BlendTreeGraphState::Uninit() {
  // The action would otherwise outlive the state that owns it.
  DeleteAction();
  // Must follow DeleteAction, which may have just moved the active action into the spare slot.
  if (owning_) TranstionBlendAction::Destroy(spareTransitionBlend_);
  spareTransitionBlend_ = nullptr;
  if (UninitBlendTreeState() < 1) return 0;
  return SMState::Uninit();
}

int BlendTreeGraphState::Enter() {
  if (SMState::Enter() < 1) return 0;
  if (root_ != nullptr) root_->Enter();
  return 1;
}

int BlendTreeGraphState::Exit() {
  DeleteAction();
  // Cleared, like the action, before the base Exit, so that GetFinalPose refuses the old pose even
  // if that call fails and the tree is not exited.
  updateDone_ = false;
  // An alternative start set for this visit must not leak into the next one.
  useAltStart_ = false;
  if (SMState::Exit() < 1) return 0;
  if (root_ != nullptr) root_->Exit();
  return 1;
}

int BlendTreeGraphState::Update(HSM* machine, float dt) {
  // Stays false while the tree is being evaluated, so a GetFinalPose call made meanwhile does not
  // return a half-finished result.
  updateDone_ = false;
  fullUpdate_ = machine != nullptr && machine->IsFullUpdate();
  if (context_ != nullptr) {
    // Has to precede the root's update, since the nodes read the frame number and the full-update
    // flag from this shared context.
    context_->frame = static_cast<uint32_t>(GetCurrentFrame());
    context_->fullUpdate = fullUpdate_;
  }
  if (root_ != nullptr) root_->Update(dt, true);
  const int result = SMState::Update(machine, dt);
  if (activeTransitionBlend_ != nullptr) {
    if (activeTransitionBlend_->finished) {
      // The action is let go before the event is sent, so a listener asking for the active blend
      // during the broadcast finds none. An action that finishes in its own Update below is
      // noticed here one update later.
      DeleteAction();
      BroadcastTransitionFinished(dt);
    } else {
      activeTransitionBlend_->Update(2, dt);
    }
  }
  if (useAltStart_ && static_cast<uint32_t>(GetCurrentFrame()) != altStartFrame_) {
    useAltStart_ = false;
  }
  updateDone_ = (result != 0);
  return result;
}

void BlendTreeGraphState::BroadcastTransitionFinished(float dt) {
  if (hsm_ == nullptr) return;
  GenericEvent ev;
  ClearEvent(&ev);
  ev.type = HSM_EVENT_TRANSITION_FINISHED;
  ev.sourceID = GetID();
  ev.reserved0 = 0;
  ev.time = dt;
  const char* name = GetName();
  // strlen must not be given null, so a state without a name is sent with length 0. The same name
  // fills both the owner and the clip field.
  const size_t len = name != nullptr ? std::strlen(name) : 0;
  PutEventName(&ev, PlaybackEvent::kOwnerName, PlaybackEvent::kOwnerNameSize, name, len);
  PutEventName(&ev, PlaybackEvent::kClipName, PlaybackEvent::kClipNameSize, name, len);
  hsm_->BroadcastEvent(PELM_DELIVERY_BROADCAST, HSM_EVENT_TRANSITION_FINISHED, &ev);
}

// Zero, negative or too large counts mean the whole skeleton. With 60 bones, 20 gives 20, while 0,
// -1 and 80 all give 60.
static int CopyCount(int count, int bones) { return (count > 0 && count < bones) ? count : bones; }

bool BlendTreeGraphState::GetFinalPose(BoneData* out, int count) const {
  if (!updateDone_ || out == nullptr || root_ == nullptr || PoolOrNull() == nullptr) return false;
  if (root_->poseIndex < 0) return false;
  const BoneData* pose = PoolOrNull()->GetPose(root_->poseIndex);
  if (pose == nullptr) return false;
  const int n = CopyCount(count, GetBoneCount());
  // memmove allows `out` to overlap the pool's buffer, and copying a pose onto itself is skipped.
  // With no bones nothing is copied, yet the call still succeeds.
  if (n > 0 && out != pose) std::memmove(out, pose, sizeof(BoneData) * static_cast<size_t>(n));
  return true;
}

bool BlendTreeGraphState::GetFinalPose(animctrl::BonePoseDef* out, int count) const {
  const BoneData* pose = nullptr;
  if (root_ != nullptr && PoolOrNull() != nullptr && root_->poseIndex >= 0) {
    pose = PoolOrNull()->GetPose(root_->poseIndex);
  }
  if (!updateDone_ || out == nullptr || pose == nullptr) return false;
  ConvertPose(pose, out, CopyCount(count, GetBoneCount()));
  return true;
}

int BlendTreeGraphState::GetFinalIndex() const { return root_ != nullptr ? root_->poseIndex : -1; }

int BlendTreeGraphState::GetRootMotionKey() const {
  return root_ != nullptr ? root_->rootMotionKey : -1;
}

bool BlendTreeGraphState::GetPoseByNodeID(unsigned int id, BoneData* out, int count) const {
  if (out == nullptr || root_ == nullptr || PoolOrNull() == nullptr) return false;
  bool active = false;
  // Activity is checked before the pose index, because a node that did not run may still hold an
  // index from an earlier update.
  for (uint32_t a : root_->activeNodes) {
    if (a == id) {
      active = true;
      break;
    }
  }
  if (!active) return false;
  BRIXBaseNodeState* node = root_->Find(id);
  if (node == nullptr || node->poseIndex < 0) return false;
  const BoneData* pose = PoolOrNull()->GetPose(node->poseIndex);
  if (pose == nullptr) return false;
  const int n = CopyCount(count, GetBoneCount());
  if (n > 0) std::memmove(out, pose, sizeof(BoneData) * static_cast<size_t>(n));
  return true;
}

int BlendTreeGraphState::GetCurrentFrame() const {
  return hsm_ != nullptr ? static_cast<int>(hsm_->GetCurrentFrame()) : 0;
}

int BlendTreeGraphState::GetActiveNodeCount() const {
  return root_ != nullptr ? static_cast<int>(root_->activeNodes.size()) : 0;
}

// `out` must have room for GetActiveNodeCount() entries; no size is passed to check against. The
// result is true even when nothing was written.
bool BlendTreeGraphState::GetActiveNodeList(unsigned int* out) const {
  if (out == nullptr || root_ == nullptr) return true;
  for (size_t i = 0; i < root_->activeNodes.size(); ++i) out[i] = root_->activeNodes[i];
  return true;
}

BRIXBaseNodeState* BlendTreeGraphState::FindNode(unsigned int id) const {
  return root_ != nullptr ? root_->Find(id) : nullptr;
}

int BlendTreeGraphState::GetBoneCount() const {
  return context_ != nullptr ? context_->boneCount : 0;
}

PosePool* BlendTreeGraphState::PoolOrNull() const {
  return context_ != nullptr ? context_->pool : nullptr;
}

float BlendTreeGraphState::GetCurrentEvent() const {
  return root_ != nullptr ? root_->GetCurrentEvent() : 0.0f;
}

const std::vector<bool>& BlendTreeGraphState::GetCurrentLODMask() const {
  // A static, so that the returned reference stays valid when there is no context.
  static const std::vector<bool> kEmpty;
  return context_ != nullptr ? context_->LODMask() : kEmpty;
}

void BlendTreeGraphState::SetAltStart(float value, bool isAbsoluteTime) {
  altStart_ = value;
  altStartIsAbsoluteTime_ = isAbsoluteTime;
  // The start is tagged with the following frame: set in frame 10 it carries 11, and an Update
  // that ends in a frame other than 11 drops it.
  altStartFrame_ = static_cast<uint32_t>(GetCurrentFrame()) + 1u;
  useAltStart_ = true;
}

float BlendTreeGraphState::GetAltStart() { return altStart_; }
bool BlendTreeGraphState::IsAltStartAbosoluteTime() { return altStartIsAbsoluteTime_; }
bool BlendTreeGraphState::UseAltStart() { return useAltStart_; }
bool BlendTreeGraphState::IsFullUpdate() { return fullUpdate_; }
bool BlendTreeGraphState::IsUpdateDone() { return updateDone_; }

void BlendTreeGraphState::SetActiveTranstionBlend(TranstionBlendAction* action) {
  if (activeTransitionBlend_ != nullptr && activeTransitionBlend_ != action && owning_) {
    // The replaced action may become the spare instead of being destroyed. Setting the action
    // already held leaves it untouched, and passing null just retires it.
    Retire(activeTransitionBlend_);
  }
  activeTransitionBlend_ = action;
}

BlendTreeState* BlendTreeGraphState::GetBT() { return root_; }

void BlendTreeGraphState::MarkForRestart() {
  if (root_ == nullptr) return;
  const uint32_t frame = static_cast<uint32_t>(GetCurrentFrame());
  // Covers the registered nodes; the root, which is not one of them, is not marked itself.
  for (auto& entry : root_->registry) {
    if (entry.second != nullptr) entry.second->MarkForRestart(frame);
  }
}

}  // namespace pelm
