/*
 * Produces a rest pose on each call, whatever the time passed in. Init reads three optional
 * settings that Update does not use; Update records the node as active, takes a buffer from the
 * pool and fills it.
 */
#include "nodes/mm_node.h"

#include "host/json.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int MMNodeDef::Release() { return ReleaseNodeDef(this); }

int MMNodeDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  // All three are optional; a value of the wrong type keeps the default.
  const char* scaleKey = GetJsonName(K::JSON_MM_SCALE);
  // An absent key keeps the default without a message; only a value that is present but unusable
  // is reported.
  if (const Value* v = json::Find(json, scaleKey)) {
    if (!json::AsFloat(*v, &scale)) Diag(scaleKey, "not a finite number; 1.0 is used");
  }
  const char* optionKey = GetJsonName(K::JSON_MM_OPTION);
  if (const Value* v = json::Find(json, optionKey)) {
    if (!json::AsU32(*v, &option)) Diag(optionKey, "not an unsigned 32-bit integer; 1 is used");
  }
  const char* paramKey = GetJsonName(K::JSON_MM_VECTOR_PARAM);
  if (const Value* v = json::Find(json, paramKey)) {
    if (!json::AsU32(*v, &vectorParam)) {
      Diag(paramKey, "not an unsigned 32-bit parameter index; 0 is used");
    }
  }
  return 1;
}

BRIXBaseNodeState* MMNodeDef::CreateState() { return NewFromAlloc<MMNodeState>(alloc); }

BRIXBaseNodeDef* CreateMMNodeDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<MMNodeDef>(json, alloc);
}

MMNodeState::~MMNodeState() = default;

void MMNodeState::Update(float /*time*/, bool /*isDelta*/) {
  // There is no BeginFrame here, so two calls in one frame take two buffers, in line with the one
  // pose per call that the definition reports.
  PushActive();
  PosePool* pool = Pool();
  poseIndex = pool != nullptr ? pool->AcquirePose() : -1;
  SetRestPose(PoseAt(poseIndex), BoneCount(), true);
}

}  // namespace pelm
