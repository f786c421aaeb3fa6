#include "graph/blend_tree_graph_def.h"

#include <set>
#include <string>
#include <utility>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/node_factory.h"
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
  void* mem = DOLPBase::AllocNoted(alloc, sizeof(BlendTreeGraphDef));
  if (mem == nullptr) return nullptr;
  auto* d = new (mem) BlendTreeGraphDef();
  d->SetAlloc(alloc);
  return d;
}

bool BlendTreeGraphDef::Reaches(uint32_t from, uint32_t to, bool withLinks) const {
  if (root_ == nullptr) return false;
  std::vector<uint32_t> stack{from};
  std::set<uint32_t> seen{from};
  std::vector<uint32_t> next;
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (id == to) return true;
    auto it = root_->registry.find(id);
    if (it == root_->registry.end() || it->second == nullptr) continue;
    Successors(it->second, withLinks, &next);
    for (uint32_t n : next) {
      if (seen.insert(n).second) stack.push_back(n);
    }
  }
  return false;
}

void BlendTreeGraphDef::Wire(size_t childCount) {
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
      if (p == d->id || Reaches(d->id, p, false)) {
        Diag(nullptr, "wiring node " + std::to_string(d->id) + " into node " +
                          std::to_string(p) + " would make a cycle; not wired");
        continue;
      }
      it->second->SetInput(slot, d->id);
    }
  }
  // Then the links of embedded state machines: a state that reaches its own
  // machine (directly, through its inputs, or by being one of the machine's
  // ancestors) would make the machine update itself, so that state link is
  // cut and the tree above the machine stays wired.
  for (auto& entry : root_->registry) {
    auto* links = dynamic_cast<INodeLinks*>(entry.second);
    if (links == nullptr) continue;
    std::vector<uint32_t> list;
    links->GetLinks(&list);
    for (uint32_t target : list) {
      if (target == entry.first || Reaches(target, entry.first, true)) {
        links->CutLink(target);
        Diag(nullptr, "node " + std::to_string(entry.first) + " names node " +
                          std::to_string(target) +
                          " as a state, which would make a cycle; that state is not played");
      }
    }
  }
}

void BlendTreeGraphDef::LimitDepth() {
  // Longest-path depth from the root; links below the limit are cut so that
  // evaluation never recurses deeper than kMaxGraphDepth nodes.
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
    BRIXBaseNodeDef* d = it->second;
    for (uint32_t& in : d->inputs) {
      if (in == 0) continue;
      if (dep + 1 > kMaxGraphDepth) {
        Diag(nullptr, "node " + std::to_string(in) + " lies deeper than " +
                          std::to_string(kMaxGraphDepth) + " levels; its link is cut");
        in = 0;
        continue;
      }
      stack.emplace_back(in, dep + 1);
    }
    if (auto* links = dynamic_cast<INodeLinks*>(d)) {
      std::vector<uint32_t> list;
      links->GetLinks(&list);
      for (uint32_t l : list) {
        if (dep + 1 > kMaxGraphDepth) {
          links->CutLink(l);
          continue;
        }
        stack.emplace_back(l, dep + 1);
      }
    }
  }
}

int BlendTreeGraphDef::Init(const Value& json, IHSMAlloc* alloc) {
  if (!json.IsObject() || alloc == nullptr) {
    Uninit();
    return 0;
  }
  if (BaseDef::Init(json, alloc) < 1) {
    Uninit();
    return 0;
  }
  table_ = AcquireNodeFactoryTable();
  NodeFactory rootFactory = table_->Find(K::GetBuilderIndex("BLENDTREE"));
  Value nullValue;
  BRIXBaseNodeDef* rootDef = rootFactory != nullptr ? rootFactory(nullValue, alloc) : nullptr;
  root_ = dynamic_cast<BlendTreeDef*>(rootDef);
  if (root_ == nullptr) {
    if (rootDef != nullptr) rootDef->Release();
    Uninit();
    return 0;
  }
  const char* builderKey = GetJsonName(K::JSON_BUILDER);
  size_t childCount = 0;
  if (const Value* children = json::Find(json, "BT_Children")) {
    DiagPath path("BT_Children");
    if (!children->IsArray()) {
      Diag(nullptr, "is not an array; the graph has no nodes");
    } else {
      childCount = children->Size();
      for (rapidjson::SizeType i = 0; i < children->Size(); ++i) {
        DiagPath at(i);
        const Value& el = (*children)[i];
        if (!el.IsObject()) {
          Diag(nullptr, "node is not an object; skipped");
          continue;
        }
        uint32_t parent = 0;
        json::ReadU32(el, "BASE_ParentID", &parent, "the node is not a top node of the state");
        std::string builder;
        if (!json::GetCString(el, builderKey, &builder)) {
          Diag(builderKey, "missing or not a string; the node is skipped");
          continue;
        }
        NodeFactory factory = table_->Find(K::GetBuilderIndex(builder.c_str()));
        if (factory == nullptr) {
          Diag(builderKey, "\"" + builder + "\" is not a node type; the node is skipped");
          continue;
        }
        BRIXBaseNodeDef* d = factory(el, alloc);
        if (d == nullptr) {
          Diag(nullptr, "the " + builder + " node failed to load; skipped");
          continue;
        }
        if (d->id == 0) {
          Diag(GetJsonName(K::JSON_ID), "is 0, so no node can reach this one; skipped");
          d->Release();
          continue;
        }
        auto existing = root_->registry.find(d->id);
        if (existing != root_->registry.end()) {
          Diag(GetJsonName(K::JSON_ID), "repeats ID " + std::to_string(d->id) +
                                            "; this node replaces the earlier one");
          existing->second->Release();
          existing->second = d;
        } else {
          root_->registry[d->id] = d;
        }
        if (parent == GetID()) root_->SetInput(0, d->id);
      }
    }
  }
  {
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
  root_->Validate();
  if (root_->inputs.empty()) Diag(nullptr, "no node has this state as its parent; the graph is empty");
  root_->name = name_;
  return 1;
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
  void* mem = DOLPBase::AllocNoted(alloc_, sizeof(BlendTreeGraphState));
  if (mem == nullptr) return nullptr;
  auto* s = new (mem) BlendTreeGraphState();
  s->SetHSM(owner);
  if (s->Init(this) <= 0) {
    s->~BlendTreeGraphState();
    alloc_->Free(s);
    return nullptr;
  }
  return s;
}

int BlendTreeGraphDef::Release() {
  IHSMAlloc* alloc = alloc_;
  this->~BlendTreeGraphDef();
  if (alloc != nullptr) alloc->Free(this);
  return 1;
}

}  // namespace pelm
