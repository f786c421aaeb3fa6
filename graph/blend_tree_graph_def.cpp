#include "graph/blend_tree_graph_def.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/node_factory.h"
#include "graph/strong_components.h"
#include "host/json.h"

namespace pelm {

using DOLPBase::Diag;
using DOLPBase::DiagPath;
using DOLPBaseLib::GetJsonName;
namespace K = DOLPBaseLib;

namespace {

// Nodes that node `d` updates: its assigned inputs and its other links.
void Successors(const BRIXBaseNodeDef* d, bool withLinks, std::vector<uint32_t>* out) {
  out->clear();
  for (uint32_t in : d->inputs) {
    if (in != 0) out->push_back(in);
  }
  if (!withLinks) return;
  if (auto* links = dynamic_cast<const INodeLinks*>(d)) {
    std::vector<uint32_t> extra;
    links->GetLinks(&extra);
    out->insert(out->end(), extra.begin(), extra.end());
  }
}

}  // namespace

BlendTreeGraphDef::BlendTreeGraphDef() { type_ = kElementTypeBlendTreeGraph; }

BlendTreeGraphDef::~BlendTreeGraphDef() = default;

BaseDef* CreateBlendTreeGraphDef(const Value& json, IHSMAlloc* alloc) {
  if (!json.IsObject() || alloc == nullptr) return nullptr;
  auto* d = DOLPBase::NewNoted<BlendTreeGraphDef>(alloc);
  if (d == nullptr) return nullptr;
  d->SetAlloc(alloc);
  return d;
}

bool BlendTreeGraphDef::Reaches(uint32_t from, uint32_t to, bool withLinks,
                                const ComponentMap* within) const {
  if (root_ == nullptr) return false;
  // Only nodes of the component of `to` can lie on a path that ends at `to`
  // (every such node reaches `to`, and `to` reaches it through the edge
  // being tested), so the search need not leave that component.
  uint32_t component = 0;
  if (within != nullptr) {
    auto c = within->find(to);
    if (c == within->end()) return false;
    component = c->second;
  }
  std::vector<uint32_t> stack{from};
  std::unordered_set<uint32_t> seen{from};
  std::vector<uint32_t> next;
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (id == to) return true;
    auto it = root_->registry.find(id);
    if (it == root_->registry.end() || it->second == nullptr) continue;
    Successors(it->second, withLinks, &next);
    for (uint32_t n : next) {
      if (within != nullptr) {
        auto c = within->find(n);
        if (c == within->end() || c->second != component) continue;
      }
      if (seen.insert(n).second) stack.push_back(n);
    }
  }
  return false;
}

BlendTreeGraphDef::ComponentMap BlendTreeGraphDef::Components(
    const std::vector<std::pair<uint32_t, uint32_t>>& edges) const {
  std::unordered_map<uint32_t, uint32_t> index;
  std::vector<uint32_t> ids;
  auto indexOf = [&index, &ids](uint32_t id) {
    auto it = index.emplace(id, static_cast<uint32_t>(ids.size()));
    if (it.second) ids.push_back(id);
    return it.first->second;
  };
  for (const auto& e : edges) {
    indexOf(e.first);
    indexOf(e.second);
  }
  std::vector<std::vector<uint32_t>> adj(ids.size());
  for (const auto& e : edges) adj[index[e.first]].push_back(index[e.second]);
  const std::vector<uint32_t> comp = StrongComponents(adj);
  ComponentMap out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.emplace(ids[i], comp[i]);
  return out;
}

