/*
 * Rewrites the local position, rotation or both of one bone in a copy of the input's pose. Init
 * loads and checks the settings; Update runs the input, copies its pose on full updates, lets
 * EditJoint change the copy and then copies the root motion, which the edit does not touch.
 * EditJoint reads two vector parameters and applies them in the chosen space. Since the records
 * are local, bones below the edited one move with it.
 */
#include "nodes/modify_joint_transform.h"

#include <cstring>
#include <map>

#include "host/json.h"
#include "pose/blend.h"
#include "pose/joint_math.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

KVec3 Add(const KVec3& a, const KVec3& b) { return KVec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
KVec3 Sub(const KVec3& a, const KVec3& b) { return KVec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

bool ReadI32(const Value& json, int key, int32_t* out) {
  const char* name = GetJsonName(key);
  if (json::GetI32(json, name, out)) return true;
  Diag(name, "missing or not a 32-bit integer; the node is skipped");
  return false;
}

bool ReadU32(const Value& json, int key, uint32_t* out) {
  const char* name = GetJsonName(key);
  if (json::GetU32(json, name, out)) return true;
  Diag(name, "missing or not an unsigned 32-bit parameter index; the node is skipped");
  return false;
}

// Applies the definition's edit to bone `d.bone` of `out` (`bones` local-space
// records, already a copy of the input pose). Leaves the pose as it is when
// the bone is not a bone of the skeleton.
void EditJoint(const ModifyJointTransformDef& d, const FrameContext& ctx, BoneData* out,
               int bones) {
  // A parameter the machine cannot supply counts as a zero vector.
  KVec3 t;
  ctx.GetParameter(d.positionParam, t.x, t.y, t.z);
  KVec3 e;
  ctx.GetParameter(d.rotationParam, e.x, e.y, e.z);
  KQuaternion r;
  // The parameter holds degrees while QuatFromEuler is given radians, so 90 becomes about 1.571.
  QuatFromEuler(&r, DegToRad(e.x), DegToRad(e.y), DegToRad(e.z));

  const int b = d.bone;
  // This test must come before out[b], since Init accepts any 32-bit integer as the bone.
  if (b < 0 || b >= bones) return;
  const std::map<int, animctrl::BoneInfo*>& boneMap = ctx.Skeleton();
  const auto it = boneMap.find(b);
  if (it == boneMap.end() || it->second == nullptr) return;

  // Model-space transform of the parent, its inverse rotation, and the
  // parent's transform carried into the world by the controller's placement.
  KVec3 pm;
  KQuaternion qm;
  ctx.ModelTransform(it->second->parent, out, &pm, &qm);
  // The conjugate of a unit quaternion is its inverse, so normalising makes qi undo the rotation
  // of qm without adding scale.
  const KQuaternion qi = QuatNormalisePlain(QuatConj(qm));
  KVec3 pw;
  KQuaternion qw;
  ctx.GetWorldTransform(&pw, &qw);
  // In these products the left factor is the inner rotation: first the parent within the model,
  // then the controller's placement.
  const KQuaternion qg = QuatMul(qm, qw);
  const KVec3 pg = Add(QuatRotate(qw, pm), pw);

  BoneData& bone = out[b];
  if (d.channels == 1 || d.channels == 3) {
    const KVec3 v = bone.position;
    if (d.applyMode == 0) {
      if (d.space == 1) {
        // Solves "parent position plus rotated local position equals t" for the local position.
        // With an unrotated parent at (0, 10, 0) and t = (2, 15, 0) the bone gets (2, 5, 0).
        bone.position = QuatRotate(qi, Sub(t, pm));
      } else if (d.space == 2) {
        bone.position = QuatRotate(qg, Sub(t, pg));
      } else {
        bone.position = t;
      }
    } else if (d.applyMode == 1) {
      if (d.space == 1) {
        // Goes to model space, adds t there and comes back. The parent's position cancels out, so
        // only its rotation affects how t acts on the local position.
        bone.position = QuatRotate(qi, Sub(Add(Add(QuatRotate(qm, v), pm), t), pm));
      } else if (d.space == 2) {
        bone.position = QuatRotate(qg, Sub(Add(Add(QuatRotate(qg, v), pg), t), pg));
      } else {
        bone.position = Add(v, t);
      }
    }
  }
  if (d.channels == 2 || d.channels == 3) {
    const KQuaternion q = bone.rotation;
    if (d.applyMode == 0) {
      if (d.space == 1) {
        // Multiplying this by qm on the right gives r again, so the bone ends up with r as its
        // model-space rotation.
        bone.rotation = QuatMul(r, qi);
      } else if (d.space == 2) {
        bone.rotation = QuatMul(r, qg);
      } else {
        bone.rotation = r;
      }
    } else if (d.applyMode == 1) {
      if (d.space == 1) {
        // The bone's own rotation comes first, then the parent's, then r, and last the parent's is
        // taken off again.
        bone.rotation = QuatMul(QuatMul(q, QuatMul(qm, r)), qi);
      } else if (d.space == 2) {
        bone.rotation = QuatMul(QuatMul(q, QuatMul(qg, r)), qg);
      } else {
        bone.rotation = QuatMul(r, q);
      }
    }
    NormaliseGuarded(&bone.rotation);
  }
}

}  // namespace

int ModifyJointTransformDef::Release() { return ReleaseNodeDef(this); }

int ModifyJointTransformDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  // All six members are required and the first failure ends the load. The space gets no range
  // check below, because values other than 1 and 2 mean the parent's space.
  if (!ReadI32(json, K::JSON_JOINT_SPACE, &space)) return 0;
  if (!ReadI32(json, K::JSON_JOINT_BONE, &bone)) return 0;
  if (!ReadI32(json, K::JSON_JOINT_CHANNELS, &channels)) return 0;
  if (!ReadI32(json, K::JSON_JOINT_APPLY_MODE, &applyMode)) return 0;
  if (!ReadU32(json, K::JSON_JOINT_POSITION_PARAM, &positionParam)) return 0;
  if (!ReadU32(json, K::JSON_JOINT_ROTATION_PARAM, &rotationParam)) return 0;
  // Values outside these sets are kept (the node then changes nothing but
  // the bone's rotation normalisation), and named.
  if (channels < 1 || channels > 3) {
    Diag(GetJsonName(K::JSON_JOINT_CHANNELS),
         "unknown channels (use 1 position, 2 rotation or 3 both); the node changes no channel");
  }
  if (applyMode != 0 && applyMode != 1) {
    Diag(GetJsonName(K::JSON_JOINT_APPLY_MODE),
         "unknown apply mode (use 0 set or 1 add); the node changes no channel");
  }
  return 1;
}

