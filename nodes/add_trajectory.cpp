/*
 * Passes a single input's pose through unchanged by index and files a constant trajectory delta
 * for it. Init parses the translation and Euler angles once and stores the rotation as a
 * quaternion; each state's Update then only copies those values from its shared definition.
 */
#include "nodes/add_trajectory.h"

#include "host/json.h"
#include "pose/joint_math.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int AddTrajectoryDef::Release() { return ReleaseNodeDef(this); }

int AddTrajectoryDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* tKey = GetJsonName(K::JSON_TRAJ_TRANSLATION);
  const Value* t = json::Find(json, tKey);
  float v[3];
  if (t == nullptr || !json::GetFloatArray(*t, v, 3)) {
    Diag(tKey, "must be an array of exactly 3 finite numbers; the node is skipped");
    return 0;
  }
  translation = KVec3{v[0], v[1], v[2]};
  const char* rKey = GetJsonName(K::JSON_TRAJ_ROTATION);
  const Value* r = json::Find(json, rKey);
  // A two-element array such as [0, 90] fails here, leaving angles unwritten because GetFloatArray
  // fills a temporary first.
  if (r == nullptr || !json::GetFloatArray(*r, angles, 3)) {
    Diag(rKey, "must be an array of exactly 3 finite numbers (degrees); the node is skipped");
    return 0;
  }
  QuatFromEuler(&rotation, DegToRad(angles[0]), DegToRad(angles[1]), DegToRad(angles[2]));
  return 1;
}

BRIXBaseNodeState* AddTrajectoryDef::CreateState() {
  return NewFromAlloc<AddTrajectoryState>(alloc);
}

BRIXBaseNodeDef* CreateAddTrajectoryDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<AddTrajectoryDef>(json, alloc);
}

void AddTrajectoryState::Update(float time, bool isDelta) {
  BRIXBaseNodeState* in = UpdateSingleInput(time, isDelta);
  // Without an input, poseIndex keeps its previous value and no delta is written.
  if (in == nullptr) return;
  poseIndex = in->poseIndex;
  // The record filed under the shared pose index replaces the input's own.
  TrajectoryDelta* delta = nullptr;
  // Needs the poseIndex assigned above; if delta stays null, the pose still passes through.
  if (PosePool* pool = Pool()) pool->AcquireTrajectoryDelta(poseIndex, &delta);
  if (delta != nullptr) {
    const auto* d = static_cast<const AddTrajectoryDef*>(def);
    // Written whole whatever time or isDelta is, so the delta is per update, not scaled by elapsed
    // time.
    delta->rotation = d->rotation;
    delta->position = d->translation;
  }
}

}  // namespace pelm