void BlendTreeGraphDef::Wire(size_t childCount) {
  // Links are taken in ascending node ID order, each one unless it closes a
  // cycle with the links taken before it. A link can only close a cycle when
  // its two ends lie in one strongly connected component of the graph of all
  // links that could be taken, so only those are searched for, and only
  // within that component: linear for graphs without cycles.
  std::vector<std::pair<uint32_t, uint32_t>> candidates;  // reader -> input
  for (auto& entry : root_->registry) {
    const BRIXBaseNodeDef* d = entry.second;
    for (uint32_t p : d->parentIDs) {
      if (p != d->id && static_cast<size_t>(d->parentIndex) < childCount &&
          root_->registry.count(p) != 0) {
        candidates.emplace_back(p, d->id);
      }
    }
  }
  const ComponentMap inputComponents = Components(candidates);
  candidates.clear();
  auto sameComponent = [](const ComponentMap& m, uint32_t a, uint32_t b) {
    auto ia = m.find(a);
    auto ib = m.find(b);
    return ia != m.end() && ib != m.end() && ia->second == ib->second;
  };
  for (auto& entry : root_->registry) {
    BRIXBaseNodeDef* d = entry.second;
    for (uint32_t p : d->parentIDs) {
      auto it = root_->registry.find(p);
      if (it == root_->registry.end()) {
        if (p != GetID()) {
          Diag(nullptr, "node " + std::to_string(d->id) + " names parent " + std::to_string(p) +
                            ", which is not a node of this graph; that link is ignored");
        }
        continue;
      }
      const size_t slot = static_cast<size_t>(d->parentIndex);
      if (slot >= childCount) {
        Diag(nullptr, "node " + std::to_string(d->id) + " asks for input slot " +
                          std::to_string(slot) + " of node " + std::to_string(p) +
                          ", not below the number of nodes; not wired");
        continue;
      }
      if (p == d->id || (sameComponent(inputComponents, p, d->id) &&
                         Reaches(d->id, p, false, &inputComponents))) {
        Diag(nullptr, "wiring node " + std::to_string(d->id) + " into node " + std::to_string(p) +
                          " would make a cycle; not wired");
        continue;
      }
      it->second->SetInput(slot, d->id);
    }
  }
  // Then the links of embedded state machines: a state that reaches its own
  // machine (directly, through its inputs, or by being one of the machine's
  // ancestors) would make the machine update itself, so that state link is
  // cut and the tree above the machine stays wired. The same component test
  // applies, over the wired inputs and every state link.
  std::vector<uint32_t> next;
  for (auto& entry : root_->registry) {
    Successors(entry.second, true, &next);
    for (uint32_t n : next) candidates.emplace_back(entry.first, n);
  }
  const ComponentMap linkComponents = Components(candidates);
  for (auto& entry : root_->registry) {
    auto* links = dynamic_cast<INodeLinks*>(entry.second);
    if (links == nullptr) continue;
    std::vector<uint32_t> list;
    links->GetLinks(&list);
    for (uint32_t target : list) {
      if (target == entry.first || (sameComponent(linkComponents, target, entry.first) &&
                                    Reaches(target, entry.first, true, &linkComponents))) {
        links->CutLink(target);
        Diag(nullptr, "node " + std::to_string(entry.first) + " names node " +
                          std::to_string(target) +
                          " as a state, which would make a cycle; that state is not played");
      }
    }
  }
}

namespace {

// Cuts an input link that would lie below the depth limit, with a finding.
void CutDeepInput(uint32_t* in) {
  Diag(nullptr, "node " + std::to_string(*in) + " lies deeper than " +
                    std::to_string(BlendTreeGraphDef::kMaxGraphDepth) + " levels; its link is cut");
  *in = 0;
}

// Visits the children of node `d` at depth `dep`: its wired inputs and its
// other links. A child that would lie below the depth limit has its link cut
// instead; every other is passed to `visit` with its id.
template <class Visit>
void ForEachChildWithinDepth(BRIXBaseNodeDef* d, int dep, Visit visit) {
  for (uint32_t& in : d->inputs) {
    if (in == 0) continue;
    if (dep + 1 > BlendTreeGraphDef::kMaxGraphDepth) {
      CutDeepInput(&in);
      continue;
    }
    visit(in);
  }
  if (auto* links = dynamic_cast<INodeLinks*>(d)) {
    std::vector<uint32_t> list;
    links->GetLinks(&list);
    for (uint32_t l : list) {
      if (dep + 1 > BlendTreeGraphDef::kMaxGraphDepth) {
        links->CutLink(l);
        continue;
      }
      visit(l);
    }
  }
}

}  // namespace

