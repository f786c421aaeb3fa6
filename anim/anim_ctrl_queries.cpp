// What the host reads after an update: the final pose, root motion, the
// anchor point, the evaluated nodes, one node's pose, the skeleton and the
// world transform and heading it set.
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_def.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "host/clip_mgr.h"
#include "pose/blend.h"
#include "pose/joint_math.h"

namespace pelm {

// Remembers the last dynamic_cast result together with the state it was made for, so repeated
// queries within one state cost a pointer comparison. A failed cast is remembered too, as null.
// This const method writes both cache members.
BlendTreeGraphState* AnimCtrl::GetCurrentGraphState() const {
  SMState* s = GetCurrentState();
  if (s != castStateFor_) {
    castStateFor_ = s;
    castState_ = dynamic_cast<BlendTreeGraphState*>(s);
  }
  return castState_;
}

// A state of the random type is not a graph itself, so the pose is taken from the state its
// GetStates() returns. That cast bypasses the cache, which is tied to the current state. Other
// states go through GetCurrentGraphState().
BlendTreeGraphState* AnimCtrl::GraphForPose() const {
  SMState* s = GetCurrentState();
  if (s != nullptr && s->GetDef() != nullptr && s->GetDef()->GetType() == kElementTypeRandom) {
    return dynamic_cast<BlendTreeGraphState*>(s->GetStates());
  }
  return GetCurrentGraphState();
}

// Prefers the graph's own result once its update is done. Before that it falls back to the
// controller's finalPose, which counts only when the last update was a full one. Without a usable
// source it returns false.
bool AnimCtrl::GetFinalPose(BoneData* out) {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GraphForPose();
  if (g == nullptr) return false;
  if (g->IsUpdateDone()) return g->GetFinalPose(out, 0);
  if (!IsFullUpdate() || finalPose == nullptr) return false;
  // The caller may pass finalPose itself as the target; memcpy must not be given overlapping
  // ranges, so that case copies nothing.
  if (out != finalPose) std::memcpy(out, finalPose, sizeof(BoneData) * posePool.GetBoneCount());
  return true;
}

bool AnimCtrl::GetFinalPose(animctrl::BonePoseDef* out) {
  if (out == nullptr) return false;
  BlendTreeGraphState* g = GraphForPose();
  if (g == nullptr) return false;
  if (g->IsUpdateDone()) return g->GetFinalPose(out, 0);
  if (!IsFullUpdate() || finalPose == nullptr) return false;
  // Same choice of source as the BoneData overload, but the target has another layout, so the
  // bones are converted instead of copied as bytes.
  ConvertPose(finalPose, out, static_cast<int>(posePool.GetBoneCount()));
  return true;
}

// False means only that an output pointer was null. With no graph, no stored delta or a zero scale
// the call still succeeds and reports no motion: zero position and identity rotation.
bool AnimCtrl::GetTrajectoryDelta(float scale, KVec3* outPos, KQuaternion* outRot) {
  if (outPos == nullptr || outRot == nullptr) return false;
  *outPos = KVec3{0.0f, 0.0f, 0.0f};
  *outRot = KQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
  BlendTreeGraphState* g = GetCurrentGraphState();
  if (g == nullptr) return true;
  const TrajectoryDelta* d = posePool.FindTrajectoryDelta(g->GetRootMotionKey());
  if (d == nullptr) return true;
  // The outputs already hold "no motion", so a zero scale can stop here, before a quaternion of
  // length zero is formed.
  if (scale == 0.0f) return true;
  outPos->x = d->position.x * scale;
  outPos->y = d->position.y * scale;
  outPos->z = d->position.z * scale;
  KQuaternion q{d->rotation.x * scale, d->rotation.y * scale, d->rotation.z * scale,
                d->rotation.w * scale};
  const float s = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // The test is on the squared length, so 1e-8 stands for a length of 0.0001. Anything shorter is
  // not divided by its length and becomes the identity.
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
  // Uses find instead of operator[], which would insert a null entry for an unknown bone into the
  // definition's map.
  auto it = def->boneMap.find(bone);
  return it == def->boneMap.end() ? nullptr : it->second;
}

const char* AnimCtrl::GetBoneName(int bone) const {
  animctrl::BoneInfo* b = GetBoneInfo(bone);
  return b != nullptr ? b->name : nullptr;
}

int AnimCtrl::GetParentBoneIndex(int bone) const {
  animctrl::BoneInfo* b = GetBoneInfo(bone);
  // An unknown bone, or a controller without a definition, gives -1, so the result must be checked
  // before it is used as an index.
  return b != nullptr ? b->parent : -1;
}

const std::map<int, animctrl::BoneInfo*>& AnimCtrl::GetBoneMap() {
  // The empty static map gives the returned reference something lasting to refer to when there is
  // no definition. Otherwise the reference points into the definition and is valid only while that
  // lives.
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

// True says only that `out` was not null. Without a current graph nothing is written, so read the
// count from GetActiveNodeCount(), which is 0 in that case.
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
  // Rejects a negative anchor bone and one past the skeleton before the index reaches the joint
  // maths.
  if (bone < 0 || bone >= GetBoneCount()) return false;
  BlendTreeGraphState* g = GetCurrentGraphState();
  if (g == nullptr) return false;
  // Takes the pose from the pool by the graph's final index, not from finalPose, so no full-update
  // check is made here.
  const BoneData* pose = posePool.GetPose(g->GetFinalIndex());
  if (pose == nullptr) return false;
  KVec3 p;
  KQuaternion q;
  GetJointModelTransform(bone, pose, this, &p, &q);
  // The offset is added axis by axis to the joint's model-space position: a joint at (2, 3, 4)
  // with offset (0, 1, 0) gives (2, 4, 4).
  out->x = def->anchorOffset.x + p.x;
  out->y = def->anchorOffset.y + p.y;
  out->z = def->anchorOffset.z + p.z;
  return true;
}

void AnimCtrl::SetDefaultHeading(KVec3 heading) { defaultHeading = heading; }
const KVec3 AnimCtrl::GetDefaultHeading() { return defaultHeading; }

std::string AnimCtrl::MakeClipKey(const char* name) {
  std::string key;
  // A null name never reaches the clip manager and yields an empty key.
  if (name != nullptr) GetClipMgr()->MakeClipKey(name, &key);
  return key;
}

std::string AnimCtrl::MakeClipKey(std::string& name) { return MakeClipKey(name.c_str()); }

void GetJointModelTransform(int bone, const BoneData* pose, AnimCtrl* ctrl, KVec3* outPos,
                            KQuaternion* outRot) {
  static const std::map<int, animctrl::BoneInfo*> kNone;
  // A null controller is allowed: the overload then receives a bone count of 0 and an empty bone
  // map.
  const uint32_t count = ctrl != nullptr ? static_cast<uint32_t>(ctrl->GetBoneCount()) : 0;
  GetJointModelTransform(bone, pose, ctrl != nullptr ? ctrl->GetBoneMap() : kNone, count, outPos,
                         outRot);
}

}  // namespace pelm
