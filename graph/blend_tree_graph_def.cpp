#include "graph/blend_tree_graph_def.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/incremental_order.h"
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

namespace {

// The nodes of the registry by dense index, and the index of each node ID.
struct NodeIndex {
  std::vector<BRIXBaseNodeDef*> defs;
  std::unordered_map<uint32_t, uint32_t> of;

  explicit NodeIndex(const std::map<uint32_t, BRIXBaseNodeDef*>& registry) {
    defs.reserve(registry.size());
    of.reserve(registry.size());
    for (const auto& e : registry) {
      of.emplace(e.first, static_cast<uint32_t>(defs.size()));
      defs.push_back(e.second);
    }
  }
  // The index of node `id`, or UINT32_MAX when it is not a node.
  uint32_t Find(uint32_t id) const {
    auto it = of.find(id);
    return it == of.end() ? UINT32_MAX : it->second;
  }
};

// A starting order for the incremental order: the reverse post-order of a
// depth-first walk that follows only edges within one component, started
// from the nodes in descending index order and taking each node's edges in
// descending order of their targets. Every edge but the walk's back edges
// agrees with it. Links are taken in ascending order of the node wired in,
// so a link that closes a cycle is the cycle's link into its highest node;
// walking from high nodes first makes exactly those links into the back
// edges in the common shapes (chains closed into a ring, dense graphs whose
// back links run to lower nodes), and the order then never has to move.
std::vector<uint32_t> WalkOrder(const std::vector<std::vector<uint32_t>>& adj,
                                const std::vector<uint32_t>& comp) {
  const size_t n = adj.size();
  std::vector<uint32_t> post;
  post.reserve(n);
  std::vector<bool> seen(n, false);
  std::vector<std::pair<uint32_t, size_t>> calls;  // node, edges still to walk
  for (size_t start = n; start-- > 0;) {
    if (seen[start]) continue;
    seen[start] = true;
    calls.emplace_back(static_cast<uint32_t>(start), adj[start].size());
    while (!calls.empty()) {
      const uint32_t v = calls.back().first;
      size_t& left = calls.back().second;
      if (left > 0) {
        const uint32_t w = adj[v][--left];
        if (!seen[w] && comp[w] == comp[v]) {
          seen[w] = true;
          calls.emplace_back(w, adj[w].size());
        }
        continue;
      }
      post.push_back(v);
      calls.pop_back();
    }
  }
  std::reverse(post.begin(), post.end());
  return post;
}

}  // namespace

void BlendTreeGraphDef::Wire(size_t childCount) {
  WireInputs(childCount);
  CutCyclicLinks();
}

