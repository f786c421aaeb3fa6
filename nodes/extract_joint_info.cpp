/*
 * Loads which bone to read and where to publish it, then runs the input and, on full updates,
 * adopts its pose index and writes the bone's model-space transform to two parameters. No pose
 * buffer is taken: node and input share one index, so writing through it would alter the input's
 * pose as well.
 */
#include "nodes/extract_joint_info.h"

#include "host/json.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int ExtractJointInfoDef::Release() { return ReleaseNodeDef(this); }

int ExtractJointInfoDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* boneKey = GetJsonName(K::JSON_JOINT_BONE);
  // Only the type is checked here, so any 32-bit integer loads, negative ones included.
  if (!json::GetI32(json, boneKey, &bone)) {
    Diag(boneKey, "missing or not a 32-bit integer; the node is skipped");
    return 0;
  }
  const char* posKey = GetJsonName(K::JSON_JOINT_POSITION_PARAM);
  if (!json::GetU32(json, posKey, &positionParam)) {
    Diag(posKey, "missing or not an unsigned 32-bit parameter index; the node is skipped");
    return 0;
  }
  const char* rotKey = GetJsonName(K::JSON_JOINT_ROTATION_PARAM);
  if (!json::GetU32(json, rotKey, &rotationParam)) {
    Diag(rotKey, "missing or not an unsigned 32-bit parameter index; the node is skipped");
    return 0;
  }
  return 1;
}

BRIXBaseNodeState* ExtractJointInfoDef::CreateState() {
  return NewFromAlloc<ExtractJointInfoState>(alloc);
}

BRIXBaseNodeDef* CreateExtractJointInfoDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<ExtractJointInfoDef>(json, alloc);
}

void ExtractJointInfoState::Update(float time, bool isDelta) {
  if (def == nullptr || !BeginFrame()) return;
  const auto* d = static_cast<const ExtractJointInfoDef*>(def);
  PushActive();
  BRIXBaseNodeState* in = GetInput(0);
  if (in != nullptr) {
    in->Update(time, isDelta);
  } else {
    // Cleared even when the update is not full, so an index from an earlier frame cannot outlive a
    // missing input.
    poseIndex = -1;
  }
  if (!IsFullUpdate()) {
    // Pose work waits for the next full update; the parameters keep the
    // values published then.
    return;
  }
  // Read only after the input has run, since its update is what sets this index.
  if (in != nullptr) poseIndex = in->poseIndex;
  // Without a pose the bone sits at the model origin, unrotated.
  KVec3 p;
  KQuaternion q;
  if (const BoneData* pose = PoseAt(poseIndex)) {
    context->ModelTransform(d->bone, pose, &p, &q);
  }
  if (context != nullptr) {
    context->SetParameter(d->positionParam, p.x, p.y, p.z);
    context->SetParameter(d->rotationParam, q.x, q.y, q.z, q.w);
  }
}

}  // namespace pelm
