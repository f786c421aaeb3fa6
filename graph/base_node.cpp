/*
 * Loads the fields that blend-tree nodes share from JSON and gives their states default behaviour.
 * A definition records its parents and, slot by slot, the IDs of its inputs; a state takes its
 * tree and frame context from the graph state that owns it, then turns those IDs into node
 * pointers. Finish, fraction and event queries pass down to the input when there is exactly one
 * slot and otherwise give a fixed answer. Poses live in a pool and are named by poseIndex, where
 * -1 stands for no pose.
 */
#include "graph/base_node.h"

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "host/json.h"
#include "pose/pose_pool.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

int BRIXBaseNodeDef::Release() { return 1; }

// A return of 0 can leave id and parentIDs already filled, so the caller must drop the definition.
int BRIXBaseNodeDef::Init(const Value& json, IHSMAlloc* allocator) {
  if (allocator == nullptr || !json.IsObject()) return 0;
  alloc = allocator;
  const char* idKey = GetJsonName(K::JSON_ID);
  if (!json::GetU32(json, idKey, &id)) {
    Diag(idKey, "missing or not an unsigned 32-bit integer; the node is skipped");
    return 0;
  }
  const Value* parents = json::Find(json, GetJsonName(K::JSON_PARENT_IDS));
  if (parents == nullptr) {
    Diag(GetJsonName(K::JSON_PARENT_IDS), "missing; the node is skipped");
    return 0;
  }
  uint32_t p = 0;
  // A bare number counts as a list of one: 10 gives {10}, while [10, "x", 12] gives {10, 12}.
  if (json::AsU32(*parents, &p)) {
    parentIDs.push_back(p);
  } else if (parents->IsArray()) {
    for (rapidjson::SizeType i = 0; i < parents->Size(); ++i) {
      if (json::AsU32((*parents)[i], &p)) {
        parentIDs.push_back(p);
      } else {
        Diag(GetJsonName(K::JSON_PARENT_IDS),
             "element " + std::to_string(i) + " is not an unsigned 32-bit integer; ignored");
      }
    }
  } else {
    Diag(GetJsonName(K::JSON_PARENT_IDS),
         "neither an unsigned integer nor an array; the node has no parent");
  }
  if (const Value* pi = json::Find(json, "NODE_ParentIndex")) {
    if (!json::AsU32(*pi, &parentIndex)) {
      Diag("NODE_ParentIndex", "not an unsigned 32-bit integer; slot 0 is used");
    }
  }
  if (!json::GetCString(json, GetJsonName(K::JSON_NAME), &name)) {
    Diag(GetJsonName(K::JSON_NAME), "missing or not a string; the node is skipped");
    return 0;
  }
  json::ReadU32(json, GetJsonName(K::JSON_OWNER_ID), &ownerID, "the events carry the graph's name");
  return 1;
}

int BRIXBaseNodeDef::DestroyState(BRIXBaseNodeState* state) {
  DOLPBase::DestroyAndFree(alloc, state);
  return 1;
}

int BRIXBaseNodeDef::Validate() { return 1; }

// Slots may be set in any order, and gaps hold 0, meaning no node: slot 2 set to 12 on an empty
// list gives {0, 0, 12}. Gaps count towards inputs.size(), so such a node is not treated as having
// a single input.
void BRIXBaseNodeDef::SetInput(size_t slot, uint32_t nodeId) {
  if (inputs.size() < slot + 1) inputs.resize(slot + 1, 0);
  inputs[slot] = nodeId;
}

BRIXBaseNodeState::~BRIXBaseNodeState() {
  root = nullptr;
  def = nullptr;
  graph = nullptr;
  context = nullptr;
}

void BRIXBaseNodeState::Update(float /*time*/, bool /*isDelta*/) {}

// With an owner of another type, graph becomes null and root and context stay as they were.
void BRIXBaseNodeState::Init(BRIXBaseNodeDef* d, SMState* owner) {
  def = d;
  graph = dynamic_cast<BlendTreeGraphState*>(owner);
  if (graph != nullptr) {
    root = graph->GetBT();
    context = graph->GetFrameContext();
  }
}

BRIXBaseNodeState* BRIXBaseNodeState::EventInput() {
  if (def == nullptr || def->inputs.size() != 1) return nullptr;
  return GetInput(0);
}

float BRIXBaseNodeState::GetCurrentEvent() {
  BRIXBaseNodeState* in = EventInput();
  return in != nullptr ? in->GetCurrentEvent() : 0.0f;
}

