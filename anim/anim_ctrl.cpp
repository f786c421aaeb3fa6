#include "anim/anim_ctrl.h"

#include <cmath>
#include <cstring>
#include <new>

#include "anim/anim_ctrl_def.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/transition_blend_action.h"
#include "host/clip_mgr.h"
#include "host/event_layout.h"
#include "pose/blend.h"
#include "pose/inertialization.h"
#include "pose/joint_math.h"

namespace pelm {

static_assert(ClipRecordsEvent::kRecordASize == kClipEventRecordASize &&
                  ClipRecordsEvent::kRecordBSize == kClipEventRecordBSize,
              "clip event records travel whole");

IAnimCtrl::~IAnimCtrl() = default;

namespace {

// The action of a transition into `state`: its spare when it keeps one, else
// a new one (null when that fails).
TranstionBlendAction* ActionFor(BlendTreeGraphState* state) {
  TranstionBlendAction* action = state->TakeSpareTranstionBlend();
  if (action != nullptr) return action;
  // From the controller's allocator, like everything the controller owns.
  return TranstionBlendAction::Create(state->GetHSM() != nullptr ? state->GetHSM()->GetAlloc()
                                                                 : nullptr);
}

}  // namespace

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
  frameContext_.random = &GetRandomEngine();
  frameContext_.clipEvents = &pendingClipEvents;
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

AnimCtrl::~AnimCtrl() {
  // States go first, while the controller they point to is still whole.
  // (The host's context table is Uninit's business, not the destructor's.)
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
  if (HSM::Init() < 1) return 0;
  SetStateSwitchCallback(&OnStateSwitch);
  const uint32_t bones = def_ != nullptr ? def_->GetBoneCount() : 0;
  posePool.SetAllocator(GetAlloc());
  posePool.SetBoneCount(bones);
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
      target->OfferSpareTranstionBlend(ActionFor(target));
    }
  }
  return finalPose != nullptr ? 1 : 0;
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
      copied = g->GetFinalPose(finalPose, 0) && full;
      // The pose before is then a copy of the final pose itself.
      if (full && !copied && inertial_ != nullptr) inertial_->outputGap = -1.0f;
    }
  }
  if (inertial_ != nullptr) KeepOutputHistory(dt, copied);
  DispatchClipEvents();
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
                        rates ? b->outputGap / 1000.0f : 0.0f);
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

// ---- Interface

const std::vector<std::string>& AnimCtrl::GetClipNames() {
  static const std::vector<std::string> kNone;
  AnimCtrlDef* def = GetAnimDef();
  return def != nullptr ? def->GetClipNames() : kNone;
}

void AnimCtrl::SetLOD(int level) {
  if (level >= 0 && level <= GetMaxLOD()) {
    lodLevel = level;
    frameContext_.lodMask = SelectLODMask();
  }
}

int AnimCtrl::GetLOD() const { return lodLevel; }

int AnimCtrl::GetMaxLOD() const {
  AnimCtrlDef* def = GetAnimDef();
  return def != nullptr ? static_cast<int>(def->lodMasks.size()) - 1 : -1;
}

int AnimCtrl::AcquireClip(const std::string& name, IClip** out) {
  IClip* clip = nullptr;
  std::string key;
  // Clip names resolve against this controller's own definition's root, not
  // whichever root the process-wide clip manager was given last.
  IClipMgr* mgr = GetClipMgr();
  const int r = def_ != nullptr
                    ? mgr->LoadClipFrom(def_->GetClientRootPath(), name.c_str(), &clip, &key)
                    : mgr->LoadClip(name.c_str(), &clip, &key);
  if (r < 1) return r;
  if (clip == nullptr || def_ == nullptr ||
      clip->GetBoneCount() != static_cast<int>(def_->GetBoneCount())) {
    // Refused: give the reference back rather than keep it forever.
    mgr->ReleaseClip(clip);
    return 0;
  }
  if (out != nullptr) *out = clip;
  return r;
}

IClip* AnimCtrl::FindClip(const std::string& key) {
  IClip* clip = GetClipMgr()->GetClip(key);
  if (clip == nullptr || def_ == nullptr) return nullptr;
  return clip->GetBoneCount() == static_cast<int>(def_->GetBoneCount()) ? clip : nullptr;
}

void AnimCtrl::ReleaseClip(IClip* clip) { GetClipMgr()->ReleaseClip(clip); }

