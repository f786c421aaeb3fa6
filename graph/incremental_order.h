// A directed graph kept acyclic while edges are added one at a time, with a
// topological order of its nodes maintained incrementally: an edge that
// agrees with the order is taken in constant time, one that does not is
// taken after reordering only the nodes between its two ends, and one that
// would close a cycle is refused. Used by the graph wiring, which takes each
// link unless it closes a cycle with the links taken before it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pelm {

class IncrementalOrder {
 public:
  // Nodes 0..initial.size()-1, no edges; `initial` lists every node once and
  // is the starting order (any order is correct; one that already agrees
  // with most of the edges to come keeps the reordering small).
  explicit IncrementalOrder(const std::vector<uint32_t>& initial);

  // Adds the edge from -> to unless `from` is reachable from `to` through
  // the edges present (then the edge would close a cycle, nothing changes
  // and false is returned). `from` != `to`; an edge present already is not
  // added twice.
  bool TryAdd(uint32_t from, uint32_t to);
  // Removes the edge from -> to when present.
  void Remove(uint32_t from, uint32_t to);

 private:
  struct Edge {
    uint32_t from;
    uint32_t to;
    bool live;
  };
  static uint64_t Key(uint32_t from, uint32_t to) { return (uint64_t{from} << 32) | to; }
  // Nodes reachable from `start` at positions below `bound`, into
  // `forward_`; true when the search meets the node at `bound`.
  bool SearchForward(uint32_t start, uint32_t bound);
  // Nodes reaching `start` at positions above `bound`, into `backward_`.
  void SearchBackward(uint32_t start, uint32_t bound);
  // Gives the nodes of `backward_` then `forward_` the positions they held
  // between them, in that order, each list keeping its relative order.
  void Reorder();

  std::vector<uint32_t> position_;               // node -> position in the order
  std::vector<std::vector<uint32_t>> out_;       // node -> edges leaving it (indices)
  std::vector<std::vector<uint32_t>> in_;        // node -> edges entering it
  std::vector<Edge> edges_;                      // removed edges stay, not live
  std::unordered_map<uint64_t, uint32_t> live_;  // present edge -> index
  std::vector<uint32_t> mark_;                   // node -> search stamp
  uint32_t stamp_ = 0;
  std::vector<uint32_t> forward_, backward_, stack_, positions_;
};

}  // namespace pelm