bool BRIXBaseNodeState::MarkerGateOpen(const std::vector<uint32_t>& ids, uint32_t frame) {
  BRIXBaseNodeState* in = EventInput();
  // The gate is open unless a node further down closes it; the test against this keeps a node
  // wired to itself from recursing forever.
  return in == nullptr || in == this || in->MarkerGateOpen(ids, frame);
}

void BRIXBaseNodeState::Enter() {}
void BRIXBaseNodeState::Exit() {}

bool BRIXBaseNodeState::IsFinished() {
  if (def == nullptr || def->inputs.size() != 1) return false;
  BRIXBaseNodeState* in = GetInput(0);
  return in != nullptr && in->IsFinished();
}

float BRIXBaseNodeState::GetFraction() {
  if (def == nullptr || def->inputs.size() != 1) return 0.0f;
  BRIXBaseNodeState* in = GetInput(0);
  return in != nullptr ? in->GetFraction() : 0.0f;
}

void BRIXBaseNodeState::CopyTrajectoryDelta(int sourcePoseIndex) {
  PosePool* pool = Pool();
  if (pool == nullptr) return;
  TrajectoryDelta* own = nullptr;
  pool->AcquireTrajectoryDelta(poseIndex, &own);
  TrajectoryDelta* src = pool->FindTrajectoryDelta(sourcePoseIndex);
  if (src == nullptr) pool->AcquireTrajectoryDelta(sourcePoseIndex, &src);
  // Both pointers can name one entry when the two indices are equal, and then nothing needs
  // copying.
  if (own != nullptr && src != nullptr && own != src) *own = *src;
}

BRIXBaseNodeState* BRIXBaseNodeState::FindInput(size_t slot) const {
  if (def == nullptr || slot >= def->inputs.size()) return nullptr;
  const uint32_t id = def->inputs[slot];
  if (id == 0 || root == nullptr) return nullptr;
  return root->Find(id);
}

void BRIXBaseNodeState::ResolveInputs() {
  // Stays false until every slot is filled, so an early return never exposes a partial list.
  inputsResolved_ = false;
  resolvedInputs_.clear();
  if (def == nullptr || root == nullptr) return;
  if (resolvedInputs_.capacity() == 0) {
    // The allocator this state was made from stands for the definition's
    // while the controller makes its states.
    resolvedInputs_ = HostVector<BRIXBaseNodeState*>(
        HostAllocator<BRIXBaseNodeState*>(DOLPBase::RoutedAlloc(def->alloc)));
  }
  try {
    // Reserving everything here keeps the push_back calls below, which are outside the try, from
    // allocating.
    resolvedInputs_.reserve(def->inputs.size());
  } catch (const std::bad_alloc&) {
    return;  // noted; inputs are looked up by ID instead
  }
  for (size_t k = 0; k < def->inputs.size(); ++k) {
    const uint32_t id = def->inputs[k];
    // Empty slots get a null entry so that positions still match slots.
    resolvedInputs_.push_back(id != 0 ? root->Find(id) : nullptr);
  }
  inputsResolved_ = true;
}

BRIXBaseNodeState* BRIXBaseNodeState::FindNode(uint32_t nodeId) const {
  if (nodeId == 0 || root == nullptr) return nullptr;
  return root->Find(nodeId);
}

void BRIXBaseNodeState::PushActive() {
  if (root != nullptr && def != nullptr) root->PushActive(def->id);
}

// On success the caller still has to set poseIndex. Null means either that BeginFrame refused the
// frame, leaving poseIndex alone, or that there is no input.
BRIXBaseNodeState* BRIXBaseNodeState::UpdateSingleInput(float time, bool isDelta) {
  if (!BeginFrame()) return nullptr;
  PushActive();
  BRIXBaseNodeState* in = GetInput(0);
  if (in == nullptr) {
    poseIndex = -1;
    return nullptr;
  }
  in->Update(time, isDelta);
  return in;
}

// Shares the input's pose by index without copying, so writing to it through this node would
// change the input's pose too.
void BRIXBaseNodeState::PlayInput(BRIXBaseNodeState* in, float time, bool isDelta) {
  if (in == nullptr) {
    poseIndex = -1;
    return;
  }
  in->Update(time, isDelta);
  poseIndex = in->poseIndex;
}

BoneData* BRIXBaseNodeState::PoseAt(int index) const {
  PosePool* pool = Pool();
  return pool != nullptr ? pool->GetPose(index) : nullptr;
}

}  // namespace pelm
