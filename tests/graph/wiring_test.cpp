// The graph's wiring against the straightforward rule it implements (take
// links in ascending node ID order, each unless it closes a cycle with the
// links taken so far, found by a full search per link), on random graphs
// with cycles, shared slots, unknown parents and embedded state machines:
// the same inputs, the same cut state links and the same findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "host/base_lib.h"
#include "support/test_util.h"

namespace {

// The ID of the graph state that holds all nodes. It lies far above the node IDs made below (at
// most 123 in the random graphs) and differs from the unknown parent 9999, so it can't be mistaken
// for either.
constexpr uint32_t kState = 100000;

struct ModelNode {
  uint32_t id = 0;
  std::vector<uint32_t> parents;
  // One slot serves all parents: the node asks for the same position in each of them.
  uint32_t slot = 0;
  bool machine = false;
  std::vector<uint32_t> states;  // of a machine
};

// The rule, written out plainly.
struct Reference {
  // Ordered maps are part of the rule: walking them visits the nodes in ascending ID order, which
  // decides who wins a slot and which link of a cycle is refused.
  std::map<uint32_t, ModelNode> nodes;
  // Inputs by reader, with 0 for a slot nobody took.
  std::map<uint32_t, std::vector<uint32_t>> inputs;
  // For each machine, the states it lost because they would close a cycle. Links leaves them out
  // from then on.
  std::map<uint32_t, std::set<uint32_t>> cut;
  std::vector<std::string> findings;

  // Gives a machine's playable states in ascending order, without duplicates, zeros or cut ones.
  // States {7, 3, 7} with 3 cut give {7}.
  std::vector<uint32_t> Links(uint32_t id) const {
    const ModelNode& n = nodes.at(id);
    std::set<uint32_t> s;
    if (!n.states.empty()) s.insert(*std::min_element(n.states.begin(), n.states.end()));
    for (uint32_t x : n.states) s.insert(x);
    std::vector<uint32_t> out;
    auto c = cut.find(id);
    for (uint32_t x : s) {
      if (x != 0 && (c == cut.end() || c->second.count(x) == 0)) out.push_back(x);
    }
    return out;
  }
  // Searches from `from` down the inputs and, if `withLinks` is set, also down the states of
  // machines. A node reaches itself. The `seen` set makes the search end even while the state
  // links still contain cycles.
  bool Reaches(uint32_t from, uint32_t to, bool withLinks) const {
    std::vector<uint32_t> stack{from};
    std::set<uint32_t> seen{from};
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      stack.pop_back();
      if (id == to) return true;
      // A state may name an ID that is no node, such as 9999. Nothing leads on from it, and the
      // lookup with at() further down would throw for it.
      if (nodes.count(id) == 0) continue;
      std::vector<uint32_t> next;
      auto in = inputs.find(id);
      if (in != inputs.end()) {
        for (uint32_t x : in->second)
          if (x != 0) next.push_back(x);
      }
      if (withLinks && nodes.at(id).machine) {
        const std::vector<uint32_t> l = Links(id);
        next.insert(next.end(), l.begin(), l.end());
      }
      for (uint32_t x : next) {
        if (seen.insert(x).second) stack.push_back(x);
      }
    }
    return false;
  }
  // Input links are settled first and without regard to states; state links are then tested
  // against the finished inputs. Where the two together form a cycle, it is therefore the state
  // that gives way.
  void Wire(size_t childCount) {
    for (auto& e : nodes) {
      const ModelNode& d = e.second;
      for (uint32_t p : d.parents) {
        if (nodes.count(p) == 0) {
          // The graph state is a valid parent although it is not a node, so it is passed over
          // without a finding.
          if (p != kState) {
            findings.push_back("node " + std::to_string(d.id) + " names parent " +
                               std::to_string(p) +
                               ", which is not a node of this graph; that link is ignored");
          }
          continue;
        }
        // Tested before the cycle search, so a link that fails on both counts yields this finding
        // alone.
        if (d.slot >= childCount) {
          findings.push_back("node " + std::to_string(d.id) + " asks for input slot " +
                             std::to_string(d.slot) + " of node " + std::to_string(p) +
                             ", not below the number of nodes; not wired");
          continue;
        }
        // The new link makes p read d, which closes a loop exactly when d already reaches p. With
        // 10 feeding 12 and 11 feeding 10, node 12 reaches 11, so wiring 12 into 11 is refused.
        if (p == d.id || Reaches(d.id, p, false)) {
          findings.push_back("wiring node " + std::to_string(d.id) + " into node " +
                             std::to_string(p) + " would make a cycle; not wired");
          continue;
        }
        std::vector<uint32_t>& in = inputs[p];
        if (in.size() < d.slot + 1) in.resize(d.slot + 1, 0);
        // Replaces a lower ID that took the slot earlier. The replaced link is gone for later
        // searches too, so it can no longer cause a refusal.
        in[d.slot] = d.id;
      }
    }
    for (auto& e : nodes) {
      if (!e.second.machine) continue;
      // Links returns a copy, so adding to `cut` does not disturb this loop. States of machines
      // not yet visited count as present: if 3 plays 8 and 8 plays 3, machine 3 loses its state,
      // and machine 8 then keeps its own.
      for (uint32_t target : Links(e.first)) {
        if (target == e.first || Reaches(target, e.first, true)) {
          cut[e.first].insert(target);
          findings.push_back("node " + std::to_string(e.first) + " names node " +
                             std::to_string(target) +
                             " as a state, which would make a cycle; that state is not played");
        }
      }
    }
  }
};

