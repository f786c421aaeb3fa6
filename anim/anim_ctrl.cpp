#include "anim/anim_ctrl.h"

#include <cmath>
#include <cstring>
#include <new>

#include "anim/anim_ctrl_def.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/frame_bound.h"
#include "graph/transition_blend_action.h"
#include "host/clip_mgr.h"
#include "host/time_units.h"
#include "nodes/sequencer.h"
#include "pose/blend.h"
#include "pose/inertialization.h"
#include "pose/joint_math.h"
#include "sm/simple_sm_state.h"

namespace pelm {

IAnimCtrl::~IAnimCtrl() = default;

// The output before the final pose (`outputGap` ms earlier; negative: not
// known), time since the final pose (ms), and the running switch's source
// poses and offsets; `bones` records each.
struct AnimCtrl::InertialBuffers {
  explicit InertialBuffers(size_t bones)
      : outputBefore(bones), switchSource(bones), switchSourcePrev(bones), offsets(bones) {}
  std::vector<BoneData> outputBefore;
  float outputGap = -1.0f;
  float sinceOutput = 0.0f;
  std::vector<BoneData> switchSource;
  std::vector<BoneData> switchSourcePrev;
  std::vector<InertialBone> offsets;
};

AnimCtrl::AnimCtrl() {
  pendingClipEvents.reserve(16);
  frameContext_.pool = &posePool;
  frameContext_.machine = this;
  frameContext_.clipEvents = &pendingClipEvents;
  frameContext_.eventScratch = &eventScratch_;
  frameContext_.worldPosition = &worldPosition;
  frameContext_.worldRotation = &worldRotation;
  frameContext_.clips = &clipSource_;
}

void AnimCtrl::BindFrameContext() {
  AnimCtrlDef* def = GetAnimDef();
  frameContext_.boneCount = GetBoneCount();
  frameContext_.skeleton = def != nullptr ? &def->boneMap : nullptr;
  frameContext_.lodMask = SelectLODMask();
  frameContext_.frame = GetCurrentFrame();
}

const std::vector<bool>* AnimCtrl::SelectLODMask() const {
  AnimCtrlDef* def = GetAnimDef();
  if (def == nullptr || def->lodMasks.empty()) return nullptr;
  if (lodLevel >= 0 && static_cast<size_t>(lodLevel) < def->lodMasks.size()) {
    return &def->lodMasks[static_cast<size_t>(lodLevel)];
  }
  return &def->lodMasks[0];
}

DOLPBase::IHSMAlloc* AnimCtrl::StateAlloc() const {
  DOLPBase::IHSMAlloc* defAlloc = def_ != nullptr ? def_->GetAlloc() : nullptr;
  return alloc_ != nullptr ? alloc_ : defAlloc;
}

AnimCtrl::~AnimCtrl() {
  // States go first, while the controller they point to is still whole.
  // (The host's context table is Uninit's business, not the destructor's.)
  DOLPBase::AllocScope own(def_ != nullptr ? def_->GetAlloc() : nullptr, StateAlloc());
  HSM::Uninit();
  pendingClipEvents.clear();
}

AnimCtrlDef* AnimCtrl::GetAnimDef() const {
  if (def_ != castDefFor_) {
    castDefFor_ = def_;
    castDef_ = dynamic_cast<AnimCtrlDef*>(def_);
  }
  return castDef_;
}

int AnimCtrl::Init() {
  // States are created anew: forget the casts made of the old ones.
  castDefFor_ = nullptr;
  castStateFor_ = nullptr;
  // The graph states built by HSM::Init bind their nodes to the context.
  BindFrameContext();
  // Sequencers draw from the machine's engine in updates (random states do
  // when entered, HSM::Init sees to those): made now, so that no update
  // makes it, and only then, so that a controller that never draws does
  // not hold it.
  if (DrawsFromEngine()) MakeRandomEngine();
  frameContext_.random = rng_;
  // The graph and node states the definition makes for this controller
  // come from the controller's allocator (its arena), and go back to it.
  DOLPBase::AllocScope own(def_ != nullptr ? def_->GetAlloc() : nullptr, StateAlloc());
  if (HSM::Init() < 1) return 0;
  SetStateSwitchCallback(&OnStateSwitch);
  const uint32_t bones = def_ != nullptr ? def_->GetBoneCount() : 0;
  posePool.SetAllocator(GetAlloc());
  posePool.SetBoneCount(bones);
  ReserveStores(bones);
  finalPose = posePool.TakePersistentBuffer();
  waiting_ = nullptr;
  waitingIn_ = nullptr;
  inertial_.reset();
  bool inertial = false;
  if (def_ != nullptr) {
    for (const TransitionDef& t : def_->GetTransitions()) {
      inertial = inertial || t.style.blend == TransitionBlend::kInertial;
    }
  }
  if (inertial && bones > 0) {
    // Per-bone buffers for inertial switches, made once here so that
    // switching allocates nothing.
    inertial_.reset(new (std::nothrow) InertialBuffers(bones));
    // A controller without them would switch differently: noted, so the
    // creation fails as a whole.
    if (!inertial_) DOLPBase::NoteAllocFailure();
    // And the action of every state an inertial transition enters, so that
    // not even the first switch allocates.
    for (const TransitionDef& t : def_->GetTransitions()) {
      if (t.style.blend != TransitionBlend::kInertial) continue;
      auto* target = dynamic_cast<BlendTreeGraphState*>(FindState(t.targetID));
      if (target == nullptr) continue;
      target->OfferSpareTranstionBlend(target->TakeOrCreateTranstionBlend());
    }
  }
  return finalPose != nullptr ? 1 : 0;
}

bool AnimCtrl::DrawsFromEngine() const {
  if (def_ == nullptr) return false;
  for (const auto& entry : def_->GetElements()) {
    auto* g = dynamic_cast<const BlendTreeGraphDef*>(entry.second);
    if (g == nullptr || g->GetRoot() == nullptr) continue;
    for (const auto& node : g->GetRoot()->registry) {
      if (dynamic_cast<const SequencerDef*>(node.second) != nullptr) return true;
    }
  }
  return false;
}

void AnimCtrl::ReserveStores(uint32_t bones) {
  if (def_ == nullptr) return;
  // Every embedded machine gathers every reserved name posted, whichever
  // machine tests it.
  for (const auto& entry : states_) {
    auto* g = dynamic_cast<BlendTreeGraphState*>(entry.second);
    if (g == nullptr || g->GetBT() == nullptr) continue;
    for (const auto& node : g->GetBT()->registry) {
      if (auto* sm = dynamic_cast<SimpleSMState*>(node.second)) {
        sm->ReserveMessageNames(reservedMessages_);
      }
    }
  }
  // The largest frame of any state: an update without poses takes its
  // buffers after those the last full update handed out, which may have
  // been another state's.
  FrameBound most;
  for (const auto& entry : states_) {
    if (auto* g = dynamic_cast<const BlendTreeGraphState*>(entry.second)) {
      most = MaxBound(most, g->GetFrameBound());
    }
  }
  posePool.Reserve(most.posesFull + most.posesOther, 1, most.deltas);
  if (bones == 0) return;
  // The cross-fade of every state a transition fades into, with its pose
  // arrays, kept as that state's spare: the state keeps one from then on,
  // so that no switch allocates, the first one included.
  for (const TransitionDef& t : def_->GetTransitions()) {
    if (t.style.blend == TransitionBlend::kInertial) continue;
    auto* target = dynamic_cast<BlendTreeGraphState*>(FindState(t.targetID));
    if (target == nullptr) continue;
    TranstionBlendAction* action = target->TakeOrCreateTranstionBlend();
    if (action != nullptr && !action->Setup(bones, t.blendTime)) {
      TranstionBlendAction::Destroy(action);
      action = nullptr;
    }
    target->OfferSpareTranstionBlend(action);
  }
}

int AnimCtrl::Uninit() {
  if (Semantic::KVTable* table = GetContextTable()) {
    if (Semantic::KVTable* rig = table->GetChild("EntityRig")) {
      rig->SetInt("EntityNumBones", 0, 1);
      if (Semantic::KVTable* bones = rig->GetChild("EntityBones")) {
        for (size_t i = 0; i < bones->GetElementCount(); ++i) {
          const Semantic::KVTable::Element* e = bones->GetElement(i);
          if (e != nullptr && e->GetPointer() != nullptr) {
            delete static_cast<animctrl::BoneInfo*>(e->GetPointer());
          }
        }
        bones->Clear(1);
      }
    }
  }
  if (finalPose != nullptr) posePool.ReturnPersistentBuffer(finalPose);
  // Deferred poses name the clips' key poses: written out before the states
  // release their clips, so no buffer is left naming a clip that may go.
  posePool.WriteDeferred();
  DOLPBase::AllocScope own(def_ != nullptr ? def_->GetAlloc() : nullptr, StateAlloc());
  const int r = HSM::Uninit();
  castStateFor_ = nullptr;
  return r;
}

int AnimCtrl::Cleanup() { return 1; }

void AnimCtrl::Update(float dt, bool full) {
  if (full) {
    posePool.ResetFrame();
  } else {
    posePool.ResetFrame(fullUpdatePoseCount);
  }
  pendingClipEvents.clear();
  if (!std::isfinite(dt)) dt = 0.0f;
  HSM::Update(dt, full);
  if (full) fullUpdatePoseCount = static_cast<uint32_t>(posePool.GetNextPose());
  bool copied = false;
  if (BlendTreeGraphState* g = GraphForPose()) {
    // Copy the graph's pose when this update produced one; otherwise the
    // buffer keeps the previous frame's content.
    if (finalPose != nullptr && g->IsUpdateDone()) {
      if (full && inertial_ != nullptr) {
        std::memcpy(inertial_->outputBefore.data(), finalPose,
                    sizeof(BoneData) * inertial_->outputBefore.size());
      }
      copied = CopyGraphPose(*g) && full;
      // The pose before is then a copy of the final pose itself.
      if (full && !copied && inertial_ != nullptr) inertial_->outputGap = -1.0f;
    }
  }
  if (inertial_ != nullptr) KeepOutputHistory(dt, copied);
  // Most updates cross no clip event: skip the call and its event record.
  if (!pendingClipEvents.empty()) DispatchClipEvents();
}

bool AnimCtrl::CopyGraphPose(const BlendTreeGraphState& g) {
  // The graph's pose as GetFinalPose copies it, except that a pose not
  // written yet (a clip, or a blend of two) is written straight into the
  // final pose: one pose write per update instead of two.
  const int index = g.GetFinalIndex();
  if (index < 0) return false;
  return posePool.CopyPose(index, finalPose, g.GetBoneCount());
}

void AnimCtrl::KeepOutputHistory(float dt, bool copied) {
  // The rates of an inertial switch come from the final pose and the one
  // before it; only full updates make poses.
  if (copied) {
    inertial_->outputGap = inertial_->sinceOutput + dt;
    inertial_->sinceOutput = 0.0f;
  } else {
    inertial_->sinceOutput += dt;
  }
}

bool AnimCtrl::StartInertial(TranstionBlendAction* action, float duration) {
  InertialBuffers* b = inertial_.get();
  const size_t n = b != nullptr ? b->offsets.size() : 0;
  if (action == nullptr || n == 0 || finalPose == nullptr || n > posePool.GetBoneCount()) {
    return false;
  }
  std::memcpy(b->switchSource.data(), finalPose, sizeof(BoneData) * n);
  std::memcpy(b->switchSourcePrev.data(), b->outputBefore.data(), sizeof(BoneData) * n);
  // The offsets are taken from the final pose (the end of the last full
  // update); elapsed time counts from the switch.
  const bool rates = b->outputGap > 0.0f;
  action->SetupInertial(static_cast<unsigned>(n), duration, b->offsets.data(),
                        b->switchSource.data(), rates ? b->switchSourcePrev.data() : nullptr,
                        rates ? MsToSeconds(b->outputGap) : 0.0f);
  return true;
}

bool AnimCtrl::Precedes(const TransitionDef* a, const TransitionDef* b) const {
  if (def_ == nullptr || current_ == nullptr) return false;
  for (const TransitionDef* t : def_->GetTransitionsFrom(current_->GetID())) {
    if (t == a) return true;
    if (t == b) return false;
  }
  return false;
}

bool AnimCtrl::MarkerGateOpen(const TransitionDef& t, bool waitedBefore) const {
  if (!t.style.waitForMarker) return true;
  BlendTreeGraphState* g = GetCurrentGraphState();
  BlendTreeState* root = g != nullptr ? g->GetBT() : nullptr;
  // The machine has not counted this update yet: frame_ is the last one's.
  // A marker crossed then counts only when the wait had begun before it; a
  // new wait asks about the coming update, which has crossed nothing yet.
  return root == nullptr ||
         root->MarkerGateOpen(t.style.markerIds, waitedBefore ? frame_ : frame_ + 1u);
}

const TransitionDef* AnimCtrl::ChooseTransition(const TransitionDef* firing) {
  if (waiting_ != nullptr && waitingIn_ != current_) waiting_ = nullptr;
  const TransitionDef* candidate = firing;
  bool waitedBefore = false;
  if (waiting_ != nullptr) {
    // The waiting transition keeps its claim unless one tried before it
    // fires now.
    if (candidate == nullptr || candidate == waiting_ || !Precedes(candidate, waiting_)) {
      candidate = waiting_;
      waitedBefore = true;
    }
    waiting_ = nullptr;
  }
  if (candidate == nullptr || MarkerGateOpen(*candidate, waitedBefore)) return candidate;
  waiting_ = candidate;
  waitingIn_ = current_;
  return nullptr;
}

void AnimCtrl::Start() { HSM::Start(); }

int AnimCtrl::PreloadClip(const char* name) {
  if (name == nullptr) return -2;
  IClipMgr* mgr = GetClipMgr();
  std::string key;
  mgr->MakeClipKey(name, &key);
  mgr->GetClip(std::string(name));
  return -2;
}

bool AnimCtrl::OnCreateParameter(const char* name, unsigned int index, ParameterInst* inst) {
  return HSM::CreateParameter(name, index, inst);
}

}  // namespace pelm
