/*
 * Resolves a bone's model-space transform by passing the context's skeleton and bone count to the
 * shared joint function.
 */
#include "graph/frame_context.h"

#include "pose/joint_math.h"

namespace pelm {

void FrameContext::ModelTransform(int bone, const BoneData* pose, KVec3* position,
                                  KQuaternion* rotation) const {
  GetJointModelTransform(bone, pose, Skeleton(), static_cast<uint32_t>(boneCount), position,
                         rotation);
}

}  // namespace pelm