class WiringFindings : public DOLPBase::IDiagnostics {
 public:
  // Must be constructed before the rig, since the findings arrive while the graph is built. The
  // destructor puts the previous sink back.
  WiringFindings() { previous_ = DOLPBase::SetThreadDiagnostics(this); }
  ~WiringFindings() override { DOLPBase::SetThreadDiagnostics(previous_); }
  void Report(const char* /*path*/, const char* message) override {
    const std::string m = message;
    // Keeps only findings about wiring, so reports on other matters don't upset the comparison of
    // whole lists.
    for (const char* w :
         {"names parent", "asks for input slot", "would make a cycle", "lies deeper"}) {
      if (m.find(w) != std::string::npos) {
        list.push_back(m);
        break;
      }
    }
  }
  std::vector<std::string> list;

 private:
  DOLPBase::IDiagnostics* previous_;
};

// Writes the IDs as a JSON array, for example [3,9], or [] when there are none.
std::string Ids(const std::vector<uint32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// How the random graphs are drawn: node count, parents per node, input
// slots, states per machine, and whether every node also names the next
// node of one ring through all nodes as a parent (one huge cycle).
struct Shape {
  int minNodes;
  int nodeRange;
  uint32_t parentRange;
  uint32_t slotRange;
  uint32_t stateRange;
  bool ring;
};

// Draws one graph of `shape` into `ref` and returns its children's JSON.
std::string RandomGraph(std::mt19937* rngp, const Shape& shape, Reference* ref) {
  std::mt19937& rng = *rngp;
  const int n = shape.minNodes + static_cast<int>(rng() % shape.nodeRange);
  std::vector<uint32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(1 + static_cast<uint32_t>(rng() % (3 * n)));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto pick = [&]() -> uint32_t {
    const uint32_t r = rng() % 20;
    if (r == 0) return 9999;  // no such node
    return ids[rng() % ids.size()];
  };
  std::map<uint32_t, uint32_t> ringNext;
  if (shape.ring) {
    std::vector<uint32_t> ring = ids;
    std::shuffle(ring.begin(), ring.end(), rng);
    for (size_t i = 0; i < ring.size(); ++i) ringNext[ring[i]] = ring[(i + 1) % ring.size()];
  }
  std::string children;
  const uint32_t top = ids[rng() % ids.size()];
  for (uint32_t id : ids) {
    ModelNode m;
    m.id = id;
    const int parents = static_cast<int>(rng() % shape.parentRange);
    for (int k = 0; k < parents; ++k) m.parents.push_back(pick());
    if (shape.ring) {
      m.parents.insert(m.parents.begin() + static_cast<long>(rng() % (m.parents.size() + 1)),
                       ringNext[id]);
    }
    if (id == top) m.parents.push_back(kState);
    m.slot = rng() % 10 == 0 ? static_cast<uint32_t>(ids.size() + 2) : rng() % shape.slotRange;
    const uint32_t kind = rng() % 4;
    std::string builder = "PASSTHROUGH";
    std::string extra = "\"NODE_ParentIndex\": " + std::to_string(m.slot);
    if (kind == 1) {
      builder = "BLENDN";
      extra += ", \"BLEND_WeightParam\": 0";
    } else if (kind == 2) {
      builder = "ANIMATION";
      extra += ", \"ANIM_ClipName\": \"x.json\"";
    } else if (kind == 3) {
      builder = "SIMPLESM";
      m.machine = true;
      const int states = 1 + static_cast<int>(rng() % shape.stateRange);
      for (int k = 0; k < states; ++k) m.states.push_back(pick());
      extra += ", \"States\": " + Ids(m.states);
    }
    if (id == top) extra += ", \"BASE_ParentID\": " + std::to_string(kState);
    if (!children.empty()) children += ",";
    children += testutil::Node(builder, id, Ids(m.parents), extra);
    ref->nodes[id] = m;
  }
  return children;
}

// Loads graphs of `shape` and compares every node's inputs, every machine's
// links and the findings with the reference; returns how many rounds cut an
// input link and how many cut a state link, so a caller can tell the
// generator exercised the cycle checks.
std::pair<int, int> CompareWithReference(uint32_t seed, const Shape& shape, int rounds) {
  std::mt19937 rng(seed);
  int roundsWithCycles = 0;
  int roundsWithCutStates = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reference ref;
    const std::string children = RandomGraph(&rng, shape, &ref);
    ref.Wire(ref.nodes.size());
    roundsWithCycles +=
        std::any_of(ref.findings.begin(), ref.findings.end(),
                    [](const std::string& f) { return f.compare(0, 7, "wiring ") == 0; });
    roundsWithCutStates += !ref.cut.empty();

    const std::string json =
        testutil::Definition(R"([{"PARAM_Name": "w", "PARAM_Type": "float"}])",
                             "[" + testutil::GraphState(kState, "S", children) + "]", "[]", 2);
    WiringFindings findings;
    testutil::Rig rig(json);
    EXPECT_NE(rig.def(), nullptr);
    if (rig.def() == nullptr) continue;
    auto it = rig.def()->GetElements().find(kState);
    EXPECT_NE(it, rig.def()->GetElements().end());
    if (it == rig.def()->GetElements().end()) continue;
    auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(it->second);
    EXPECT_NE(graph, nullptr);
    if (graph == nullptr) continue;
    const auto& registry = graph->GetRoot()->registry;
    EXPECT_EQ(registry.size(), ref.nodes.size());
    for (const auto& e : registry) {
      SCOPED_TRACE("node " + std::to_string(e.first));
      EXPECT_EQ(e.second->inputs, ref.inputs[e.first]);
      if (auto* links = dynamic_cast<const pelm::INodeLinks*>(e.second)) {
        std::vector<uint32_t> got;
        links->GetLinks(&got);
        EXPECT_EQ(got, ref.Links(e.first));
      }
    }
    EXPECT_EQ(findings.list, ref.findings);
  }
  return {roundsWithCycles, roundsWithCutStates};
}

