/*
 * Connects the built-in node type keys to the functions that create their definitions. The table
 * is handed to the node factory in a single step, which runs once per process however often it is
 * asked for.
 */
#include "anim/node_types.h"

#include <mutex>

#include "graph/node_factory.h"
#include "host/base_lib.h"
#include "nodes/add_trajectory.h"
#include "nodes/animation.h"
#include "nodes/blend2.h"
#include "nodes/blend_n.h"
#include "nodes/extract_joint_info.h"
#include "nodes/feather_blend2.h"
#include "nodes/filter.h"
#include "nodes/look_at_ik.h"
#include "nodes/mm_node.h"
#include "nodes/modify_joint_transform.h"
#include "nodes/modify_playback_speed.h"
#include "nodes/sequencer.h"
#include "nodes/set_effector_ik.h"
#include "nodes/single_frame.h"
#include "nodes/solver_ik.h"
#include "nodes/switch.h"
#include "sm/simple_sm_def.h"

namespace pelm {
namespace {

namespace K = DOLPBaseLib;

// Each row pairs a type key with its create function. A new node type needs its header included
// above and a row here; the count passed on is computed from the array. The table has static
// storage, so pointers to its rows stay valid after registration returns.
const NodeFactoryEntry kBuiltinNodeTypes[] = {
    {K::BUILDER_BLEND2, &CreateBlend2Def},
    {K::BUILDER_BLENDN, &CreateBlendNDef},
    {K::BUILDER_FEATHER_BLEND2, &CreateFeatherBlend2Def},
    {K::BUILDER_LOOK_AT_IK, &CreateLookAtIKDef},
    {K::BUILDER_SWITCH, &CreateSwitchDef},
    {K::BUILDER_ANIMATION, &CreateAnimationDef},
    {K::BUILDER_FILTER, &CreateFilterDef},
    {K::BUILDER_MODIFY_JOINT_TRANSFORM, &CreateModifyJointTransformDef},
    {K::BUILDER_ADD_TRAJECTORY, &CreateAddTrajectoryDef},
    {K::BUILDER_SET_EFFECTOR_IK, &CreateSetEffectorIKDef},
    {K::BUILDER_SOLVER_IK, &CreateSolverIKDef},
    {K::BUILDER_MM_NODE, &CreateMMNodeDef},
    {K::BUILDER_EXTRACT_JOINT_INFO, &CreateExtractJointInfoDef},
    {K::BUILDER_SEQUENCER, &CreateSequencerDef},
    {K::BUILDER_SINGLE_FRAME, &CreateSingleFrameDef},
    {K::BUILDER_MODIFY_PLAYBACK_SPEED, &CreateModifyPlaybackSpeedDef},
    {K::BUILDER_SIMPLE_SM, &CreateSimpleSMDef},
};

}  // namespace

// May be called repeatedly and from several threads: call_once lets one caller register while the
// others wait until it has finished. If registration threw, the flag would stay unset and the next
// call would try again.
void RegisterBuiltinNodeTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterNodeFactories(kBuiltinNodeTypes,
                          sizeof(kBuiltinNodeTypes) / sizeof(kBuiltinNodeTypes[0]));
  });
}

}  // namespace pelm