void BlendTreeGraphDef::WireInputs(size_t childCount) {
  // Links are taken in ascending node ID order (then in the order of each
  // node's parent list), each one unless it closes a cycle with the links
  // taken before it; a link into a slot already wired replaces the earlier
  // one. A link can only close a cycle when its two ends lie in one strongly
  // connected component of the graph of all links that could be taken, and
  // then only through links inside that component, so only those are kept in
  // an incremental topological order, which answers each link in time
  // proportional to the nodes placed between its ends.
  const NodeIndex index(root_->registry);
  const size_t n = index.defs.size();
  std::vector<std::vector<uint32_t>> adj(n);  // reader -> its possible inputs
  for (uint32_t i = 0; i < n; ++i) {
    const BRIXBaseNodeDef* d = index.defs[i];
    if (static_cast<size_t>(d->parentIndex) >= childCount) continue;
    for (uint32_t p : d->parentIDs) {
      const uint32_t pi = index.Find(p);
      if (pi != UINT32_MAX && pi != i) adj[pi].push_back(i);
    }
  }
  const std::vector<uint32_t> comp = StrongComponents(adj);
  IncrementalOrder order(WalkOrder(adj, comp));
  adj.clear();
  for (uint32_t di = 0; di < n; ++di) {
    BRIXBaseNodeDef* d = index.defs[di];
    for (uint32_t p : d->parentIDs) {
      const uint32_t pi = index.Find(p);
      if (pi == UINT32_MAX) {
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
      BRIXBaseNodeDef* reader = index.defs[pi];
      const uint32_t old = slot < reader->inputs.size() ? reader->inputs[slot] : 0;
      if (pi == di || (old != d->id && comp[pi] == comp[di] && !order.TryAdd(pi, di))) {
        Diag(nullptr, "wiring node " + std::to_string(d->id) + " into node " + std::to_string(p) +
                          " would make a cycle; not wired");
        continue;
      }
      if (old != 0 && old != d->id) {
        const uint32_t oi = index.Find(old);
        if (comp[oi] == comp[pi]) order.Remove(pi, oi);
      }
      reader->SetInput(slot, d->id);
    }
  }
}

void BlendTreeGraphDef::CutCyclicLinks() {
  // Then the links of embedded state machines, in ascending node ID order
  // and each machine's links in ascending order: a state that reaches its
  // own machine (directly, through its inputs, or by being one of the
  // machine's ancestors) would make the machine update itself, so that state
  // link is cut and the tree above the machine stays wired. A link is cut
  // when its target reaches the machine through the wired inputs and every
  // link not cut so far, that is when both ends lie in one strongly connected
  // component of that graph. The components are kept for the current graph:
  // a cut can only split the component it lies in, which is then computed
  // again, so links that are kept cost no search at all.
  const NodeIndex index(root_->registry);
  const size_t n = index.defs.size();
  std::vector<std::vector<uint32_t>> adj(n);
  std::vector<uint32_t> next;
  auto successorsIn = [&index, &next](uint32_t v, std::vector<uint32_t>* out) {
    Successors(index.defs[v], true, &next);
    out->clear();
    for (uint32_t id : next) {
      const uint32_t w = index.Find(id);
      if (w != UINT32_MAX) out->push_back(w);
    }
  };
  for (uint32_t v = 0; v < n; ++v) successorsIn(v, &adj[v]);
  std::vector<uint32_t> comp = StrongComponents(adj);
  adj.clear();
  std::vector<std::vector<uint32_t>> members;
  for (uint32_t v = 0; v < n; ++v) {
    if (comp[v] >= members.size()) members.resize(comp[v] + 1);
    members[comp[v]].push_back(v);
  }
  // Computes the components of component `c` again after a cut inside it.
  auto split = [&](uint32_t c) {
    std::vector<uint32_t> nodes;
    nodes.swap(members[c]);
    std::unordered_map<uint32_t, uint32_t> local;
    for (uint32_t i = 0; i < nodes.size(); ++i) local.emplace(nodes[i], i);
    std::vector<std::vector<uint32_t>> sub(nodes.size());
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      successorsIn(nodes[i], &out);
      for (uint32_t w : out) {
        if (comp[w] == c) sub[i].push_back(local.at(w));
      }
    }
    const std::vector<uint32_t> parts = StrongComponents(sub);
    const uint32_t base = static_cast<uint32_t>(members.size());
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      const uint32_t to = parts[i] == 0 ? c : base + parts[i] - 1;
      if (to >= members.size()) members.resize(to + 1);
      comp[nodes[i]] = to;
      members[to].push_back(nodes[i]);
    }
  };
  std::vector<uint32_t> list;
  for (uint32_t v = 0; v < n; ++v) {
    auto* links = dynamic_cast<INodeLinks*>(index.defs[v]);
    if (links == nullptr) continue;
    const uint32_t id = index.defs[v]->id;
    links->GetLinks(&list);
    for (uint32_t target : list) {
      const uint32_t t = index.Find(target);
      const bool self = target == id;
      if (!self && (t == UINT32_MAX || comp[t] != comp[v])) continue;
      links->CutLink(target);
      Diag(nullptr, "node " + std::to_string(id) + " names node " + std::to_string(target) +
                        " as a state, which would make a cycle; that state is not played");
      if (!self) split(comp[v]);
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
