// The process-wide table of node factories by builder index, shared by every
// graph definition and reference counted.
#pragma once

#include <map>

#include "graph/base_node.h"

namespace pelm {

struct NodeFactoryTable {
  std::map<int, NodeFactory> factories;
  NodeFactory Find(int builder) const {
    auto it = factories.find(builder);
    return it == factories.end() ? nullptr : it->second;
  }
};

// Takes a reference on the table, building it first when it does not exist.
// Thread-safe. Never null.
NodeFactoryTable* AcquireNodeFactoryTable();
// Gives back a reference; the last one destroys the table. Thread-safe.
void ReleaseNodeFactoryTable(NodeFactoryTable* table);
// Current reference count (for tests).
int NodeFactoryTableRefCount();
bool NodeFactoryTableExists();

// Factories of the node types, each defined beside its node.
BRIXBaseNodeDef* CreateBlend2Def(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateBlendNDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateFeatherBlend2Def(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateLookAtIKDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSwitchDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateBlendTreeDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateOutputNodeDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateAnimationDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateFilterDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreatePassThroughDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateModifyJointTransformDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateAddTrajectoryDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSetEffectorIKDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSolverIKDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateMMNodeDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateExtractJointInfoDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSequencerDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSingleFrameDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateModifyPlaybackSpeedDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateSimpleSMDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