int AnimCtrl::FlushClips() {
  GetClipMgr()->Flush();
  return 1;
}

void AnimCtrl::EnableLog(bool on) { DOLPBaseLib::SetLogLevel(on ? 10 : 0); }

int AnimCtrl::OnBroadcast(int /*eventType*/, const GenericEvent* /*event*/) { return 1; }

IBroadcastListener* AnimCtrl::GetBroadcastListener() const { return const_cast<AnimCtrl*>(this); }

void AnimCtrl::DispatchClipEvents() {
  GenericEvent ev;
  for (const PendingClipEvent& p : pendingClipEvents) {
    if (p.event == nullptr) continue;
    const int type = p.event->GetType();
    ClearEvent(&ev);
    ev.type = static_cast<uint32_t>(type);
    ev.sourceID = p.nodeID;
    ev.reserved0 = 0;
    ev.time = p.time;
    switch (type) {
      case HSM_EVENT_CLIP_TAG:
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 0, p.event->GetFlag(0));
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 1, p.event->GetFlag(2));
        PutEventField<uint8_t>(&ev, ClipTagEvent::kFlags + 2, p.event->GetFlag(1));
        PutEventField<uint16_t>(&ev, ClipTagEvent::kOne, 1);
        PutEventName(&ev, ClipTagEvent::kName, ClipTagEvent::kNameSize, p.event->GetName());
        for (size_t i = 0; i < ClipTagEvent::kValueCount; ++i) {
          PutEventField<float>(&ev, ClipTagEvent::kValues + 4 * i,
                               p.event->GetValue(static_cast<int>(i)));
        }
        break;
      case HSM_EVENT_CLIP_RECORDS: {
        // One record carries at most five entries of each kind.
        const size_t na =
            std::min<size_t>(p.event->GetRecordCountA(), ClipRecordsEvent::kMaxRecords);
        const size_t nb =
            std::min<size_t>(p.event->GetRecordCountB(), ClipRecordsEvent::kMaxRecords);
        PutEventField<uint8_t>(&ev, ClipRecordsEvent::kCountA, static_cast<uint8_t>(na));
        PutEventField<uint8_t>(&ev, ClipRecordsEvent::kCountB, static_cast<uint8_t>(nb));
        for (size_t i = 0; i < na; ++i) {
          if (const uint8_t* rec = p.event->GetRecordA(i)) {
            std::memcpy(
                EventBytes(&ev) + ClipRecordsEvent::kRecordsA + i * ClipRecordsEvent::kRecordASize,
                rec, ClipRecordsEvent::kRecordASize);
          }
        }
        for (size_t i = 0; i < nb; ++i) {
          if (const uint8_t* rec = p.event->GetRecordB(i)) {
            std::memcpy(
                EventBytes(&ev) + ClipRecordsEvent::kRecordsB + i * ClipRecordsEvent::kRecordBSize,
                rec, ClipRecordsEvent::kRecordBSize);
          }
        }
        break;
      }
      case HSM_EVENT_CLIP_U16:
        PutEventField<uint16_t>(&ev, ClipU16Event::kValue, p.event->GetU16());
        break;
      case HSM_EVENT_CLIP_U32:
        PutEventField<uint32_t>(&ev, ClipU32Event::kValue, p.event->GetU32());
        break;
      case HSM_EVENT_CLIP_TEXT:
        // Points into the clip's own event object: valid while the broadcast
        // runs, which is all the record promises.
        PutEventField<const char*>(&ev, ClipTextEvent::kText, p.event->GetText().c_str());
        break;
      default:
        break;
    }
    BroadcastEvent(PELM_DELIVERY_BROADCAST, type, &ev);
  }
}

// ---- Queries

BlendTreeGraphState* AnimCtrl::GetCurrentGraphState() const {
  SMState* s = GetCurrentState();
  if (s != castStateFor_) {
    castStateFor_ = s;
    castState_ = dynamic_cast<BlendTreeGraphState*>(s);
  }
  return castState_;
}

BlendTreeGraphState* AnimCtrl::GraphForPose() const {
  SMState* s = GetCurrentState();
  if (s != nullptr && s->GetDef() != nullptr && s->GetDef()->GetType() == kElementTypeRandom) {
    return dynamic_cast<BlendTreeGraphState*>(s->GetStates());
  }
  return GetCurrentGraphState();
}

