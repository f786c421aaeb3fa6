/*
 * Copies the input's pose into a newly acquired buffer and replaces the valid flags there rather
 * than in the input's own. Init turns the optional mask into one flag per array element; Update
 * runs the input, applies the flags on full updates and copies the root motion whether or not the
 * update is full.
 */
#include "nodes/filter.h"

#include <algorithm>
#include <string>

#include "host/json.h"
#include "pose/blend.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int FilterDef::Release() { return ReleaseNodeDef(this); }

BRIXBaseNodeState* FilterDef::CreateState() { return NewFromAlloc<FilterState>(alloc); }

int FilterDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (BRIXBaseNodeDef::Init(json, allocator) < 1) return 0;
  const char* maskKey = GetJsonName(K::JSON_FILTER_MASK);
  if (const Value* mask = json::Find(json, maskKey)) {
    if (!mask->IsArray()) {
      Diag(maskKey, "not an array; the node is skipped");
      return 0;
    }
    boneMask.reserve(mask->Size());
    for (rapidjson::SizeType i = 0; i < mask->Size(); ++i) {
      const Value& bit = (*mask)[i];
      if (!bit.IsBool()) {
        Diag(maskKey, "element " + std::to_string(i) + " is not a boolean; the bone is masked out");
      }
      // IsTrue is false for a non-boolean, so a bad element still fills its slot and later flags
      // stay on their bones.
      boneMask.push_back(bit.IsTrue());
    }
  }
  return 1;
}

void FilterState::Update(float time, bool isDelta) {
  BRIXBaseNodeState* in = UpdateSingleInput(time, isDelta);
  if (in == nullptr) return;
  PosePool* pool = Pool();
  if (pool != nullptr && IsFullUpdate()) {
    poseIndex = pool->AcquirePose();
    BoneData* out = pool->GetPose(poseIndex);
    const BoneData* src = pool->GetPose(in->poseIndex);
    const int bones = std::min(BoneCount(), static_cast<int>(pool->GetBoneCount()));
    if (out != nullptr && bones > 0) {
      if (src == nullptr) {
        // The input produced no pose: nothing to filter, no bone carries data.
        SetRestPose(out, bones, false);
      } else {
        // std::copy must not be given a destination that starts at its source, hence the test.
        if (src != out) std::copy(src, src + bones, out);
        auto* fdef = DefAs<FilterDef>();
        // A mask of the wrong length is ignored whole: 3 flags for 4 bones change nothing. A
        // missing mask is empty and also leaves the copied flags alone.
        if (fdef != nullptr && fdef->boneMask.size() == static_cast<size_t>(bones)) {
          for (int i = 0; i < bones; ++i) out[i].valid = fdef->boneMask[static_cast<size_t>(i)];
        }
      }
    }
  }
  // Without a full update the pose index of the last full update keys the
  // copied root motion.
  CopyTrajectoryDelta(in->poseIndex);
}

BRIXBaseNodeDef* CreateFilterDef(const Value& json, IHSMAlloc* alloc) {
  return MakeNodeDef<FilterDef>(json, alloc);
}

}  // namespace pelm
