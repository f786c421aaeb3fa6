/*
 * Works out how many pool buffers, root-motion records and active entries one update of a graph
 * can need. Two separate counts are made: one multiplies each node's cost by the calls it can
 * receive, the other adds up costs from the leaves to the root, taking only the costliest inputs a
 * node can use. Each is an upper limit, so BoundOfGraph keeps the smaller value field by field.
 * Both follow the same caller-to-callee links, and sums are cut at kMaxFrameBound, which also
 * stands in for cycles.
 */
#include "graph/frame_bound.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "graph/blend_tree.h"

namespace pelm {

namespace {

// Running sums therefore stay at or below 1024, so adding the product of two 32-bit figures cannot
// overflow 64 bits.
uint64_t Cut(uint64_t v) { return std::min<uint64_t>(v, kMaxFrameBound); }

// Nodes that node `d` updates: its assigned inputs and its other links, once
// for each time it names them.
void Callees(const BRIXBaseNodeDef& d, std::vector<uint32_t>* out) {
  out->clear();
  for (uint32_t in : d.inputs) {
    // Id 0 marks an unassigned input slot. Duplicates are kept on purpose: a node named in two
    // slots is called twice.
    if (in != 0) out->push_back(in);
  }
  if (auto* links = dynamic_cast<const INodeLinks*>(&d)) {
    std::vector<uint32_t> extra;
    links->GetLinks(&extra);
    out->insert(out->end(), extra.begin(), extra.end());
  }
}

}  // namespace

std::vector<NodeCalls> CountFrameCalls(const BlendTreeDef& root) {
  // Index 0 is the root; then every registered node.
  std::vector<const BRIXBaseNodeDef*> nodes{&root};
  std::vector<uint32_t> nodeIds{0};
  std::unordered_map<uint32_t, size_t> index;
  for (const auto& entry : root.registry) {
    if (entry.second == nullptr) continue;
    index[entry.first] = nodes.size();
    nodes.push_back(entry.second);
    nodeIds.push_back(entry.first);
  }
  // Edges caller -> callee (repeated per naming) and the callers' count.
  std::vector<std::vector<size_t>> callees(nodes.size());
  std::vector<uint32_t> pending(nodes.size(), 0);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < nodes.size(); ++i) {
    Callees(*nodes[i], &ids);
    for (uint32_t id : ids) {
      auto it = index.find(id);
      // A link to an unregistered id adds neither an edge nor a pending count.
      if (it == index.end() || it->second == 0) continue;
      callees[i].push_back(it->second);
      // Counts namings, not distinct callers, to match the one decrement per edge below. A node
      // named twice by one parent starts at 2.
      ++pending[it->second];
    }
  }
  // Calls each node receives in a frame, in an order where every caller
  // comes before its callees.
  std::vector<uint64_t> calls(nodes.size(), 0);
  std::vector<bool> done(nodes.size(), false);
  std::vector<size_t> ready;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Unreached nodes start here too, with zero calls. They must be processed so that the pending
    // counts of nodes they share with the reachable graph can still drop to zero.
    if (pending[i] == 0) ready.push_back(i);
  }
  calls[0] = 1;
  while (!ready.empty()) {
    const size_t i = ready.back();
    ready.pop_back();
    done[i] = true;
    // All callers have been handled by now, so calls[i] is final. The cap comes before passing
    // calls on: a once-per-frame node called three times passes 1 to each input, any other node
    // passes 3.
    if (nodes[i]->UpdatesOncePerFrame()) calls[i] = std::min<uint64_t>(calls[i], 1);
    for (size_t c : callees[i]) {
      // Calls can double at each level. If every node names the next one twice and runs on every
      // call, the counts go 1, 2, 4 and reach the cut of 1024 after ten levels.
      calls[c] = Cut(calls[c] + calls[i]);
      if (--pending[c] == 0) ready.push_back(c);
    }
  }
  std::vector<NodeCalls> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A node not done lies in a cycle or below one, so its calls cannot be counted and it is
    // charged the cut.
    const uint64_t n = done[i] ? calls[i] : kMaxFrameBound;
    if (n > 0) out.push_back(NodeCalls{nodeIds[i], static_cast<uint32_t>(n)});
  }
  return out;
}

// For a root taking 1 buffer in 1 call and a node taking 2 buffers in 2 calls, posesFull is 1 + 4
// = 5, active is 3 and deltas is 9.
FrameBound BoundOfCalls(const std::vector<NodeCalls>& calls,
                        const std::function<uint32_t(uint32_t, bool)>& poses) {
  uint64_t full = 0;
  uint64_t other = 0;
  uint64_t active = 0;
  for (const NodeCalls& n : calls) {
    full = Cut(full + uint64_t{n.calls} * poses(n.id, true));
    other = Cut(other + uint64_t{n.calls} * poses(n.id, false));
    active = Cut(active + n.calls);
  }
  FrameBound b;
  b.posesFull = static_cast<uint32_t>(full);
  b.posesOther = static_cast<uint32_t>(other);
  b.active = static_cast<uint32_t>(active);
  b.deltas = static_cast<uint32_t>(Cut(active * kMaxDeltasPerUpdate));
  return b;
}