bool AnimCtrl::GetFinalPose(BoneData* out) {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GraphForPose();
  if (g == nullptr) return false;
  if (g->IsUpdateDone()) return g->GetFinalPose(out, 0);
  if (!IsFullUpdate() || finalPose == nullptr) return false;
  if (out != finalPose) std::memcpy(out, finalPose, sizeof(BoneData) * posePool.GetBoneCount());
  return true;
}

bool AnimCtrl::GetFinalPose(animctrl::BonePoseDef* out) {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GraphForPose();
  if (g == nullptr) return false;
  if (g->IsUpdateDone()) return g->GetFinalPose(out, 0);
  if (!IsFullUpdate() || finalPose == nullptr) return false;
  ConvertPose(finalPose, out, static_cast<int>(posePool.GetBoneCount()));
  return true;
}

bool AnimCtrl::GetTrajectoryDelta(float scale, KVec3* outPos, KQuaternion* outRot) {
  if (outPos == nullptr || outRot == nullptr) return false;
  *outPos = KVec3{0.0f, 0.0f, 0.0f};
  *outRot = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  BlendTreeGraphState* g = GetCurrentGraphState();
  if (g == nullptr) return true;
  const TrajectoryDelta* d = posePool.FindTrajectoryDelta(g->GetRootMotionKey());
  if (d == nullptr) return true;
  if (scale == 0.0f) return true;
  outPos->x = d->position.x * scale;
  outPos->y = d->position.y * scale;
  outPos->z = d->position.z * scale;
  KQuaternion q{d->rotation.x * scale, d->rotation.y * scale, d->rotation.z * scale,
                d->rotation.w * scale};
  const float s = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (s >= 1e-8f) {
    const float inv = 1.0f / std::sqrt(s);
    *outRot = KQuaternion{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
  } else {
    *outRot = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  }
  return true;
}

int AnimCtrl::GetBoneCount() const {
  return def_ != nullptr ? static_cast<int>(def_->GetBoneCount()) : 0;
}

animctrl::BoneInfo* AnimCtrl::GetBoneInfo(int bone) const {
  AnimCtrlDef* def = GetAnimDef();
  if (def == nullptr) return nullptr;
  auto it = def->boneMap.find(bone);
  return it == def->boneMap.end() ? nullptr : it->second;
}

const char* AnimCtrl::GetBoneName(int bone) const {
  animctrl::BoneInfo* b = GetBoneInfo(bone);
  return b != nullptr ? b->name : nullptr;
}

int AnimCtrl::GetParentBoneIndex(int bone) const {
  animctrl::BoneInfo* b = GetBoneInfo(bone);
  return b != nullptr ? b->parent : -1;
}

const std::map<int, animctrl::BoneInfo*>& AnimCtrl::GetBoneMap() {
  static const std::map<int, animctrl::BoneInfo*> kNone;
  AnimCtrlDef* def = GetAnimDef();
  return def != nullptr ? def->boneMap : kNone;
}

bool AnimCtrl::GetPoseByNodeID(unsigned int id, BoneData* out, int count) {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GetCurrentGraphState();
  return g != nullptr && g->GetPoseByNodeID(id, out, count);
}

int AnimCtrl::GetActiveNodeCount() const {
  BlendTreeGraphState* g = GetCurrentGraphState();
  return g != nullptr ? g->GetActiveNodeCount() : 0;
}

bool AnimCtrl::GetActiveNodeList(unsigned int* out) const {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GetCurrentGraphState();
  if (g != nullptr) g->GetActiveNodeList(out);
  return true;
}

void AnimCtrl::SetWorldTransform(const KVec3& position, const KQuaternion& rotation) {
  worldPosition = position;
  worldRotation = rotation;
}

bool AnimCtrl::GetWorldTransform(KVec3* outPos, KQuaternion* outRot) {
  if (outPos == nullptr || outRot == nullptr) return false;
  *outPos = worldPosition;
  *outRot = worldRotation;
  return true;
}

bool AnimCtrl::GetAnchorPoint(KVec3* out) {
  AnimCtrlDef* def = GetAnimDef();
  if (out == nullptr || def == nullptr) return false;
  const int bone = def->anchorBone;
  if (bone < 0 || bone >= GetBoneCount()) return false;
  BlendTreeGraphState* g = GetCurrentGraphState();
  if (g == nullptr) return false;
  const BoneData* pose = posePool.GetPose(g->GetFinalIndex());
  if (pose == nullptr) return false;
  KVec3 p;
  KQuaternion q;
  GetJointModelTransform(bone, pose, this, &p, &q);
  out->x = def->anchorOffset.x + p.x;
  out->y = def->anchorOffset.y + p.y;
  out->z = def->anchorOffset.z + p.z;
  return true;
}

void AnimCtrl::SetDefaultHeading(KVec3 heading) { defaultHeading = heading; }
const KVec3 AnimCtrl::GetDefaultHeading() { return defaultHeading; }

std::string AnimCtrl::MakeClipKey(const char* name) {
  std::string key;
  if (name != nullptr) GetClipMgr()->MakeClipKey(name, &key);
  return key;
}

std::string AnimCtrl::MakeClipKey(std::string& name) { return MakeClipKey(name.c_str()); }

void GetJointModelTransform(int bone, const BoneData* pose, AnimCtrl* ctrl, KVec3* outPos,
                            KQuaternion* outRot) {
  static const std::map<int, animctrl::BoneInfo*> kNone;
  const uint32_t count = ctrl != nullptr ? static_cast<uint32_t>(ctrl->GetBoneCount()) : 0;
  GetJointModelTransform(bone, pose, ctrl != nullptr ? ctrl->GetBoneMap() : kNone, count, outPos,
                         outRot);
}

// ---- State switch

void OnStateSwitch(HSM* machine, SMState* from, SMState* to, TransitionDef* transition) {
  (void)machine;
  if (from == nullptr || to == nullptr || transition == nullptr) return;
  auto* src = dynamic_cast<BlendTreeGraphState*>(from);
  auto* dst = dynamic_cast<BlendTreeGraphState*>(to);
  if (src == nullptr || dst == nullptr) return;
  // The alternative start applies whenever both states are graph states; only
  // the cross-fade below needs the source pose.
  if (transition->altStart) {
    if (transition->useSourcePosition) {
      dst->SetAltStart(src->GetCurrentEvent(), false);
    } else {
      dst->SetAltStart(transition->altStartTime, true);
    }
  }
  if (transition->sourceID == transition->targetID) {
    // A state entered from itself restarts at time 0. Its nodes ran in the
    // previous frame and would simply carry on, so mark them for restart:
    // clip and sequencing nodes then start over in this update.
    dst->SetAltStart(0.0f, true);
    dst->MarkForRestart();
  }

  AnimCtrl* ctrl = dynamic_cast<AnimCtrl*>(src->GetHSM());
  if (ctrl == nullptr || src->GetBT() == nullptr) return;
  if (transition->style.blend == TransitionBlend::kInertial && dst->GetBT() != nullptr &&
      dynamic_cast<AnimCtrl*>(dst->GetHSM()) == ctrl) {
    // Inertial: the target plays alone from now on; the action decays the
    // difference from the controller's last output.
    TranstionBlendAction* action = ActionFor(dst);
    if (action == nullptr) return;
    if (!ctrl->StartInertial(action, transition->blendTime)) {
      TranstionBlendAction::Destroy(action);
      return;
    }
    action->target = dst->GetBT();
    dst->SetActiveTranstionBlend(action);
    return;
  }
  const int p = src->GetBT()->poseIndex;
  const BoneData* sourcePose = p >= 0 ? ctrl->GetPosePool().GetPose(p) : nullptr;
  if (sourcePose == nullptr) return;
  AnimCtrl* dstCtrl = dynamic_cast<AnimCtrl*>(dst->GetHSM());
  const unsigned int bones =
      dstCtrl != nullptr ? static_cast<unsigned>(dstCtrl->GetBoneCount()) : 0;
  TranstionBlendAction* action = ActionFor(dst);
  if (action == nullptr) return;
  if (!action->Setup(bones, transition->blendTime)) {
    TranstionBlendAction::Destroy(action);
    return;
  }
  action->target = dst->GetBT();
  if (action->target == nullptr) {
    TranstionBlendAction::Destroy(action);
    return;
  }
  const uint32_t n = std::min<uint32_t>(bones, ctrl->GetPosePool().GetBoneCount());
  std::memcpy(action->sourcePose, sourcePose, sizeof(BoneData) * n);
  dst->SetActiveTranstionBlend(action);
}

}  // namespace pelm