void BlendTreeGraphDef::LimitDepth() {
  // Longest-path depth from the root, the top node at depth 1; the inputs and
  // state links of a node at depth kMaxGraphDepth are cut, so evaluation
  // never recurses deeper than that. Computed in one pass over the nodes in
  // topological order (the wired graph has no cycle).
  std::unordered_map<uint32_t, uint32_t> pending;  // reached node -> edges still to come in
  std::vector<uint32_t> stack;
  std::vector<uint32_t> next;
  for (uint32_t top : root_->inputs) {
    if (top != 0 && root_->registry.count(top) != 0) stack.push_back(top);
  }
  for (uint32_t top : stack) pending.emplace(top, 0);
  for (size_t i = 0; i < stack.size(); ++i) {
    Successors(root_->registry.at(stack[i]), true, &next);
    for (uint32_t n : next) {
      if (root_->registry.count(n) == 0) continue;
      auto it = pending.emplace(n, 0);
      ++it.first->second;
      if (it.second) stack.push_back(n);
    }
  }
  std::vector<uint32_t> order;
  order.reserve(pending.size());
  for (const auto& e : pending) {
    if (e.second == 0) order.push_back(e.first);
  }
  std::sort(order.begin(), order.end());
  for (size_t i = 0; i < order.size(); ++i) {
    Successors(root_->registry.at(order[i]), true, &next);
    for (uint32_t n : next) {
      auto it = pending.find(n);
      if (it != pending.end() && --it->second == 0) order.push_back(n);
    }
  }
  if (order.size() != pending.size()) {
    LimitDepthBySearch();  // a cycle survived the wiring: never expected
    return;
  }
  std::unordered_map<uint32_t, int> depth;
  for (uint32_t top : root_->inputs) {
    if (top != 0) depth[top] = 1;
  }
  for (uint32_t id : order) {
    const int dep = depth[id];
    if (dep == 0) continue;  // reached only through links cut above it
    ForEachChildWithinDepth(root_->registry.at(id), dep, [&depth, dep](uint32_t child) {
      int& known = depth[child];
      known = std::max(known, dep + 1);
    });
  }
}

void BlendTreeGraphDef::LimitDepthBySearch() {
  std::map<uint32_t, int> depth;
  std::vector<std::pair<uint32_t, int>> stack;
  for (uint32_t top : root_->inputs) {
    if (top != 0) stack.emplace_back(top, 1);
  }
  while (!stack.empty()) {
    auto [id, dep] = stack.back();
    stack.pop_back();
    auto known = depth.find(id);
    if (known != depth.end() && known->second >= dep) continue;
    depth[id] = dep;
    auto it = root_->registry.find(id);
    if (it == root_->registry.end()) continue;
    const int childDepth = dep + 1;  // a structured binding cannot be captured
    ForEachChildWithinDepth(it->second, dep, [&stack, childDepth](uint32_t child) {
      stack.emplace_back(child, childDepth);
    });
  }
}

int BlendTreeGraphDef::Init(const Value& json, IHSMAlloc* alloc) {
  // The state's own attributes, its root tree, its nodes, then the wiring
  // of the nodes into a tree and the checks on it.
  if (!json.IsObject() || alloc == nullptr || BaseDef::Init(json, alloc) < 1 || !MakeRoot(alloc)) {
    Uninit();
    return 0;
  }
  const size_t childCount = ReadChildren(json, alloc);
  WireAndCheck(childCount);
  root_->Validate();
  if (root_->inputs.empty())
    Diag(nullptr, "no node has this state as its parent; the graph is empty");
  root_->name = name_;
  calls_ = CountFrameCalls(*root_);
  bound_ = ComputeFrameBound(*root_);
  return 1;
}

