/*
 * Keeps one process-wide map from builder index to node factory, built on the first acquire and
 * deleted with the last release. Registered arrays are remembered outside the table, so a table
 * built again later receives them too. One mutex guards the table, its count and that list.
 */
#include "graph/node_factory.h"

#include <mutex>
#include <utility>
#include <vector>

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

// Arrays registered from above, in registration order.
std::vector<std::pair<const NodeFactoryEntry*, size_t>> gRegistered;

void Insert(NodeFactoryTable* t, const NodeFactoryEntry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) t->factories[entries[i].builder] = entries[i].factory;
}

// The caller must hold gTableMutex, because gRegistered is read here.
NodeFactoryTable* BuildTable() {
  auto* t = new NodeFactoryTable();
  static const NodeFactoryEntry kOwn[] = {
      {K::BUILDER_BLENDTREE, &CreateBlendTreeDef},
      {K::BUILDER_OUTPUT, &CreateOutputNodeDef},
      {K::BUILDER_PASS_THROUGH, &CreatePassThroughDef},
  };
  // The graph's own types go in first, so a registered array can replace them.
  Insert(t, kOwn, sizeof(kOwn) / sizeof(kOwn[0]));
  for (const auto& r : gRegistered) Insert(t, r.first, r.second);
  return t;
}

}  // namespace

void RegisterNodeFactories(const NodeFactoryEntry* entries, size_t count) {
  if (entries == nullptr || count == 0) return;
  std::lock_guard<std::mutex> lock(gTableMutex);
  for (const auto& r : gRegistered) {
    // Arrays are compared by address and length, not by their contents.
    if (r.first == entries && r.second == count) return;
  }
  gRegistered.emplace_back(entries, count);
  if (gTable != nullptr) Insert(gTable, entries, count);
}

NodeFactoryTable* AcquireNodeFactoryTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  if (gTable == nullptr) gTable = BuildTable();
  ++gRefCount;
  return gTable;
}

void ReleaseNodeFactoryTable(NodeFactoryTable* table) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  // A null or different table, or a release with no reference outstanding, leaves the count
  // untouched.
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