FrameBound BoundDownTheGraph(const BlendTreeDef& root,
                             const std::function<uint32_t(uint32_t, bool)>& poses) {
  // Figures per call: buffers on full and other updates, active entries.
  struct Figure {
    uint64_t full = 0;
    uint64_t other = 0;
    uint64_t active = 0;
  };
  const auto defOf = [&root](uint32_t id) -> const BRIXBaseNodeDef* {
    if (id == 0) return &root;
    auto it = root.registry.find(id);
    return it != root.registry.end() ? it->second : nullptr;
  };
  std::unordered_map<uint32_t, Figure> figures;
  std::unordered_map<uint32_t, bool> open;  // on the walk's path
  const Figure cut{kMaxFrameBound, kMaxFrameBound, kMaxFrameBound};
  // Post-order walk with an explicit stack; a callee still open closes a
  // cycle and counts as the cut.
  struct Frame {
    uint32_t id;
    std::vector<uint32_t> callees;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{0, {}, 0});
  Callees(root, &stack.back().callees);
  open[0] = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.callees.size()) {
      const uint32_t c = f.callees[f.next++];
      const BRIXBaseNodeDef* d = defOf(c);
      // A finished node is not walked again, which keeps shared subtrees cheap; its stored figure
      // is still added for each caller that names it.
      if (d == nullptr || figures.count(c) != 0) continue;
      if (open[c]) {
        // A provisional figure for the nodes below that link back to `c`. It is replaced once the
        // entry of `c` itself finishes on the stack.
        figures[c] = cut;
        continue;
      }
      open[c] = true;
      Frame next{c, {}, 0};
      Callees(*d, &next.callees);
      // Pushing may move the stack's storage and leave `f` dangling, so the loop restarts at once
      // and fetches the top again.
      stack.push_back(std::move(next));
      continue;
    }
    // Every callee has its figure: this node's own plus its costliest ones.
    const BRIXBaseNodeDef* d = defOf(f.id);
    // For example, callees costing 5, 2 and 3 buffers under a node that uses at most two inputs
    // add 5 + 3 = 8.
    const size_t k = std::min<size_t>(d->MostInputsPerUpdate(), f.callees.size());
    std::vector<uint64_t> full;
    std::vector<uint64_t> other;
    std::vector<uint64_t> active;
    for (uint32_t c : f.callees) {
      auto it = figures.find(c);
      if (it == figures.end()) continue;  // unregistered: plays nothing
      full.push_back(it->second.full);
      other.push_back(it->second.other);
      active.push_back(it->second.active);
    }
    // Each measure picks its own largest callees, so the buffers and the active entries may come
    // from different inputs; every sum remains an upper limit.
    const auto topSum = [k](std::vector<uint64_t>& v) {
      const size_t n = std::min(k, v.size());
      std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end(),
                        std::greater<uint64_t>());
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum = Cut(sum + v[i]);
      return sum;
    };
    Figure mine;
    mine.full = Cut(poses(f.id, true) + topSum(full));
    mine.other = Cut(poses(f.id, false) + topSum(other));
    // The 1 is the node's own entry in the active list.
    mine.active = Cut(1 + topSum(active));
    figures[f.id] = mine;
    open[f.id] = false;
    stack.pop_back();
  }
  const Figure& top = figures[0];
  FrameBound b;
  b.posesFull = static_cast<uint32_t>(top.full);
  b.posesOther = static_cast<uint32_t>(top.other);
  b.active = static_cast<uint32_t>(top.active);
  b.deltas = static_cast<uint32_t>(Cut(top.active * kMaxDeltasPerUpdate));
  return b;
}

// Neither count is smaller for every graph. A switch over three one-buffer clips is charged all
// three by calls but only one down the graph, while a once-per-frame node shared by two parents is
// charged once by calls and possibly twice down the graph.
FrameBound BoundOfGraph(const BlendTreeDef& root, const std::vector<NodeCalls>& calls,
                        const std::function<uint32_t(uint32_t, bool)>& poses) {
  const FrameBound a = BoundOfCalls(calls, poses);
  const FrameBound b = BoundDownTheGraph(root, poses);
  FrameBound m;
  m.posesFull = std::min(a.posesFull, b.posesFull);
  m.posesOther = std::min(a.posesOther, b.posesOther);
  m.deltas = std::min(a.deltas, b.deltas);
  m.active = std::min(a.active, b.active);
  return m;
}

FrameBound ComputeFrameBound(const BlendTreeDef& root) {
  return BoundOfGraph(root, CountFrameCalls(root), [&root](uint32_t id, bool full) -> uint32_t {
    if (id == 0) return root.PosesPerUpdate(full);
    auto it = root.registry.find(id);
    return it != root.registry.end() && it->second != nullptr ? it->second->PosesPerUpdate(full)
                                                              : 0;
  });
}

// The result may match neither argument: buffers of 8 full and 1 other against 3 and 4 give 8 and
// 4, enough for either graph.
FrameBound MaxBound(const FrameBound& a, const FrameBound& b) {
  FrameBound m;
  m.posesFull = std::max(a.posesFull, b.posesFull);
  m.posesOther = std::max(a.posesOther, b.posesOther);
  m.deltas = std::max(a.deltas, b.deltas);
  m.active = std::max(a.active, b.active);
  return m;
}

}  // namespace pelm