bool BlendTreeGraphDef::MakeRoot(IHSMAlloc* alloc) {
  table_ = AcquireNodeFactoryTable();
  NodeFactory rootFactory = table_->Find(K::GetBuilderIndex("BLENDTREE"));
  Value nullValue;
  BRIXBaseNodeDef* rootDef = rootFactory != nullptr ? rootFactory(nullValue, alloc) : nullptr;
  root_ = dynamic_cast<BlendTreeDef*>(rootDef);
  if (root_ == nullptr) {
    if (rootDef != nullptr) rootDef->Release();
    return false;
  }
  return true;
}

size_t BlendTreeGraphDef::ReadChildren(const Value& json, IHSMAlloc* alloc) {
  const Value* children = json::Find(json, "BT_Children");
  if (children == nullptr) return 0;
  DiagPath path("BT_Children");
  if (!children->IsArray()) {
    Diag(nullptr, "is not an array; the graph has no nodes");
    return 0;
  }
  for (rapidjson::SizeType i = 0; i < children->Size(); ++i) {
    DiagPath at(i);
    ReadChild((*children)[i], alloc);
  }
  return children->Size();
}

void BlendTreeGraphDef::ReadChild(const Value& el, IHSMAlloc* alloc) {
  if (!el.IsObject()) {
    Diag(nullptr, "node is not an object; skipped");
    return;
  }
  const char* builderKey = GetJsonName(K::JSON_BUILDER);
  uint32_t parent = 0;
  json::ReadU32(el, "BASE_ParentID", &parent, "the node is not a top node of the state");
  std::string builder;
  if (!json::GetCString(el, builderKey, &builder)) {
    Diag(builderKey, "missing or not a string; the node is skipped");
    return;
  }
  NodeFactory factory = table_->Find(K::GetBuilderIndex(builder.c_str()));
  if (factory == nullptr) {
    Diag(builderKey, "\"" + builder + "\" is not a node type; the node is skipped");
    return;
  }
  BRIXBaseNodeDef* d = factory(el, alloc);
  if (d == nullptr) {
    Diag(nullptr, "the " + builder + " node failed to load; skipped");
    return;
  }
  if (d->id == 0) {
    Diag(GetJsonName(K::JSON_ID), "is 0, so no node can reach this one; skipped");
    d->Release();
    return;
  }
  auto existing = root_->registry.find(d->id);
  if (existing != root_->registry.end()) {
    Diag(GetJsonName(K::JSON_ID),
         "repeats ID " + std::to_string(d->id) + "; this node replaces the earlier one");
    existing->second->Release();
    existing->second = d;
  } else {
    root_->registry[d->id] = d;
  }
  if (parent == GetID()) root_->SetInput(0, d->id);
}

void BlendTreeGraphDef::WireAndCheck(size_t childCount) {
  DiagPath path("BT_Children");
  Wire(childCount);
  LimitDepth();
  for (auto& entry : root_->registry) {
    if (entry.second->Validate() == 0) {
      Diag(nullptr, "node " + std::to_string(entry.first) + " (" + entry.second->name +
                        ") is not well-formed once wired (a two-input blend needs exactly two "
                        "inputs); missing inputs count as absent");
    }
  }
}

int BlendTreeGraphDef::Uninit() {
  if (root_ != nullptr) {
    root_->Release();
    root_ = nullptr;
  }
  if (table_ != nullptr) {
    ReleaseNodeFactoryTable(table_);
    table_ = nullptr;
  }
  return BaseDef::Uninit();
}

SMState* BlendTreeGraphDef::CreateState(HSM* owner) {
  if (alloc_ == nullptr) return nullptr;
  auto* s = DOLPBase::NewNoted<BlendTreeGraphState>(alloc_);
  if (s == nullptr) return nullptr;
  s->SetHSM(owner);
  if (s->Init(this) <= 0) {
    DOLPBase::DestroyAndFree(alloc_, s);
    return nullptr;
  }
  return s;
}

int BlendTreeGraphDef::Release() {
  DOLPBase::DestroyAndFree(alloc_, this);
  return 1;
}

}  // namespace pelm