BRIXBaseNodeState* ModifyJointTransformDef::CreateState() {
  return NewFromAlloc<ModifyJointTransformState>(alloc);
}

BRIXBaseNodeDef* CreateModifyJointTransformDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<ModifyJointTransformDef>(json, alloc);
}

void ModifyJointTransformState::Update(float time, bool isDelta) {
  BRIXBaseNodeState* in = UpdateSingleInput(time, isDelta);
  if (in == nullptr) return;
  const int inIndex = in->poseIndex;

  PosePool* pool = Pool();
  if (IsFullUpdate() && pool != nullptr) {
    const BoneData* src = pool->GetPose(inIndex);
    const int bones = BoneCount();
    // Without an input pose no buffer is taken, and the node's index becomes -1.
    poseIndex = src != nullptr ? pool->AcquirePose() : -1;
    BoneData* out = pool->GetPose(poseIndex);
    if (out == nullptr) {
      poseIndex = -1;
    } else {
      // A byte copy is valid only while BoneData stays trivially copyable.
      if (bones > 0) std::memcpy(out, src, sizeof(BoneData) * static_cast<size_t>(bones));
      EditJoint(*static_cast<const ModifyJointTransformDef*>(def), *context, out, bones);
    }
  }
  CopyTrajectoryDelta(inIndex);
}

}  // namespace pelm
