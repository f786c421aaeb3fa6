// The process-wide table of node factories by builder index, shared by every
// graph definition and reference counted.
#pragma once

#include <cstddef>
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

// One entry of the table: a builder index (the base library's value for a
// builder name) and the factory that builds that node type.
struct NodeFactoryEntry {
  int builder;
  NodeFactory factory;
};

// Adds `count` entries (an array that lives as long as the process) to the
// table: the live one, if any, and every one built afterwards. The graph's own
// node types (blend tree, output, pass-through) are always there; the other
// node types are registered from above (anim/node_types.cpp), so this folder
// knows none of them. Registering the same array again changes nothing; a
// later entry for a builder index replaces an earlier one. Thread-safe.
void RegisterNodeFactories(const NodeFactoryEntry* entries, size_t count);

// Factories of the graph's own node types.
BRIXBaseNodeDef* CreateBlendTreeDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreateOutputNodeDef(const Value& json, IHSMAlloc* alloc);
BRIXBaseNodeDef* CreatePassThroughDef(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