TEST(Wiring, SameResultAsTheFullSearchPerLinkOnRandomGraphs) {
  const auto counts = CompareWithReference(20, {2, 40, 4, 3, 3, false}, 300);
  // The generator must give the search something to do.
  EXPECT_GT(counts.first, 30);
  EXPECT_GT(counts.second, 30);
}

// Dense graphs with many cycles, and graphs whose links also run once round
// a ring through every node: each link either closes a cycle with the links
// taken before it or makes the order of the nodes move, so the incremental
// order reorders, refuses and forgets replaced links all the time.
TEST(Wiring, SameResultAsTheFullSearchPerLinkOnDenseGraphsAndRings) {
  struct Case {
    const char* name;
    uint32_t seed;
    Shape shape;
    int rounds;
  };
  const Case cases[] = {
      {"dense", 201, {40, 160, 12, 6, 6, false}, 60},
      {"dense, few slots", 202, {40, 160, 12, 2, 3, false}, 60},
      {"ring", 203, {40, 160, 2, 4, 3, true}, 60},
      {"ring and dense", 204, {40, 160, 8, 6, 6, true}, 60},
      {"small rings", 205, {2, 12, 2, 3, 2, true}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counts = CompareWithReference(c.seed, c.shape, c.rounds);
    EXPECT_GT(counts.first, c.rounds / 2);
    EXPECT_GT(counts.second, c.rounds / 4);
  }
}

// Deep graphs without cycles: after the depth limit no path from the top is
// longer than the limit, and a link is cut only where its reader sits at the
// deepest level (each cut input reported once).
TEST(Wiring, DepthLimitCutsOnlyAtTheDeepestLevel) {
  std::mt19937 rng(21);
  const int limit = pelm::BlendTreeGraphDef::kMaxGraphDepth;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // At least ten nodes more than the limit, so the chain built below can exceed it.
    const uint32_t n = static_cast<uint32_t>(limit) + 10 + rng() % 200;
    Reference ref;
    std::string children;
    for (uint32_t id = 1; id <= n; ++id) {
      ModelNode m;
      m.id = id;
      // Parents have higher IDs, so the graph has no cycle; the extra
      // parents make paths of many lengths to the same node.
      if (id == n) m.parents.push_back(kState);
      if (id < n) m.parents.push_back(id + 1);
      const uint32_t extra = rng() % 3;
      // Skips ahead by two to five IDs. Parents beyond n are removed below: with n = 300, node 298
      // may keep 300 but loses 301.
      for (uint32_t k = 0; k < extra; ++k) m.parents.push_back(id + 2 + rng() % 4);
      m.parents.erase(std::remove_if(m.parents.begin(), m.parents.end(),
                                     [n](uint32_t p) { return p > n && p != kState; }),
                      m.parents.end());
      m.slot = rng() % 3;
      std::string builder = "BLENDN";
      std::string members =
          "\"NODE_ParentIndex\": " + std::to_string(m.slot) + ", \"BLEND_WeightParam\": 0";
      // A machine plays a node one to four IDs below its own, so state links run downwards like
      // the inputs and add no cycle. Starting at 6 keeps the target at 2 or above.
      if (rng() % 8 == 0 && id > 5) {
        builder = "SIMPLESM";
        m.machine = true;
        m.states = {id - 1 - static_cast<uint32_t>(rng() % 4)};
        members =
            "\"NODE_ParentIndex\": " + std::to_string(m.slot) + ", \"States\": " + Ids(m.states);
      }
      if (id == n) members += ", \"BASE_ParentID\": " + std::to_string(kState);
      if (!children.empty()) children += ",";
      children += testutil::Node(builder, id, Ids(m.parents), members);
      ref.nodes[id] = m;
    }
    ref.Wire(n);  // the wiring before the limit

    const std::string json =
        testutil::Definition(R"([{"PARAM_Name": "w", "PARAM_Type": "float"}])",
                             "[" + testutil::GraphState(kState, "S", children) + "]", "[]", 2);
    WiringFindings findings;
    testutil::Rig rig(json);
    ASSERT_NE(rig.def(), nullptr);
    auto* graph = dynamic_cast<pelm::BlendTreeGraphDef*>(rig.def()->GetElements().at(kState));
    ASSERT_NE(graph, nullptr);
    const auto& registry = graph->GetRoot()->registry;
    // Longest path depth in the wired graph (parents have higher IDs, so
    // descending ID order is a topological order).
    std::map<uint32_t, std::vector<uint32_t>> next;
    for (const auto& e : registry) {
      for (uint32_t in : e.second->inputs)
        if (in != 0) next[e.first].push_back(in);
      if (auto* links = dynamic_cast<const pelm::INodeLinks*>(e.second)) {
        std::vector<uint32_t> l;
        links->GetLinks(&l);
        next[e.first].insert(next[e.first].end(), l.begin(), l.end());
      }
    }
    // Only the top node starts with a depth, so nodes that can't be reached from it never get one
    // and are skipped.
    std::map<uint32_t, int> depth{{n, 1}};
    for (uint32_t id = n; id >= 1; --id) {
      if (depth.count(id) == 0) continue;
      // A node's depth is final when its turn comes, because all its readers have higher IDs. One
      // read from depths 3 and 7 ends at 8.
      for (uint32_t c : next[id]) depth[c] = std::max(depth[c], depth[id] + 1);
    }
    int deepest = 0;
    for (const auto& d : depth) deepest = std::max(deepest, d.second);
    // Equality checks both sides: no path is longer than the limit, and the cuts don't shorten the
    // graph more than needed.
    EXPECT_EQ(deepest, limit);
    std::vector<std::string> expected;
    for (const auto& e : registry) {
      const std::vector<uint32_t>& before = ref.inputs[e.first];
      bool cut = false;
      for (size_t slot = 0; slot < before.size(); ++slot) {
        // Passes over slots that were empty before the limit and links that survived it; whatever
        // remains must have been set to 0.
        if (before[slot] == 0 || e.second->inputs[slot] == before[slot]) continue;
        EXPECT_EQ(e.second->inputs[slot], 0u);
        expected.push_back("node " + std::to_string(before[slot]) + " lies deeper than " +
                           std::to_string(limit) + " levels; its link is cut");
        cut = true;
      }
      if (auto* links = dynamic_cast<const pelm::INodeLinks*>(e.second)) {
        std::vector<uint32_t> got;
        links->GetLinks(&got);
        // A lost state link also marks this node as cut and so ties it to the deepest level, but
        // it adds no expected finding.
        cut = cut || got != ref.Links(e.first);
      }
      if (cut) {
        // A node out of reach of the top would show depth 0 here, so a cut in such a part fails
        // too.
        EXPECT_EQ(depth[e.first], limit) << "node " << e.first;
      }
    }
    std::vector<std::string> got = findings.list;
    // Sorted on both sides because the order in which links are cut is not part of the check;
    // repeated findings still count.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Each round has to cut something, or the comparison above would prove nothing.
    EXPECT_FALSE(expected.empty());
  }
}

}  // namespace
