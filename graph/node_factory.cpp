#include "graph/node_factory.h"

#include <mutex>

#include "host/base_lib.h"

namespace pelm {
namespace {

namespace K = DOLPBaseLib;

// Graph definitions of different controller definitions may be built on
// several threads at once, so the table's creation, reference count and
// destruction are guarded.
std::mutex gTableMutex;
NodeFactoryTable* gTable = nullptr;
int gRefCount = 0;

NodeFactoryTable* BuildTable() {
  auto* t = new NodeFactoryTable();
  const std::pair<int, NodeFactory> entries[] = {
      {K::BUILDER_BLEND2, &CreateBlend2Def},
      {K::BUILDER_BLENDN, &CreateBlendNDef},
      {K::BUILDER_FEATHER_BLEND2, &CreateFeatherBlend2Def},
      {K::BUILDER_LOOK_AT_IK, &CreateLookAtIKDef},
      {K::BUILDER_SWITCH, &CreateSwitchDef},
      {K::BUILDER_BLENDTREE, &CreateBlendTreeDef},
      {K::BUILDER_OUTPUT, &CreateOutputNodeDef},
      {K::BUILDER_ANIMATION, &CreateAnimationDef},
      {K::BUILDER_FILTER, &CreateFilterDef},
      {K::BUILDER_PASS_THROUGH, &CreatePassThroughDef},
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
  for (const auto& e : entries) t->factories[e.first] = e.second;
  return t;
}

}  // namespace

NodeFactoryTable* AcquireNodeFactoryTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  if (gTable == nullptr) gTable = BuildTable();
  ++gRefCount;
  return gTable;
}

void ReleaseNodeFactoryTable(NodeFactoryTable* table) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  if (table == nullptr || table != gTable || gRefCount <= 0) return;
  if (--gRefCount == 0) {
    delete gTable;
    gTable = nullptr;
  }
}

int NodeFactoryTableRefCount() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  return gRefCount;
}

bool NodeFactoryTableExists() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  return gTable != nullptr;
}

}  // namespace pelm
